// Drives the archive and manifest code the way a backup and a restore do, on
// a folder staged by bench/archive: "pack" writes the manifest lines and the
// archive, "unpack" unpacks an archive and verifies its manifest. Run under
// /usr/bin/time by the script, one process per half, to see peak memory.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/functions.h"
#include "util/checksum.h"
#include "util/zip_files.h"

namespace {

int Pack(const std::string& root) {
  config::Settings s;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  std::vector<std::string> names;
  DIR* dir = ::opendir(s.TmpBackupPath.c_str());
  if (dir == nullptr) return 1;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n.starts_with("bench_")) names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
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
  util::Error e = util::UnzipInit(s, archive);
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
  std::fprintf(stderr, "usage: archive_bench pack ROOT | unpack ROOT ARCHIVE\n");
  return 2;
}
