// Drives the archive and manifest code the way a backup and a restore do, on
// a folder staged by bench/archive: "pack" writes the manifest lines and the
// archive, "unpack" unpacks an archive and verifies its manifest, "zip" packs
// the staged files alone with a given number of deflate workers (0: one per
// core), encrypted with a fixed bench key when asked ("zip ... WORKERS aes";
// "unzip-aes" unpacks such an archive). Run under /usr/bin/time by the script,
// one process each, to see peak memory. "backup" makes a backup's archive of
// the staged bench files as app files, packed where they live or staged the
// way it was done before, and prints the archive's size, the peak extra disk
// of the storage root and the seconds. "pack" and "unpack" take a key file
// as a last argument to make and restore an encrypted archive, as a hub with
// "encryptionKeyFile" does. "many" backs up every file of a folder
// as app files (thousands of small ones) and prints the entries, the
// archive's size and the seconds. "inflate" unpacks an archive taking no
// digest and "md5" reads the staged files for their digests: the two halves
// of a restore's unpack and verify, each timed alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive_key.h"
#include "archive/parallel_deflate.h"
#include "archive/zip_pack.h"
#include "archive/zip_unpack.h"
#include "base/env.h"
#include "base/paths.h"
#include "config/settings.h"
#include "stage/files.h"
#include "stage/manifest.h"
#include "stage/stage_folder.h"

