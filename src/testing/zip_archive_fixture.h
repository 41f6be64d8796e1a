// The archive tests' fixture, shared by the packing's and the unpacking's
// tests: a scratch storage root with a working folder, a fixed clock and a
// zone away from UTC, and Python's zipfile to read and write archives the way
// another tool does.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/settings.h"
#include "testing/fake_clock.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"
#include "testing/time_zone.h"

namespace testing_support {

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The system's interpreter when there is one: version-manager shims on PATH
// cost a second per start.
inline std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Python's view of an archive, one line per entry:
// name|method|made-by system|mode (octal)|DOS date and time|central UT|local UT
inline constexpr char kInspect[] = R"(
import struct, sys, zipfile
def ut(extra):
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from('<HH', extra, i)
        if tag == 0x5455:
            return extra[i + 4:i + 4 + size].hex()
        i += 4 + size
    return '-'
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:
    for info in z.infolist():
        raw.seek(info.header_offset)
        h = raw.read(30)
        n, e = struct.unpack_from('<HH', h, 26)
        raw.seek(info.header_offset + 30 + n)
        local = raw.read(e)
        print('%s|%d|%d|%o|%04d-%02d-%02d %02d:%02d:%02d|%s|%s' % ((info.filename, info.compress_type,
              info.create_system, info.external_attr >> 16) + info.date_time + (ut(info.extra), ut(local))))
    bad = z.testzip()
    print('testzip', bad)
)";

// Writes an archive with Python: each entry is name, content, and optionally the
// made-by system and external attributes. Entries keep the order given.
inline constexpr char kMake[] = R"(
import sys, zipfile
# Lets an entry have an empty name, which writestr refuses.
zipfile.ZipInfo.is_dir = lambda self: self.filename.endswith('/')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for entry in sys.argv[2:]:
        parts = entry.split('|')
        info = zipfile.ZipInfo(parts[0])
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = int(parts[2]) if len(parts) > 2 else 3
        info.external_attr = eval(parts[3]) if len(parts) > 3 else 0o600 << 16
        with z.open(info, 'w') as f:
            f.write(parts[1].encode())
)";

// UT field bytes for a modification time: flags 01, then the time little-endian.
inline std::string UtHex(std::time_t t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "01%02x%02x%02x%02x", static_cast<unsigned>(t & 0xff),
                static_cast<unsigned>((t >> 8) & 0xff), static_cast<unsigned>((t >> 16) & 0xff),
                static_cast<unsigned>((t >> 24) & 0xff));
  return buf;
}

inline std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

inline void SetMtime(const std::string& path, std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    s_.ChecksumFile = root_.path();
    s_.TmpBackupPath = root_ / "backup";
    s_.SnapshotFile = root_ / "snapshot";
    ASSERT_TRUE(std::filesystem::create_directory(s_.TmpBackupPath));
    ASSERT_TRUE(WriteFile(root_ / "inspect.py", kInspect));
    ASSERT_TRUE(WriteFile(root_ / "make.py", kMake));
    env_.clock = &clock_;
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
  }

  void SetClock(std::time_t t) {
    clock_.Advance(std::chrono::system_clock::from_time_t(t) - clock_.Now());
  }
  void Stage(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = s_.TmpBackupPath + "/" + name;
    ASSERT_TRUE(WriteFile(path, content));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::vector<std::string> Inspect(const std::string& archive) {
    ShellRun r = Shell(Python() + " " + Quote(root_ / "inspect.py") + " " + Quote(archive));
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.output.size()) {
      size_t end = r.output.find('\n', start);
      lines.push_back(r.output.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  void MakeArchive(const std::string& archive, const std::vector<std::string>& entries) {
    std::string line = Python() + " " + Quote(root_ / "make.py") + " " + Quote(archive);
    for (const std::string& e : entries) line += " " + Quote(e);
    ASSERT_EQ(Shell(line).status, 0);
  }

  std::filesystem::path cwd_;
  // A zone away from UTC, so that local and UTC times differ in the archive.
  ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  ScratchDir root_;
  FakeClock clock_;
  base::Env env_;
  config::Settings s_;
};

}  // namespace testing_support
