// Drives the archive and manifest code the way a backup and a restore do, on
// a folder staged by bench/archive: "pack" writes the manifest lines and the
// archive, "unpack" unpacks an archive and verifies its manifest, "zip" packs
// the staged files alone with a given number of deflate workers (0: one per
// core), encrypted with a fixed bench key when asked ("zip ... WORKERS aes";
// "unzip-aes" unpacks such an archive). Run under /usr/bin/time by the script,
// one process each, to see peak memory.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/functions.h"
#include "util/checksum.h"
#include "util/archive_key.h"
#include "util/parallel_deflate.h"
#include "util/zip_files.h"

namespace {

std::vector<std::string> StagedNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n.starts_with("bench_")) names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A bench key, not a secret: the figures do not depend on the key's value.
const util::ArchiveKey& BenchKey() {
  static const util::ArchiveKey* key = new util::ArchiveKey("bench-key-0123456789abcdefghijklmnopqrst");
  return *key;
}

// The archive alone: the staged files of `folder` into `archive`.
int Zip(const std::string& folder, const std::string& archive, unsigned workers, bool encrypt) {
  std::vector<std::string> names = StagedNames(folder);
  if (names.empty() || ::chdir(folder.c_str()) != 0) return 1;
  util::Error e =
      util::zipFiles(archive, names, workers == 0 ? util::DefaultDeflateWorkers() : workers,
                     encrypt ? &BenchKey() : nullptr);
  if (!e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

int Pack(const std::string& root) {
  config::Settings s;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  std::vector<std::string> names = StagedNames(s.TmpBackupPath);
  if (names.empty()) return 1;
  if (!util::CreateChecksumFile(s, false).ok()) return 1;
  for (const std::string& n : names) {
    util::Error e = util::WriteChecksumStr(s, "bench", "/data/" + n.substr(6),
                                           s.TmpBackupPath + "/" + n, false);
    if (!e.ok()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
  }
  util::Env env;
  env.clock = &util::RealClock();
  env.runner = &util::RealCommandRunner();
  util::Result<std::string> name = util::ZipInit(s, env);
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", name->c_str());
  return 0;
}

int Unpack(const std::string& root, const std::string& archive) {
  config::Settings s;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  util::Error e = util::UnzipInit(s, archive, util::kNoUnpackLimit);
  if (!e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  util::ChecksumCheck check = util::CheckChecksum(s);
  if (!check.valid) {
    std::fprintf(stderr, "manifest does not verify\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "pack") return Pack(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "unpack") return Unpack(argv[2], argv[3]);
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "zip") {
    return Zip(argv[2], argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
               argc == 6 && std::string(argv[5]) == "aes");
  }
  if (argc == 4 && std::string(argv[1]) == "unzip-aes") {
    util::Error e = util::unzipFiles(argv[3], std::string(argv[2]) + "/", util::kNoUnpackLimit, &BenchKey());
    if (!e.ok()) std::fprintf(stderr, "%s\n", e.message().c_str());
    return e.ok() ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: archive_bench pack ROOT | unpack ROOT ARCHIVE | "
               "zip FOLDER ARCHIVE WORKERS [aes] | unzip-aes FOLDER ARCHIVE\n");
  return 2;
}