namespace {

std::vector<std::string> StagedNames(const std::string& folder) {
  std::vector<std::string> names;
  base::Result<std::vector<std::string>> listed = base::ListFolder(folder);
  if (!listed) return names;
  for (std::string& n : *listed) {
    if (n.starts_with("bench_")) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A bench key, not a secret: the figures do not depend on the key's value.
const archive::ArchiveKey& BenchKey() {
  static const archive::ArchiveKey* key = new archive::ArchiveKey("bench-key-0123456789abcdefghijklmnopqrst");
  return *key;
}

// The archive alone: the staged files of `folder` into `archive`.
int Zip(const std::string& folder, const std::string& archive, unsigned workers, bool encrypt) {
  std::vector<std::string> names = StagedNames(folder);
  if (names.empty() || ::chdir(folder.c_str()) != 0) return 1;
  base::Error e =
      archive::zipFiles(archive, names, workers == 0 ? archive::DefaultDeflateWorkers() : workers,
                     encrypt ? &BenchKey() : nullptr);
  if (!e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

int Pack(const std::string& root, const std::string& key_file) {
  config::Settings s;
  s.EncryptionKeyFile = key_file;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  std::vector<std::string> names = StagedNames(s.TmpBackupPath);
  if (names.empty()) return 1;
  if (!stage::StageFolder::Backup(s).BeginManifest().ok()) return 1;
  for (const std::string& n : names) {
    base::Error e = stage::StageFolder::Backup(s).AppendChecksumOf(
        "bench", "/data/" + n.substr(6), s.TmpBackupPath + "/" + n);
    if (!e.ok()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
  }
  base::Env env;
  env.clock = &base::RealClock();
  env.runner = &base::RealCommandRunner();
  base::Result<std::string> name = archive::ZipInit(s, env);
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", name->c_str());
  return 0;
}

// Samples the free space of `path` until stopped, keeping the lowest seen.
class FreeSampler {
 public:
  explicit FreeSampler(std::string path) : path_(std::move(path)), start_(Free()), lowest_(start_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        lowest_ = std::min(lowest_.load(), Free());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Stops and returns the most bytes that were taken at any sample.
  uint64_t PeakTaken() {
    stop_ = true;
    thread_.join();
    lowest_ = std::min(lowest_.load(), Free());
    return start_ > lowest_ ? start_ - lowest_ : 0;
  }

 private:
  uint64_t Free() const {
    struct statvfs st;
    if (::statvfs(path_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  const std::string path_;
  const uint64_t start_;
  std::atomic<uint64_t> lowest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A backup of the app files `source`/bench_* into the storage root `root`:
// packed where they live, or ("staged") the way it was done before, copies
// in the working folder entered in the manifest, then packed and removed.
// Prints the archive's size, the peak of the storage root's extra disk
// (sampled every 2 ms) and the seconds taken.
int Backup(const std::string& root, const std::string& source, bool staged) {
  config::Settings s;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  std::vector<std::string> names = StagedNames(source);
  if (names.empty() || ::mkdir(s.TmpBackupPath.c_str(), 0700) != 0) return 1;
  base::Env env;
  env.clock = &base::RealClock();
  env.runner = &base::RealCommandRunner();
  FreeSampler sampler(root);
  const auto t0 = std::chrono::steady_clock::now();
  if (!stage::StageFolder::Backup(s).BeginManifest().ok()) return 1;
  std::vector<archive::LiveFile> live;
  for (const std::string& n : names) {
    const std::string path = source + "/" + n;
    if (staged) {
      const std::string copy = s.TmpBackupPath + "/bench_" + n;
      if (!stage::Copy(path, copy).ok() || !stage::StageFolder::Backup(s).AppendChecksum("bench", path, copy).ok()) {
        return 1;
      }
    } else {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) return 1;
      live.push_back(archive::LiveFile{.entry = "bench_" + n,
                                    .path = path,
                                    .label = "bench",
                                    .size = static_cast<uint64_t>(st.st_size)});
    }
  }
  base::Result<std::string> name = archive::ZipInit(s, env, std::move(live));
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    return 1;
  }
  if (!stage::EmptyFolder(s.TmpBackupPath).ok()) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t peak = sampler.PeakTaken();
  struct stat st;
  if (::stat((root + "/" + *name).c_str(), &st) != 0) return 1;
  std::printf("%llu %llu %.2f\n", static_cast<unsigned long long>(st.st_size),
              static_cast<unsigned long long>(peak), seconds);
  return 0;
}

// A backup of every file in `source` as the app files of one app, packed
// where they live (the many-small-files case): prints the entries, the
// archive's size and the seconds. Run under a low `ulimit -n` by the script.
int ManyFiles(const std::string& root, const std::string& source) {
  config::Settings s;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  base::Result<std::vector<std::string>> names = base::ListFolder(source);
  if (!names || ::mkdir(s.TmpBackupPath.c_str(), 0700) != 0) return 1;
  base::Env env;
  env.clock = &base::RealClock();
  env.runner = &base::RealCommandRunner();
  const auto t0 = std::chrono::steady_clock::now();
  if (!stage::StageFolder::Backup(s).BeginManifest().ok()) return 1;
  std::vector<archive::LiveFile> live;
  for (const std::string& n : *names) {
    const std::string path = source + "/" + n;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 1;
    live.push_back(archive::LiveFile{.entry = "many_" + n,
                                  .path = path,
                                  .label = "many",
                                  .size = static_cast<uint64_t>(st.st_size)});
  }
  const size_t count = live.size();
  base::Result<std::string> name = archive::ZipInit(s, env, std::move(live));
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    return 1;
  }
  if (!stage::EmptyFolder(s.TmpBackupPath).ok()) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct stat st;
  if (::stat((root + "/" + *name).c_str(), &st) != 0) return 1;
  std::printf("%zu %llu %.2f %s\n", count, static_cast<unsigned long long>(st.st_size), seconds,
              name->c_str());
  return 0;
}

int Unpack(const std::string& root, const std::string& archive, const std::string& key_file) {
  config::Settings s;
  s.EncryptionKeyFile = key_file;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  stage::FileDigests digests;
  base::Error e = archive::UnzipInit(s, archive, archive::kNoUnpackLimit, nullptr, &digests);
  if (!e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  stage::StageFolder folder = stage::StageFolder::Backup(s);
  folder.TakeDigests(std::move(digests));
  stage::ChecksumCheck check = folder.Verify();
  if (!check.valid) {
    std::fprintf(stderr, "manifest does not verify\n");
    return 1;
  }
  return 0;
}

// The 2-core limit's halves, each alone: the unpack with no digest taken,
// and the MD5 of every staged file read again.
int InflateOnly(const std::string& folder, const std::string& archive, const std::string& key_file) {
  config::Settings s;
  s.EncryptionKeyFile = key_file;
  base::Result<std::optional<archive::ArchiveKey>> key = archive::ConfiguredArchiveKey(s);
  if (!key) return 1;
  base::Error e = archive::unzipFiles(archive, folder + "/", archive::kNoUnpackLimit,
                                      key->has_value() ? &key->value() : nullptr);
  if (!e.ok()) std::fprintf(stderr, "%s\n", e.message().c_str());
  return e.ok() ? 0 : 1;
}

int Md5Only(const std::string& folder) {
  for (const std::string& name : StagedNames(folder)) {
    if (!stage::checksum(folder + "/" + name)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "pack") {
    return Pack(argv[2], argc == 4 ? argv[3] : "");
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "unpack") {
    return Unpack(argv[2], argv[3], argc == 5 ? argv[4] : "");
  }
  if (argc == 5 && std::string(argv[1]) == "backup") {
    return Backup(argv[2], argv[3], std::string(argv[4]) == "staged");
  }
  if (argc == 4 && std::string(argv[1]) == "many") return ManyFiles(argv[2], argv[3]);
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "zip") {
    return Zip(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
               argc == 6 && std::string(argv[5]) == "aes");
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "inflate") {
    return InflateOnly(argv[2], argv[3], argc == 5 ? argv[4] : "");
  }
  if (argc == 3 && std::string(argv[1]) == "md5") return Md5Only(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "unzip-aes") {
    base::Error e = archive::unzipFiles(argv[3], std::string(argv[2]) + "/", archive::kNoUnpackLimit, &BenchKey());
    if (!e.ok()) std::fprintf(stderr, "%s\n", e.message().c_str());
    return e.ok() ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: archive_bench pack ROOT [KEYFILE] | unpack ROOT ARCHIVE [KEYFILE] | "
               "backup ROOT SOURCE live|staged | many ROOT SOURCE | "
               "zip FOLDER ARCHIVE WORKERS [aes] | unzip-aes FOLDER ARCHIVE | "
               "inflate FOLDER ARCHIVE [KEYFILE] | md5 FOLDER\n");
  return 2;
}
