/*
 * Tests packing a working folder into a zip archive and unpacking it again, against the real file
 * system and with outside tools as a second opinion. Fixtures stage files in a scratch folder, run
 * ZipInit or zipFiles there, then read the result through Python, unzip, zipinfo or 7z as well as
 * through UnzipInit, unzipFiles and ListArchive. ZipInit moves the process into the working
 * folder, so tests that delete that folder step out of it first. Hostile or damaged archives are
 * made with small Python scripts. The derived fixtures add app files packed from where they live,
 * and encryption with a key file.
 */
#include "storage/zip_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/functions.h"
#include "testing/archive_lies.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk_space.h"
#include "storage/archive_key.h"
#include "testing/log_capture.h"
#include "testing/shell.h"
#include "testing/time_zone.h"
#include "storage/checksum.h"
#include "storage/file_utils.h"
#include "storage/free_space.h"
#include "storage/parallel_deflate.h"

namespace storage {
namespace {

using testing_support::DeclareEntrySize;
using testing_support::FakeClock;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScopedTimeZone;
using testing_support::ScratchDir;
using testing_support::Shell;
using testing_support::ShellRun;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// Makes one shell word of a path or an entry. Nothing inside is escaped, so the text must not hold
// a single quote itself. The quotes keep characters such as "|", "<<" and spaces in the entry
// descriptions away from the shell.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The system's interpreter when there is one: version-manager shims on PATH
// cost a second per start.
std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The same seed gives the same bytes on every run, which keeps failures repeatable. Each generator
// value is cut to its low byte. Such content hardly compresses, so tests use it where the archive
// must grow about as fast as its input.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Python's view of an archive, one line per entry:
// name|method|made-by system|mode (octal)|DOS date and time|central UT|local UT
constexpr char kInspect[] = R"(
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
constexpr char kMake[] = R"(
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
std::string UtHex(std::time_t t) {
  // Two flag digits and four byte pairs make 10 characters, and the terminator brings it to 11.
  // The time's low 32 bits are written lowest byte first: t = 1 gives "0101000000", and t = 256
  // gives "0100010000".
  char buf[16];
  std::snprintf(buf, sizeof buf, "01%02x%02x%02x%02x", static_cast<unsigned>(t & 0xff),
                static_cast<unsigned>((t >> 8) & 0xff), static_cast<unsigned>((t >> 16) & 0xff),
                static_cast<unsigned>((t >> 24) & 0xff));
  return buf;
}

// Takes the calendar numbers as a person writes them and shifts them to what std::tm counts from:
// year 2022 becomes 122 and December becomes 11. timegm reads them as UTC, so the fixture's local
// zone has no say in the result.
std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Sets access and modification time alike, with zero nanoseconds. A failed ASSERT leaves just this
// helper, not the calling test, and it compiles here because the function returns void.
void SetMtime(const std::string& path, std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Base fixture: a scratch folder holding the working folder, the archives and the Python scripts,
// with a fake clock and a fixed local zone. Tests stage files, pack them, and compare what Inspect
// prints.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ZipInit leaves the process in the working folder, so the starting folder is kept here for
    // TearDown and for tests that recreate the working folder.
    cwd_ = fs::current_path();
    // Despite its name, this setting is the storage root in these tests: finished archives appear
    // directly in it, which is why they are found as root_ / *name.
    s_.ChecksumFile = root_.path();
    s_.TmpBackupPath = root_ / "backup";
    s_.SnapshotFile = root_ / "snapshot";
    ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
    ASSERT_TRUE(WriteFile(root_ / "inspect.py", kInspect));
    ASSERT_TRUE(WriteFile(root_ / "make.py", kMake));
    // env_ holds just a pointer. clock_ is declared before env_ and so is destroyed after it.
    env_.clock = &clock_;
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the process is no longer inside the scratch folder
    // when root_ goes away.
    fs::current_path(cwd_);
  }

  // The fake clock moves by a difference, not to a point in time, so the distance from its present
  // value to t is worked out first. The distance is negative when t lies earlier.
  void SetClock(std::time_t t) {
    clock_.Advance(std::chrono::system_clock::from_time_t(t) - clock_.Now());
  }
  // The mode is set with chmod after the file is written, so the process's umask cannot alter it.
  // Tests then compare the exact mode bits stored in the archive.
  void Stage(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = s_.TmpBackupPath + "/" + name;
    ASSERT_TRUE(WriteFile(path, content));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Runs the inspection script and returns its output line by line. The last line is the verdict
  // of Python's CRC check, so an archive with n entries gives n + 1 lines. The split relies on
  // print ending each line with a newline.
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
  // Each entry becomes a single quoted argument that the script splits at "|". Content travels on
  // the command line, so it has to stay short enough for that and free of single quotes.
  void MakeArchive(const std::string& archive, const std::vector<std::string>& entries) {
    std::string line = Python() + " " + Quote(root_ / "make.py") + " " + Quote(archive);
    for (const std::string& e : entries) line += " " + Quote(e);
    ASSERT_EQ(Shell(line).status, 0);
  }

  fs::path cwd_;
  // A zone away from UTC, so that local and UTC times differ in the archive.
  ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  ScratchDir root_;
  FakeClock clock_;
  base::Env env_;
  config::Settings s_;
};

// Pins the whole format of a plain archive: name, permissions, entry order, method, Unix modes and
// both kinds of timestamps. Three readers must agree on it: Python, unzip and zipinfo.
TEST_F(ArchiveTest, ZipInitWritesStandardArchive) {
  LogCapture log;
  SetClock(Utc(2022, 12, 9, 13, 5, 3));  // 14:05:03 in the local zone.
  Stage("b.txt", "hello text\n", 0640);
  Stage("a.bin", RandomBytes(200000, 1), 0600);
  Stage(".hidden", "", 0644);
  // The manifest is an ordinary entry to the packer; its unusual mode 0755 shows that the mode is
  // taken from the file, not from a fixed default.
  Stage("checksum.md5", "nvm\t/x\t0\n", 0755);
  const std::time_t mtime = Utc(2021, 6, 15, 10, 20, 30);
  // Just b.txt gets a known time, so its line can be compared in full below. The other lines are
  // compared up to the mode, because their times depend on when the test runs.
  SetMtime(s_.TmpBackupPath + "/b.txt", mtime);

  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "zv-backup_20221209140503.zip");
  // Fixes ZipInit's side effect on the process: after success the current folder is the working
  // folder, not the one the test started in.
  EXPECT_EQ(fs::current_path(), fs::path(s_.TmpBackupPath));
  const std::string archive = root_ / *name;
  EXPECT_EQ(ModeOf(archive), 0600);

  std::vector<std::string> lines = Inspect(archive);
  // Four entries and the testzip line. The files were staged as b.txt, a.bin, .hidden,
  // checksum.md5 and come out sorted by name, so the order does not depend on how the folder lists
  // them.
  ASSERT_EQ(lines.size(), 5u);
  // 8 is the Deflate method and 3 the Unix made-by system; 100644 is a regular file's type with
  // its permissions. Even an empty file is recorded as deflated.
  EXPECT_TRUE(lines[0].starts_with(".hidden|8|3|100644|")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("a.bin|8|3|100600|")) << lines[1];
  // The DOS time holds 10:20:30, the UTC time. Local summer time would read 12:20:30, so a switch
  // to local time would show here. The UT field is the same in the central directory and the local
  // header.
  EXPECT_EQ(lines[2], "b.txt|8|3|100640|2021-06-15 10:20:30|" + UtHex(mtime) + "|" + UtHex(mtime));
  EXPECT_TRUE(lines[3].starts_with("checksum.md5|8|3|100755|")) << lines[3];
  EXPECT_EQ(lines[4], "testzip None");

  EXPECT_EQ(Shell("unzip -tq " + Quote(archive)).status, 0);
  ShellRun info = Shell("zipinfo -v " + Quote(archive) + " b.txt");
  EXPECT_NE(info.output.find("Unix file attributes (100640 octal)"), std::string::npos);
  size_t dos = info.output.find("(DOS date/time):");
  ASSERT_NE(dos, std::string::npos) << info.output;
  // Cuts the text from the label to the end of its line, since zipinfo prints further dates after
  // it that would otherwise confuse the ends_with check.
  std::string dos_line = info.output.substr(dos, info.output.find('\n', dos) - dos);
  EXPECT_TRUE(dos_line.ends_with(" 2021 Jun 15 10:20:30")) << dos_line;
  EXPECT_NE(info.output.find("2021 Jun 15 10:20:30 UTC"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("compression method:                             deflated"),
            std::string::npos);
  EXPECT_TRUE(log.Lines().empty());
}

// A backup's app files packed where they live, beside the records the
// gathering steps leave in the working folder.
class LiveArchiveTest : public ArchiveTest {
 protected:
  // One source file for the archive: the app it belongs to, its absolute path, and the content the
  // test writes there.
  struct AppFile {
    std::string app;
    std::string path;
    std::string content;
  };

  // Builds app files in two folders so that two of them share a base name. The tests refer to
  // entries of apps_ by index, so the order of the list matters: 0 is a small file, 1 the big one,
  // 2 the notes file that a later one replaces.
  void SetUp() override {
    ArchiveTest::SetUp();
    ASSERT_TRUE(fs::create_directories(root_ / "hub/a"));
    ASSERT_TRUE(fs::create_directories(root_ / "hub/b"));
    // One block that hardly compresses, then two blocks and 11 bytes of a single letter. The file
    // therefore covers four blocks, the last one holding 11 bytes, and exercises both kinds of
    // content and a partial final block.
    const std::string big = RandomBytes(DeflatePipeline::kBlockSize, 3) +
                            std::string(2 * DeflatePipeline::kBlockSize + 11, 'z');
    apps_ = {{"zvlights", root_ / "hub/a/lights.json", "{\"scenes\":3}"},
             {"larkspan", root_ / "hub/a/app.db", big},
             {"larkspan", root_ / "hub/a/notes.txt", "the first one\n"},
             {"larkspan", root_ / "hub/b/notes.txt", "the later one\n"},  // Same entry name.
             {"larkspan", root_ / "hub/b/empty", ""},
             {"abacus", root_ / "hub/b/first.bin", RandomBytes(5000, 5)}};
    for (const AppFile& f : apps_) ASSERT_TRUE(WriteFile(f.path, f.content));
  }

  // What the steps before the app files leave: records and the manifest's
  // line for the controller memory, all with fixed times.
  void StageRecords() {
    Stage("app.info", "{\"larkspan\":\"1.0.3\"}", 0600);
    Stage("hub.info", "{\"id\":\"hub-1\"}", 0600);
    Stage("nvm2.zip", "nvm image", 0600);
    // The manifest has to be created before a line can be added to it. The app files' lines follow
    // later, from WriteChecksum for staged copies or from the packing itself for live files.
    ASSERT_TRUE(CreateChecksumFile(s_, false).ok());
    ASSERT_TRUE(WriteChecksumStr(s_, "nvm", s_.TmpBackupPath + "/nvm2.zip",
                                 s_.TmpBackupPath + "/nvm2.zip", false).ok());
    // With equal times in both runs, the records' full inspection lines can be compared,
    // timestamps included. The manifest is left out because it is still written to afterwards.
    for (const char* name : {"app.info", "hub.info", "nvm2.zip"}) {
      SetMtime(s_.TmpBackupPath + "/" + name, Utc(2024, 3, 1, 8, 0, 0));
    }
  }

  // Opens every app file and hands the descriptors over inside the LiveFile records, whose
  // UniqueFd owns them. The vector must be built anew for each ZipInit call. Both notes.txt files
  // get the same entry name, as StagedFileName does not keep their folders apart.
  std::vector<LiveFile> Open() {
    std::vector<LiveFile> live;
    for (const AppFile& f : apps_) {
      live.push_back(LiveFile{.entry = StagedFileName(f.app, f.path),
                              .path = f.path,
                              .label = f.app,
                              .fd = base::UniqueFd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC))});
    }
    return live;
  }

  // Unpacks `archive` into a fresh folder and verifies it as a restore does.
  ChecksumCheck UnpackAndVerify(const std::string& archive, const std::string& folder) {
    // A copy of the settings with another working folder makes CheckChecksum read the unpacked
    // manifest and files, while s_ keeps pointing at the folder that was packed.
    config::Settings unpacked = s_;
    unpacked.TmpBackupPath = root_ / folder;
    EXPECT_TRUE(fs::create_directory(unpacked.TmpBackupPath));
    // The target is given with a trailing slash in all calls of unzipFiles here. The folder must
    // be new, as create_directory reports false for one that exists.
    base::Error e = unzipFiles(archive, unpacked.TmpBackupPath + "/");
    EXPECT_TRUE(e.ok()) << e.message();
    return CheckChecksum(unpacked);
  }

  // Filled by SetUp in the order that Open and the manifest follow. Tests may drop or rewrite
  // entries before they call Open.
  std::vector<AppFile> apps_;
};

// The archive is the one that staged copies gave, entry for entry: names,
// methods, modes, times, content and manifest. Only the manifest moves to the
// end, since its app lines come from the packing.
TEST_F(LiveArchiveTest, PackedWhereTheyLiveTheArchiveIsTheOneStagedCopiesGave) {
  // The clock stands still for both runs, so both archives would get the same file name. That is
  // why the first one is renamed before the second run.
  SetClock(Utc(2024, 3, 1, 9, 0, 0));
  // The old way: copies in the working folder, each entered in the manifest.
  StageRecords();
  for (const AppFile& f : apps_) {
    const std::string staged = s_.TmpBackupPath + "/" + StagedFileName(f.app, f.path);
    ASSERT_TRUE(Copy(f.path, staged).ok());
    ASSERT_TRUE(WriteChecksum(s_, f.app, f.path, staged, false).ok());
  }
  const std::time_t old_start = std::time(nullptr);
  base::Result<std::string> old_name = ZipInit(s_, env_);
  ASSERT_TRUE(old_name) << old_name.error().message();
  const std::string old_archive = root_ / "old.zip";
  // Without the rename, the second ZipInit would replace this archive and nothing would be left to
  // compare with.
  fs::rename(root_ / *old_name, old_archive);

  // The first ZipInit left the process inside the folder that is deleted next. Stepping out keeps
  // the current folder valid while the working folder is removed and made again.
  fs::current_path(cwd_);
  fs::remove_all(s_.TmpBackupPath);
  ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
  StageRecords();
  // start and end bracket the packing, in real time rather than the fake clock's, because the
  // entries' times checked below come from the system.
  const std::time_t start = std::time(nullptr);
  base::Result<std::string> name = ZipInit(s_, env_, Open());
  const std::time_t end = std::time(nullptr);
  ASSERT_TRUE(name) << name.error().message();
  const std::string archive = root_ / *name;
  // Nothing but the records and the manifest in the working folder.
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(s_.TmpBackupPath)) staged.push_back(e.path().filename());
  std::sort(staged.begin(), staged.end());
  // No app file may have passed through the working folder: it holds the three records and the
  // manifest, and that is what saves the space of the copies.
  EXPECT_EQ(staged, (std::vector<std::string>{"app.info", "checksum.md5", "hub.info", "nvm2.zip"}));

  std::vector<std::string> want = Inspect(old_archive);
  std::vector<std::string> got = Inspect(archive);
  // Three records, the manifest and five app entries make nine: six app files exist, but the two
  // notes.txt share one name and the later one takes the entry.
  ASSERT_EQ(want.size(), 10u);  // Nine entries and testzip's verdict.
  auto manifest = std::find_if(want.begin(), want.end(),
                               [](const std::string& l) { return l.starts_with("checksum.md5|"); });
  ASSERT_NE(manifest, want.end());
  // Moves the manifest line behind the other entries and keeps their order. With lines a,
  // checksum.md5, z and the verdict, the result is a, z, checksum.md5 and the verdict; end() - 1
  // keeps the verdict out of the rotation.
  std::rotate(manifest, manifest + 1, want.end() - 1);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string name_of = want[i].substr(0, want[i].find('|'));
    // Staged names of app files contain an underscore and the three records' names do not, so this
    // tells entries with run-dependent times from those with the fixed time.
    const bool made_now = name_of.find('_') != std::string::npos || name_of == "checksum.md5";
    if (!made_now) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    // Entries made during the run carry its time, as the copies did theirs.
    const size_t fields = want[i].find('|', want[i].find('|', want[i].find('|') + 1) + 1);
    // fields is the position of the third "|" and mode_end that of the fourth, so the part before
    // mode_end is name, method, made-by system and mode, without any time.
    const size_t mode_end = want[i].find('|', fields + 1);
    EXPECT_EQ(got[i].substr(0, mode_end), want[i].substr(0, mode_end)) << got[i];
    bool in_run = false;
    // The exact second is unknown, so every second of the run is tried. The match at the line's
    // end covers the central and the local UT field together, which must hold the same second.
    for (std::time_t t = std::min(start, old_start); t <= end; ++t) {
      in_run = in_run || got[i].ends_with("|" + UtHex(t) + "|" + UtHex(t));
    }
    EXPECT_TRUE(in_run) << got[i];
  }
  EXPECT_EQ(got.back(), "testzip None");
  EXPECT_EQ(Shell("unzip -tq " + Quote(archive)).status, 0);

  // The same verdict: the line of the file that a later one of the same name
  // replaced does not verify, in both.
  ChecksumCheck old_check = UnpackAndVerify(old_archive, "old");
  ChecksumCheck check = UnpackAndVerify(archive, "new");
  EXPECT_EQ(check.valid, old_check.valid);
  EXPECT_EQ(check.restore_list, old_check.restore_list);
  // Four larkspan files were listed, and the replaced notes.txt still counts: a line that fails to
  // verify clears valid but stays in the list.
  EXPECT_EQ(check.restore_list.at("larkspan").size(), 4u);
  for (const auto& e : fs::directory_iterator(root_ / "old")) {
    EXPECT_EQ(ReadFile(root_ / "new" / e.path().filename()), ReadFile(e.path())) << e.path();
  }
  // Byte equality of the manifests means the lines written during packing have the same order,
  // paths and checksums as those written from staged copies.
  EXPECT_EQ(ReadFile(root_ / "new/checksum.md5"), ReadFile(root_ / "old/checksum.md5"));
}

// A file that grows or shrinks while it is packed: its entry holds what the
// packing read and its manifest line matches it, so the restore verifies.
TEST_F(LiveArchiveTest, AFileThatChangesWhileItIsPackedKeepsEntryAndLineTogether) {
  // The cases below are stated in blocks because a change is made between two block reads; the
  // outcome depends on where the new end lies relative to what has been read.
  constexpr size_t kBlock = DeflatePipeline::kBlockSize;
  // A line whose file a later one of the same name replaced never verifies.
  apps_.erase(apps_.begin() + 2);
  // Index 1 is still app.db after the removal of index 2. The reference stays valid because apps_
  // is not changed again in this test.
  const AppFile& big = apps_[1];
  // The expected length follows from one block being read before the change. Growth adds nothing
  // beyond the original size. A cut to kBlock + 100 gives the first block and 100 more bytes. A
  // cut to 10 bytes still gives kBlock, as those bytes were already read and cannot be taken back.
  const struct {
    const char* name;
    std::function<void()> change;  // After the first block has been read.
    size_t packed;                 // Bytes of the file in its entry.
  } cases[] = {
      {"grows", [&] { ASSERT_TRUE(WriteFile(big.path, big.content + "appended")); },
       big.content.size()},
      {"shrinks inside a block",
       [&] { ASSERT_EQ(::truncate(big.path.c_str(), kBlock + 100), 0); }, kBlock + 100},
      {"shrinks to a block's edge",
       [&] { ASSERT_EQ(::truncate(big.path.c_str(), 2 * kBlock), 0); }, 2 * kBlock},
      {"shrinks below what was read", [&] { ASSERT_EQ(::truncate(big.path.c_str(), 10), 0); },
       kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from scratch: out of the working folder, the big file restored to its first
    // content, and empty folders. Otherwise a file cut short by one case would be the input of the
    // next.
    fs::current_path(cwd_);
    ASSERT_TRUE(WriteFile(big.path, big.content));
    fs::remove_all(s_.TmpBackupPath);
    ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
    fs::remove_all(root_ / "unpacked");
    StageRecords();
    // Makes the change happen once, at the moment when exactly one block has been read. The check
    // after the run proves that the hook fired, so a case cannot pass without having changed the
    // file.
    bool changed = false;
    PackSeams seams;
    seams.workers = 2;
    seams.after_block_read = [&](size_t, uint64_t read) {
      if (!changed && read == kBlock) {
        changed = true;
        c.change();
      }
    };
    base::Result<std::string> name = ZipInit(s_, env_, Open(), seams);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(changed);
    ChecksumCheck check = UnpackAndVerify(root_ / *name, "unpacked");
    EXPECT_TRUE(check.valid);
    // The expected content is a prefix of the original. In the growing case, this shows that the
    // appended text stayed out of the entry, and in the shrinking ones that no padding was added.
    EXPECT_EQ(ReadFile(root_ / ("unpacked/" + StagedFileName(big.app, big.path))),
              big.content.substr(0, c.packed));
    ASSERT_EQ(check.restore_list.count("larkspan"), 1u);
    // The manifest's first larkspan line is the big file's, as Open keeps the order of apps_. The
    // restore target is the live path, not the entry's name.
    EXPECT_EQ(check.restore_list.at("larkspan").front(), big.path);
    // Takes the finished archive away so that the next case does not begin with it in place.
    fs::remove(root_ / *name);
  }
}

// While the archive is written, the storage root's free space is watched: the
// writing stops before the reserve would be touched, and nothing of the
// archive stays.
TEST_F(LiveArchiveTest, TheArchiveStopsBeforeTheReserve) {
  // A query number picks when the space vanishes. With 0 the first look already finds it gone, so
  // the message must say 0 bytes; with 1 the first look passes and writing gets under way before
  // the stop.
  const struct {
    const char* name;
    int query;              // The first query that finds the space taken.
    const char* written;    // How far the archive got.
  } cases[] = {{"at once", 0, "after 0 bytes (0.0 MiB), "}, {"midway", 1, "after "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's ZipInit may have left the process in the working folder, which is
    // removed next.
    fs::current_path(cwd_);
    fs::remove_all(s_.TmpBackupPath);
    ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
    StageRecords();
    // A new fake disk per case starts its count of queries afresh. env_.disk points at this local
    // object, so it has to be set again in every pass before ZipInit runs.
    testing_support::FakeDiskSpace disk;
    disk.Mount(root_.path(), 1024ull * 1024 * 1024);
    // One look's distance above the reserve is still too little: bytes written before the next
    // look could use it up. The writing thus stops while the reserve is whole, which the message
    // shows as 8.1 MiB free against 8.0 MiB kept.
    const uint64_t left = kStorageReserve + SpaceWatch::kLookEvery;
    disk.FreeFromQuery(c.query, left);
    env_.disk = &disk;
    // Random bytes do not compress: the archive passes the first look's step.
    ASSERT_TRUE(WriteFile(apps_[0].path, RandomBytes(3 * 1024 * 1024, 6)));
    LogCapture log;
    base::Result<std::string> name = ZipInit(s_, env_, Open());
    ASSERT_FALSE(name);
    EXPECT_TRUE(name.error().message().starts_with(
        "not enough free space in " + s_.ChecksumFile + ": stopped writing the archive " +
        c.written)) << name.error().message();
    EXPECT_TRUE(name.error().message().ends_with(
        ", " + std::to_string(left) + " bytes (8.1 MiB) are free and 8.0 MiB are kept free for "
        "the hub")) << name.error().message();
    if (c.query > 0) {
      const std::string text = name.error().message();
      // " after " is seven characters long, so at points to the first digit of the byte count.
      // stoull reads up to the first character that is not a digit. The count must be at least one
      // look's distance, as the second look comes no earlier.
      const size_t at = text.find(" after ") + 7;
      EXPECT_GE(std::stoull(text.substr(at)), SpaceWatch::kLookEvery) << text;
    }
    // The error carries its kind besides its text, so callers can tell lack of space from other
    // failures without parsing the message.
    EXPECT_TRUE(name.error().IsNoSpace());
    // Looks for the name's prefix rather than the full name, because a failed ZipInit returns no
    // name. It also catches leftovers whose name extends the archive's.
    for (const auto& e : fs::directory_iterator(s_.ChecksumFile)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("zv-backup_")) << e.path();
    }
  }
}

// The clock does not move between the two calls, so both give the same name. The second archive
// must hold "second" alone, which shows that the file is replaced and not added to.
TEST_F(ArchiveTest, SameSecondReplacesArchive) {
  Stage("first", "1", 0644);
  base::Result<std::string> one = ZipInit(s_, env_);
  ASSERT_TRUE(one);
  fs::remove(s_.TmpBackupPath + "/first");
  Stage("second", "2", 0644);
  base::Result<std::string> two = ZipInit(s_, env_);
  ASSERT_TRUE(two);
  EXPECT_EQ(*one, *two);
  std::vector<std::string> lines = Inspect(root_ / *two);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("second|")) << lines[0];
}

// The archive's name past 2038: right where time_t has 64 bits; on Debian 12's armhf (32-bit
// time_t) it is wrong, the limit the README states (see FormatLine.TimePast2038).
TEST_F(ArchiveTest, ArchiveNamePast2038) {
  using namespace std::chrono;
  // Reaches the date by calendar arithmetic on the clock's own type. SetClock and Utc would pass
  // it through time_t, which cannot hold the year 2040 where it has 32 bits.
  clock_.Advance(sys_days{year{2040} / July / 1} + hours{12} - clock_.Now());
  Stage("a", "1", 0644);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  if constexpr (sizeof(std::time_t) >= 8) {
    EXPECT_EQ(*name, "zv-backup_20400701140000.zip");  // 14:00 in the local zone (summer time)
  } else {
    EXPECT_FALSE(name->starts_with("zv-backup_2040")) << *name;
  }
}

// An empty working folder is no error. The 22 bytes are a zip's end-of-directory record without a
// comment, the smallest valid archive, and Python reads it as one with no entries.
TEST_F(ArchiveTest, EmptyFolderGivesEmptyArchive) {
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(Inspect(root_ / *name), std::vector<std::string>{"testzip None"});
  EXPECT_EQ(fs::file_size(root_ / *name), 22u);
}

// Entries are packed in name order, so a.txt is finished before b_dir fails and c.txt is never
// reached. A folder can be opened but not read, hence an error at the read. The archive is still
// closed properly and keeps what it had.
TEST_F(ArchiveTest, SubfolderEndsArchiveKeepingEarlierEntries) {
  LogCapture log;
  Stage("a.txt", "a", 0644);
  ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath + "/b_dir"));
  Stage("c.txt", "c", 0644);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "read b_dir: Is a directory");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<util> read b_dir: Is a directory"});
  fs::path archive;
  // The failed call returns no name, so the archive is found by its extension.
  for (const auto& e : fs::directory_iterator(root_.path())) {
    if (e.path().extension() == ".zip") archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  std::vector<std::string> lines = Inspect(archive);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("a.txt|")) << lines[0];
}

// A link to a missing target fails at the open, which is treated more mildly than a failed read:
// the file is logged and skipped, and the call succeeds. Compare the subfolder case, where the
// open works and the read ends the archive.
TEST_F(ArchiveTest, UnopenableFileIsLeftOut) {
  LogCapture log;
  Stage("a.txt", "a", 0644);
  fs::create_symlink(root_ / "absent", s_.TmpBackupPath + "/b.link");
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  std::vector<std::string> lines = Inspect(root_ / *name);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("a.txt|")) << lines[0];
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<util> open b.link: No such file or directory"});
}

// ZipInit enters the working folder by name, and a missing one stops it with an error that is both
// returned and logged. The folder is empty here, so a plain remove is enough.
TEST_F(ArchiveTest, ZipInitWithoutBackupFolder) {
  LogCapture log;
  fs::remove(s_.TmpBackupPath);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "chdir " + s_.TmpBackupPath + ": No such file or directory");
  EXPECT_TRUE(log.Has("<util> " + name.error().message()));
}

// The lower-level function hands its error back and logs nothing; in the tests of ZipInit, the
// same kind of error shows up in the log as well. The parent folder is missing, so the failure
// comes even with no entries to pack.
TEST_F(ArchiveTest, ZipFilesCannotCreateArchive) {
  LogCapture log;
  base::Error e = zipFiles(root_ / "absent/a.zip", {});
  EXPECT_EQ(e.message(), "open " + (root_ / "absent/a.zip") + ": No such file or directory");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ArchiveTest, RoundTrip) {
  LogCapture log;
  // Three bytes over 2 MiB, so the content does not end on a round size, and random, so the entry
  // stays large.
  const std::string big = RandomBytes(2 * 1024 * 1024 + 3, 9);
  Stage("big.bin", big, 0600);
  Stage("app_conf", "key=value\n", 0640);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();

  ScratchDir other;
  // The copy changes just the target folder. Unpacking elsewhere makes sure the files compared
  // below come from the archive and not from the staged originals.
  config::Settings restore = s_;
  restore.TmpBackupPath = other / "backup";  // Made by UnzipInit.
  base::Error e = UnzipInit(restore, root_ / *name, kNoUnpackLimit);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(restore.TmpBackupPath + "/big.bin"), big);
  EXPECT_EQ(ModeOf(restore.TmpBackupPath + "/big.bin"), 0600);
  EXPECT_EQ(ReadFile(restore.TmpBackupPath + "/app_conf"), "key=value\n");
  EXPECT_EQ(ModeOf(restore.TmpBackupPath + "/app_conf"), 0600);  // 0640 in the archive.
  // The log lists the unpacked files in archive order, which is by name: app_conf comes before
  // big.bin although it was staged second.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "<util> [" + restore.TmpBackupPath + "/app_conf " +
                                 restore.TmpBackupPath + "/big.bin]",
                             "<util> Unzipped files successfully"}));
}

// The number of worker threads may change the speed but not the output. Archives made with 1, 2
// and 5 workers from a compressible, an empty and a random file must be identical byte for byte.
TEST_F(ArchiveTest, ArchiveBytesDoNotDependOnWorkers) {
  std::string text;
  for (int i = 0; text.size() < 900000; ++i) {
    text += "2026-12-15T10:00:" + std::to_string(i % 60) + " svc=tidewatch n=" + std::to_string(i) + "\n";
  }
  Stage("a_log", text, 0640);
  Stage("b_empty", "", 0600);
  Stage("c_random", RandomBytes(700000, 3), 0644);
  // Modification times are stored in the archive and would otherwise differ from run to run. The
  // seconds are even because DOS times count in steps of two seconds.
  for (const char* name : {"a_log", "b_empty", "c_random"}) {
    SetMtime(s_.TmpBackupPath + "/" + name, Utc(2024, 2, 29, 23, 59, 58));
  }
  // zipFiles opens the names as given, relative to the current folder. ZipInit changes folder
  // itself, but a direct call needs it done beforehand.
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  const std::vector<std::string> names = {"a_log", "b_empty", "c_random"};
  std::string first;
  for (unsigned workers : {1u, 2u, 5u}) {
    SCOPED_TRACE(workers);
    const std::string archive = root_ / ("w" + std::to_string(workers) + ".zip");
    base::Error e = zipFiles(archive, names, workers);
    ASSERT_TRUE(e.ok()) << e.message();
    std::vector<std::string> lines = Inspect(archive);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "testzip None");  // Python checks every CRC.
    // The single-worker archive becomes the reference for the later passes.
    if (first.empty()) {
      first = ReadFile(archive);
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two archives of several
      // hundred kilobytes.
      EXPECT_TRUE(ReadFile(archive) == first);
    }
  }
  // Unpacking the five-worker archive shows that the identical bytes also hold the right content,
  // including the entry of length zero.
  ScratchDir out;
  base::Error e = unzipFiles(root_ / "w5.zip", out.path() + "/");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(ReadFile(out / "a_log") == text);
  EXPECT_EQ(ReadFile(out / "b_empty"), "");
}

// Opt-in (STOWLINE_LARGE_TESTS=1; a few minutes, no real disk space): an entry
// of a size in the band just below 4 GiB where libzip's estimate and the
// pipeline's framing differ gets zip64 sizes in its local header and a valid
// archive. A sparse file, so its content costs no disk space.
TEST_F(ArchiveTest, EntryJustBelowFourGibibytesGetsZip64) {
  if (std::getenv("STOWLINE_LARGE_TESTS") == nullptr) {
    GTEST_SKIP() << "set STOWLINE_LARGE_TESTS=1 to run (several minutes)";
  }
  // 4 GiB is 4,294,967,296 bytes, so this size is 1,367,296 bytes below it: it would still fit a
  // 32-bit size field, yet the entry must get the wider ones.
  constexpr uint64_t kSize = 4'293'600'000;  // Inside the band.
  const std::string big = s_.TmpBackupPath + "/sparse";
  ASSERT_TRUE(WriteFile(big, ""));
  // Growing an empty file leaves a hole that reads as zeros, so the packer sees the full size. The
  // zeros deflate to a tiny fraction, which keeps the archive small as well.
  fs::resize_file(big, kSize);
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  const std::string archive = root_ / "large.zip";
  base::Error e = zipFiles(archive, {"sparse"});
  ASSERT_TRUE(e.ok()) << e.message();
  base::Result<std::vector<ArchiveEntry>> listed = ListArchive(archive);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, kSize);
  // The local header's extra fields hold the zip64 one (0x0001).
  const std::string head = ReadFile(archive).substr(0, 4096);
  // The two bytes at offset 26 give the name's length, low byte first; for "sparse" they are 6 and
  // 0. The casts to unsigned char keep bytes above 127 from turning negative, and the shift binds
  // tighter than the "|".
  const size_t name_len = static_cast<unsigned char>(head[26]) |
                          static_cast<size_t>(static_cast<unsigned char>(head[27])) << 8;
  const size_t extra_len = static_cast<unsigned char>(head[28]) |
                           static_cast<size_t>(static_cast<unsigned char>(head[29])) << 8;
  // The fixed part of a local header is 30 bytes long; the name follows it and the extra fields
  // follow the name.
  const std::string extra = head.substr(30 + name_len, extra_len);
  bool zip64 = false;
  // Walks the extra fields, each made of a two-byte id, a two-byte length and that many bytes of
  // data. The condition guarantees four readable bytes for the id and length, and the step of 4 +
  // len goes to the next field.
  for (size_t i = 0; i + 4 <= extra.size();) {
    const size_t id = static_cast<unsigned char>(extra[i]) |
                      static_cast<size_t>(static_cast<unsigned char>(extra[i + 1])) << 8;
    const size_t len = static_cast<unsigned char>(extra[i + 2]) |
                       static_cast<size_t>(static_cast<unsigned char>(extra[i + 3])) << 8;
    zip64 = zip64 || id == 1;
    i += 4 + len;
  }
  EXPECT_TRUE(zip64);
  std::vector<std::string> lines = Inspect(archive);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "testzip None");  // Python inflates it all and checks the CRC.
}

// Archives from the zip tool come in two shapes, with entries for folders and without. Both must
// unpack to the same files, with missing parent folders made on the way, and both must give
// private modes.
TEST_F(ArchiveTest, UnpacksInfoZipArchives) {
  ScratchDir src;
  ASSERT_TRUE(fs::create_directories(src / "dir/empty"));
  ASSERT_TRUE(WriteFile(src / "top.txt", "top"));
  ASSERT_TRUE(WriteFile(src / "dir/nested.txt", "nested"));
  ASSERT_EQ(::chmod((src / "dir/nested.txt").c_str(), 0640), 0);
  struct Case {
    const char* name;
    const char* flags;
    bool empty_dir;  // Only archives with folder entries carry the empty folder.
  } cases[] = {{"with folder entries", "-r", true}, {"without folder entries", "-r -D", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = root_ / "info.zip";
    // The zip tool updates an archive that already exists, so entries from the previous case would
    // remain without this removal.
    fs::remove(archive);
    // Packing from inside the source folder gives relative entry names such as dir/nested.txt. The
    // -D flag leaves folder entries out.
    ASSERT_EQ(Shell("cd " + Quote(src.path()) + " && zip -q " + c.flags + " " + Quote(archive) +
                    " top.txt dir")
                  .status,
              0);
    ScratchDir target;
    base::Error e = unzipFiles(archive, target.path() + "/");
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(ReadFile(target / "top.txt"), "top");
    EXPECT_EQ(ReadFile(target / "dir/nested.txt"), "nested");
    // The entry records 0640 and the file still comes out as 0600. The folder below is 0700
    // whether it was made from its own entry or just as the parent of a file.
    EXPECT_EQ(ModeOf(target / "dir/nested.txt"), 0600);
    EXPECT_EQ(ModeOf(target / "dir"), 0700);
    EXPECT_EQ(fs::is_directory(target / "dir/empty"), c.empty_dir);
    if (c.empty_dir) {
      EXPECT_EQ(ModeOf(target / "dir/empty"), 0700);
    }
  }
}

// Unpacking over an existing file replaces the content but leaves the permissions alone. The old
// text is longer than the new one, so bytes left over from a missing truncation would show. The
// unusual mode 0604 cannot be mistaken for a default.
TEST_F(ArchiveTest, ExistingFileKeepsItsMode) {
  const std::string archive = root_ / "a.zip";
  MakeArchive(archive, {"old.txt|new content", "fresh.txt|fresh"});
  ASSERT_TRUE(WriteFile(s_.TmpBackupPath + "/old.txt", "a much longer old content"));
  ASSERT_EQ(::chmod((s_.TmpBackupPath + "/old.txt").c_str(), 0604), 0);
  base::Error e = UnzipInit(s_, archive, kNoUnpackLimit);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/old.txt"), "new content");
  EXPECT_EQ(ModeOf(s_.TmpBackupPath + "/old.txt"), 0604);
  EXPECT_EQ(ModeOf(s_.TmpBackupPath + "/fresh.txt"), 0600);  // A new file is private.
}

// Whatever an entry records (an earlier version's 0644, another system's
// attributes, set-id bits), what unpacking makes is private, at any mask.
TEST_F(ArchiveTest, UnpackedFilesAndFoldersArePrivateWhateverTheEntrySays) {
  const std::string archive = root_ / "a.zip";
  // Made-by system 0 is DOS, where 0x01 means read-only, 10 is NTFS and 3 is Unix, whose mode sits
  // in the upper 16 bits. "folder" has no trailing slash and is a folder by its mode alone.
  // "sub/deep/file" has no entries for its parents, so the unpacking must make them.
  MakeArchive(archive, {"dos-ro|r|0|0x01", "dos-rw|w|0|0x20", "ntfs|n|10|0x00",
                        "unix|u|3|0o100750 << 16", "folder|x|3|0o40755 << 16",
                        "setid|s|3|0o106755 << 16", "older|o|3|0o100644 << 16",
                        "sub/deep/file|d|3|0o100666 << 16"});
  // Mask 0 removes no permission bits, so it reveals any mode that was left to the umask to
  // narrow; 022 alone would not show that for the group and others' read bits either.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing_support::ScopedUmask scoped(mask);
    // The target itself must be made anew in each pass, since an existing folder would keep the
    // mode from the pass before and its check would prove nothing.
    fs::remove_all(s_.TmpBackupPath);
    base::Error e = UnzipInit(s_, archive, kNoUnpackLimit);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(ModeOf(s_.TmpBackupPath), 0700);
    for (const char* file : {"dos-ro", "dos-rw", "ntfs", "unix", "setid", "older", "sub/deep/file"}) {
      EXPECT_EQ(ModeOf(s_.TmpBackupPath + "/" + file), 0600) << file;
    }
    EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/older"), "o");
    for (const char* folder : {"folder", "sub", "sub/deep"}) {
      EXPECT_TRUE(fs::is_directory(s_.TmpBackupPath + "/" + folder)) << folder;
      EXPECT_EQ(ModeOf(s_.TmpBackupPath + "/" + folder), 0700) << folder;
    }
  }
}

// The archive is private at any mask, also when it replaces a wider file of
// the same name (two backups within one second).
TEST_F(ArchiveTest, ArchiveIsPrivateWhateverTheMask) {
  Stage("a.txt", "a", 0600);
  // Every mask is tried with and without an older archive in place, four combinations in all. The
  // older file has mode 0644, so the result shows whether the replacement takes over the old
  // file's permissions.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + (existing ? ", replacing" : ", new"));
      testing_support::ScopedUmask scoped(mask);
      const std::string archive = root_ / "private.zip";
      fs::remove(archive);
      if (existing) {
        ASSERT_TRUE(WriteFile(archive, "older archive"));
        ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
      }
      ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
      base::Error e = zipFiles(archive, {"a.txt"});
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(ModeOf(archive), 0600);
      EXPECT_EQ(Shell("unzip -tq " + Quote(archive)).status, 0);
      // Nothing else (libzip's temporary file) is left beside it.
      std::vector<std::string> left;
      // Matches by prefix so that a temporary file named after the archive with something appended
      // would be listed too. Just the archive itself may remain.
      for (const auto& entry : fs::directory_iterator(root_.path())) {
        std::string n = entry.path().filename();
        if (n.starts_with("private.zip")) left.push_back(n);
      }
      EXPECT_EQ(left, std::vector<std::string>{"private.zip"});
    }
  }
}

// Names that climb above the target are refused, and so are names that resolve to the target
// itself, such as "", "." and "./". Unpacking goes in archive order and stops at the refused
// entry, so what came before it stays and what follows is not written.
TEST_F(ArchiveTest, EntriesLeadingOutsideAreRefused) {
  struct Case {
    const char* entry;
  } cases[] = {{"../evil.txt"}, {"a/../../evil.txt"}, {"sub/../../../evil.txt"}, {".."},
               {"."},           {""},                 {"./"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    LogCapture log;
    fs::remove_all(s_.TmpBackupPath);
    // "../evil.txt" would land here, next to the working folder, so the place must be empty before
    // the check that nothing appeared.
    fs::remove(root_ / "evil.txt");
    const std::string archive = root_ / "slip.zip";
    fs::remove(archive);
    MakeArchive(archive, {"first.txt|1", std::string(c.entry) + "|evil", "after.txt|2"});

    base::Error e = UnzipInit(s_, archive, kNoUnpackLimit);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message(),
              "archive entry \"" + std::string(c.entry) + "\" leads outside " + s_.TmpBackupPath);
    EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/first.txt"), "1");
    EXPECT_FALSE(fs::exists(s_.TmpBackupPath + "/after.txt"));
    EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
    std::vector<std::string> lines = log.Lines();
    // Three lines are expected, of which the last two are pinned: first the general notice of
    // failure, then the error itself, with the same text the caller receives.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "<util> unzip unsuccessful!");
    EXPECT_EQ(lines[2], "<util> " + e.message());
  }
}

// Names that look odd but resolve to a place inside the target are accepted: "sub/../y.txt"
// becomes y.txt, and "w/./v//u.txt" becomes w/v/u.txt.
TEST_F(ArchiveTest, OddButInsideNamesLandBelowTarget) {
  const std::string archive = root_ / "odd.zip";
  MakeArchive(archive, {"/abs/x.txt|x", "sub/../y.txt|y", "deep/er/z.txt|z", "w/./v//u.txt|u"});
  base::Error e = unzipFiles(archive, s_.TmpBackupPath + "/");
  ASSERT_TRUE(e.ok()) << e.message();
  // Python strips the leading "/" of a stored name itself; both forms land inside.
  EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/abs/x.txt"), "x");
  EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/y.txt"), "y");
  EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/deep/er/z.txt"), "z");
  EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/w/v/u.txt"), "u");
}

// Four kinds of unusable input must each give a non-empty error, returned and logged. The wording
// is left open, as it differs between a missing file, a broken structure and damaged data.
TEST_F(ArchiveTest, BadArchivesFailCleanly) {
  const std::string good = root_ / "good.zip";
  MakeArchive(good, {"a.txt|" + std::string(20000, 'a'), "b.txt|" + std::string(30000, 'b')});
  const std::string data = ReadFile(good);
  std::string corrupt = data;
  // Offsets 60 to 89 lie past the first entry's 30-byte header and 5-byte name, and before the
  // directory at the archive's end. The directory can therefore still be read, and the damage
  // shows up while unpacking.
  for (size_t i = 60; i < 90; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string content;  // Empty: no file at all.
  } cases[] = {
      {"missing", ""},
      {"not a zip", "just some text, no archive here\n"},
      {"truncated", data.substr(0, data.size() / 2)},
      {"corrupt data", corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string archive = root_ / "bad.zip";
    fs::remove(archive);
    if (!c.content.empty()) {
      ASSERT_TRUE(WriteFile(archive, c.content));
    }
    base::Error e = UnzipInit(s_, archive, kNoUnpackLimit);
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(e.message().empty());
    EXPECT_TRUE(log.Has("<util> unzip unsuccessful!"));
    EXPECT_TRUE(log.Has("<util> " + e.message())) << e.message();
  }
}

// The space rule believes the archive's directory; the unpack believes it only
// as far as it counts. Each lie stops at its bound, naming the entry, and the
// entries after it are never unpacked.
TEST_F(ArchiveTest, UnpackStopsWhereTheArchiveLies) {
  // Inflates from a few hundred bytes; short enough for a command line.
  const std::string big(100000, 'z');
  // An empty error stands for the allowance message, which the loop builds because it contains the
  // archive's path. The first two cases understate the size; the third declares the truth and
  // meets the limit on the total instead.
  struct Case {
    const char* name;
    uint32_t declared;  // What "big.bin" declares; its true size is big.size().
    uint64_t max_total;
    std::string error;
    uint64_t most_written;  // What "big.bin" may hold on disk at most.
  } cases[] = {
      {"declares 10 bytes", 10, kNoUnpackLimit,
       "archive entry \"big.bin\" holds more than the 10 bytes its directory declares", 10},
      {"declares nothing", 0, kNoUnpackLimit,
       "archive entry \"big.bin\" holds more than the 0 bytes its directory declares", 0},
      {"honest, beyond the allowance", static_cast<uint32_t>(big.size()), 50000, "",
       50000 - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s_.TmpBackupPath);
    const std::string archive = root_ / "lying.zip";
    fs::remove(archive);
    MakeArchive(archive, {"first.txt|12345", "big.bin|" + big, "after.txt|2"});
    // Rewrites the size recorded for big.bin and leaves its data alone, so the stream inflates to
    // 100,000 bytes whatever is declared.
    DeclareEntrySize(archive, "big.bin", c.declared);

    LogCapture log;
    base::Error e = UnzipInit(s_, archive, c.max_total);
    ASSERT_FALSE(e.ok());
    const std::string want =
        c.error.empty() ? "archive " + archive + " holds more than the " +
                              std::to_string(c.max_total) +
                              " bytes the space check allowed (at entry \"big.bin\")"
                        : c.error;
    EXPECT_EQ(e.message(), want);
    EXPECT_TRUE(log.Has("<util> " + want));
    EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/first.txt"), "12345");
    // Part of the entry may already be on disk when the limit is met, so this is an upper bound.
    // The allowance is shared by the whole archive: first.txt uses 5 of the 50,000 bytes, which
    // leaves 49,995 for big.bin.
    EXPECT_LE(fs::file_size(s_.TmpBackupPath + "/big.bin"), c.most_written);
    EXPECT_FALSE(fs::exists(s_.TmpBackupPath + "/after.txt"));
  }
}

// The limit is inclusive: 3000 and 2000 bytes add up to exactly 5000 and pass. Together with the
// case above, which goes beyond its allowance, this fixes the edge.
TEST_F(ArchiveTest, TheAllowanceItselfIsEnough) {
  const std::string archive = root_ / "exact.zip";
  MakeArchive(archive, {"a.txt|" + std::string(3000, 'a'), "b.txt|" + std::string(2000, 'b')});
  base::Error e = unzipFiles(archive, s_.TmpBackupPath + "/", 5000);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(fs::file_size(s_.TmpBackupPath + "/b.txt"), 2000u);
}

// Caps refuse an archive before anything of it is written, in the listing the
// space rule reads as in the unpack. The 64 KiB deep name once crashed the
// unpack (one stack frame and one copy per folder level).
TEST_F(ArchiveTest, ArchivesBeyondTheCapsAreRefusedBeforeUnpacking) {
  std::string deep_64k;  // 65,535 bytes: the longest name a zip entry can have.
  for (int i = 0; i < 32767; ++i) deep_64k += "a/";
  deep_64k += "f";
  std::string depth_65;
  // 64 folders and the file name make 65 components, one more than allowed. The name is 129 bytes
  // long, far below the length cap, so the depth is what gets refused.
  for (int i = 0; i < 64; ++i) depth_65 += "d/";
  depth_65 += "f";
  // One byte over the cap of 4096, in a single component, so the depth cap plays no part.
  const std::string long_name = std::string(4097, 'n');
  // Entries are numbered from zero, so the one after first.txt is entry 1. Messages quote the
  // first 120 bytes of a long name followed by "...", which keeps a 64 KiB name out of the log.
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // After "first.txt".
    std::string error;                 // After "archive "; the archive path is added.
  } cases[] = {
      {"64 KiB deep name", {deep_64k + "|x"},
       "entry 1 has a name of " + std::to_string(deep_64k.size()) +
           " bytes, more than the 4096 allowed: \"" + deep_64k.substr(0, 120) + "...\""},
      {"name of 4097 bytes", {long_name + "|x"},
       "entry 1 has a name of 4097 bytes, more than the 4096 allowed: \"" +
           long_name.substr(0, 120) + "...\""},
      {"65 components", {depth_65 + "|x"},
       "entry \"" + depth_65.substr(0, 120) +
           "...\" has 65 path components, more than the 64 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s_.TmpBackupPath);
    const std::string archive = root_ / "capped.zip";
    fs::remove(archive);
    std::vector<std::string> entries = {"first.txt|1"};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    MakeArchive(archive, entries);

    // The listing and the unpacking must refuse with the same words, so an archive cannot pass the
    // space check and then fail the caps, or the reverse.
    base::Result<std::vector<ArchiveEntry>> listed = ListArchive(archive);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "archive " + c.error);
    LogCapture log;
    base::Error e = UnzipInit(s_, archive, kNoUnpackLimit);
    EXPECT_EQ(e.message(), "archive " + c.error);
    EXPECT_TRUE(log.Has("<util> unzip unsuccessful!"));
    // first.txt is harmless and comes first, yet it is not written either: names are checked for
    // the whole archive before the first file is made.
    EXPECT_TRUE(fs::is_empty(s_.TmpBackupPath));
  }
}

TEST_F(ArchiveTest, EntryCountIsCapped) {
  // Python writes the 10,001 empty entries in well under a second.
  const std::string archive = root_ / "many.zip";
  // A script of its own, because 10,001 entries would not be practical as arguments to the usual
  // one.
  ASSERT_TRUE(WriteFile(root_ / "many.py",
                        "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    for i in range(10001): z.writestr('e%d' % i, '')\n"));
  ASSERT_EQ(Shell(Python() + " " + Quote(root_ / "many.py") + " " + Quote(archive)).status, 0);
  // One entry above the cap of 10,000. The entries are empty, so neither sizes nor names could be
  // the reason for the refusal.
  base::Error e = unzipFiles(archive, s_.TmpBackupPath + "/");
  EXPECT_EQ(e.message(), "archive " + archive + " holds 10001 entries, more than the 10000 allowed");
  EXPECT_TRUE(fs::is_empty(s_.TmpBackupPath));
  EXPECT_FALSE(ListArchive(archive));
}

// The counterpart of the refusals: 63 folders and a file name give exactly 64 components, which is
// allowed and must really unpack to that depth.
TEST_F(ArchiveTest, NamesAtTheCapsUnpack) {
  std::string depth_64;
  for (int i = 0; i < 63; ++i) depth_64 += "d/";
  depth_64 += "f";
  const std::string archive = root_ / "edge.zip";
  MakeArchive(archive, {depth_64 + "|deep"});
  base::Result<std::vector<ArchiveEntry>> listed = ListArchive(archive);
  ASSERT_TRUE(listed) << listed.error().message();
  base::Error e = unzipFiles(archive, s_.TmpBackupPath + "/");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(s_.TmpBackupPath + "/" + depth_64), "deep");
}

// The sum of declared sizes is guarded against wrapping. UINT64_MAX - 5 plus 6 would come out as
// 0, and a huge archive would look as if it needed no space, so an error is returned instead.
TEST(DeclaredSize, SumsAndRefusesWhatCannotBeCounted) {
  base::Result<uint64_t> sum = DeclaredSize({{"a", 10}, {"b", 20}});
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 30u);
  base::Result<uint64_t> huge = DeclaredSize({{"a", UINT64_MAX - 5}, {"b", 6}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "the archive's entries declare more bytes than can be counted");
}

// Encrypted archives. The keys are test keys: 7z takes its password on its
// own command line here, which the product never does.
const std::string kTestKey = "test-key-0123456789-abcdefghijklmnopqrstuv";
// Serves as the key that must not open an archive packed with kTestKey.
const std::string kOtherKey = "another-key-0123456789-abcdefghijklmnopqrs";

// Flips one byte of an entry's stored data: at `at` from its start, or, when
// negative, from its end (the authentication code is its last 10 bytes).
constexpr char kFlip[] = R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    info = z.getinfo(sys.argv[2])
with open(sys.argv[1], 'r+b') as f:
    f.seek(info.header_offset)
    n, e = struct.unpack_from('<HH', f.read(30), 26)
    start = info.header_offset + 30 + n + e
    at = int(sys.argv[3])
    f.seek(start + at if at >= 0 else start + info.compress_size + at)
    b = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([b[0] ^ 0x01]))
)";

// Appends a plain entry to an archive, beside the entries it has.
constexpr char kAppendPlain[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_DEFLATED) as z:
    z.writestr(sys.argv[2], 'planted\n')
)";

// Adds a key file to the base fixture, which makes ZipInit encrypt and UnzipInit look for a key.
// Three staged files cover compressible, random and very short content.
class EncryptedArchiveTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    s_.EncryptionKeyFile = root_ / "archive.key";
    // The newline ends the line in the file and is not part of the key: 7z opens the archives with
    // kTestKey alone.
    ASSERT_TRUE(WriteFile(s_.EncryptionKeyFile, kTestKey + "\n"));
    // The key file must be closed to group and others; with 0640, packing and unpacking are
    // refused, as the last test shows.
    ASSERT_EQ(::chmod(s_.EncryptionKeyFile.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(root_ / "flip.py", kFlip));
    ASSERT_TRUE(WriteFile(root_ / "append.py", kAppendPlain));
    text_.clear();
    for (int i = 0; text_.size() < 700000; ++i) {
      text_ += "2026-12-15T10:00:" + std::to_string(i % 60) + " svc=larkbell n=" +
               std::to_string(i) + "\n";
    }
    random_ = RandomBytes(600000, 7);
    Stage("a_log", text_, 0600);
    Stage("b_random", random_, 0600);
    Stage("c_short", "tiny\n", 0600);  // Under 20 bytes: stored without its CRC.
  }
  // Packs the staged files with this hub's key and returns the archive's path.
  std::string PackEncrypted() {
    // Returns an empty string when packing fails, because ASSERT cannot be used in a function that
    // returns a value. Callers check for that before going on.
    base::Result<std::string> name = ZipInit(s_, env_);
    EXPECT_TRUE(name) << name.error().message();
    return name ? root_ / *name : std::string();
  }
  // Works on a copy, so one packed archive can serve several damaged variants. The copy is named
  // after the offset, so two calls with the same offset share one file and the later one wins. The
  // entry name goes to the shell unquoted and must be a plain word.
  std::string Flip(const std::string& archive, const std::string& entry, int at) {
    const std::string copy = root_ / ("flipped" + std::to_string(at) + ".zip");
    fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(Shell(Python() + " " + Quote(root_ / "flip.py") + " " + Quote(copy) + " " + entry +
                    " " + std::to_string(at))
                  .status,
              0);
    return copy;
  }

  std::string text_;
  std::string random_;
};

// Checks the encryption from outside: no plain text or key in the raw bytes, AES-256 reported for
// each entry, and 7z able to open the archive with the key alone. Our own restore must then give
// the same content without the key reaching the log.
TEST_F(EncryptedArchiveTest, EveryEntryIsAes256AndOpensWithTheKeyElsewhere) {
  const std::string archive = PackEncrypted();
  ASSERT_FALSE(archive.empty());
  const std::string bytes = ReadFile(archive);
  // Neither the content nor the key stands anywhere in the archive's bytes.
  EXPECT_EQ(bytes.find(text_.substr(1000, 64)), std::string::npos);
  EXPECT_EQ(bytes.find(random_.substr(1000, 64)), std::string::npos);
  EXPECT_EQ(bytes.find("tiny"), std::string::npos);
  EXPECT_EQ(bytes.find(kTestKey.substr(0, 16)), std::string::npos);

  ShellRun listing = Shell("7z l -slt -p" + kTestKey + " " + Quote(archive));
  ASSERT_EQ(listing.status, 0) << listing.output;
  size_t methods = 0;
  // Steps through all method lines of the listing. "Method = AES-256 Deflate" is 24 characters
  // long, which is the length compared; the count afterwards makes sure the loop saw all three
  // entries.
  for (size_t at = listing.output.find("Method = "); at != std::string::npos;
       at = listing.output.find("Method = ", at + 1)) {
    EXPECT_TRUE(listing.output.compare(at, 24, "Method = AES-256 Deflate") == 0)
        << listing.output.substr(at, 40);
    ++methods;
  }
  EXPECT_EQ(methods, 3u) << listing.output;

  ScratchDir out;
  ShellRun x = Shell("7z x -y -p" + kTestKey + " -o" + Quote(out.path()) + " " + Quote(archive));
  ASSERT_EQ(x.status, 0) << x.output;
  EXPECT_TRUE(ReadFile(out / "a_log") == text_);
  EXPECT_TRUE(ReadFile(out / "b_random") == random_);
  EXPECT_EQ(ReadFile(out / "c_short"), "tiny\n");
  // With a wrong password the test command must fail. This guards against an archive that 7z would
  // open whatever the password.
  EXPECT_NE(Shell("7z t -p" + kOtherKey + " " + Quote(archive) + " 2>&1").status, 0);

  // And through our own restore, with the same key file.
  LogCapture log;
  config::Settings restore = s_;
  restore.TmpBackupPath = out / "backup";
  base::Error e = UnzipInit(restore, archive, kNoUnpackLimit);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(ReadFile(restore.TmpBackupPath + "/a_log") == text_);
  EXPECT_TRUE(ReadFile(restore.TmpBackupPath + "/b_random") == random_);
  EXPECT_EQ(ReadFile(restore.TmpBackupPath + "/c_short"), "tiny\n");
  EXPECT_EQ(log.Raw().find(kTestKey), std::string::npos);
}

// Calls zipFiles directly to choose the number of workers, and passes the key by pointer rather
// than through the key file. The archives are not compared with each other, since WinZip AES
// entries carry a random salt.
TEST_F(EncryptedArchiveTest, EncryptsOverTheParallelDeflate) {
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  ArchiveKey key(kTestKey);
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    const std::string archive = root_ / ("w" + std::to_string(workers) + ".zip");
    base::Error e = zipFiles(archive, {"a_log", "b_random", "c_short"}, workers, &key);
    ASSERT_TRUE(e.ok()) << e.message();
    // Listing needs no key: names, sizes and the encrypted mark stand in the directory, which is
    // not encrypted itself.
    base::Result<std::vector<ArchiveEntry>> listed = ListArchive(archive);
    ASSERT_TRUE(listed);
    for (const ArchiveEntry& entry : *listed) EXPECT_TRUE(entry.encrypted) << entry.name;
    // The deflated text is far smaller than the text: compression happened
    // before the encryption, not instead of it.
    EXPECT_LT(fs::file_size(archive), random_.size() + text_.size() / 3);
    ScratchDir out;
    e = unzipFiles(archive, out.path() + "/", kNoUnpackLimit, &key);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(ReadFile(out / "a_log") == text_);
    EXPECT_TRUE(ReadFile(out / "b_random") == random_);
  }
}

TEST_F(EncryptedArchiveTest, RefusalsComeBeforeAnythingIsUnpacked) {
  const std::string archive = PackEncrypted();
  ASSERT_FALSE(archive.empty());
  // An archive with one plain entry among encrypted ones. It is appended with Python, which needs
  // no key for that, so the mixture has to be caught on reading.
  const std::string mixed = root_ / "mixed.zip";
  fs::copy_file(archive, mixed);
  ASSERT_EQ(Shell(Python() + " " + Quote(root_ / "append.py") + " " + Quote(mixed) + " d_plant")
                .status,
            0);
  ArchiveKey key(kTestKey);
  ArchiveKey other(kOtherKey);
  // A missing key and a wrong one give the same message, since in both cases this hub cannot open
  // the archive.
  const std::string kNotOpened = "the archive is encrypted and this hub's key does not open it";
  // The authentication code is the last 10 bytes of an entry's data. Offset -3 thus hits the code,
  // while -12 hits the encrypted content two bytes before it. Each Flip call makes its damaged
  // copy while this table is being built.
  struct Case {
    const char* name;
    std::string archive;
    const ArchiveKey* key;
    std::string want;
  } cases[] = {
      {"no key", archive, nullptr, kNotOpened},
      {"another key", archive, &other, kNotOpened},
      {"a flipped byte amid the data", Flip(archive, "b_random", 5000), &key,
       "archive entry \"b_random\" failed its authentication check"},
      // The Deflate data ends where the authentication code starts; libzip
      // alone would not read that far.
      {"a flipped byte of the authentication code", Flip(archive, "a_log", -3), &key,
       "archive entry \"a_log\" failed its authentication check"},
      {"the short entry flipped", Flip(archive, "c_short", -12), &key,
       "archive entry \"c_short\" failed its authentication check"},
      {"a plain entry planted among encrypted ones", mixed, &key,
       "archive entry \"d_plant\" is not encrypted with WinZip AES-256 as the rest of the "
       "archive is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir out;
    // The key is given directly, and null stands for a hub without one. All entries are
    // authenticated before the first is written, so the target stays empty even when the damaged
    // entry is not the first.
    base::Error e = unzipFiles(c.archive, out.path() + "/", kNoUnpackLimit, c.key);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written before the check";
  }
}

// A configured key does not shut out archives made without one: they unpack as usual, and the log
// says that the key was not used.
TEST_F(EncryptedArchiveTest, PlainArchiveUnpacksWithAKeyConfigured) {
  Stage("d_more", "more\n", 0600);
  const std::string archive = root_ / "plain.zip";
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  // zipFiles does not look at the settings. Without a key argument it writes a plain archive,
  // although this fixture has a key file configured.
  ASSERT_TRUE(zipFiles(archive, {"a_log", "d_more"}, 2).ok());

  // Captured at "info", the log holds this one notice, without the two lines about the unpacked
  // files that RoundTrip expects from the default capture.
  LogCapture log("info");
  ScratchDir out;
  config::Settings restore = s_;
  restore.TmpBackupPath = out / "backup";
  base::Error e = UnzipInit(restore, archive, kNoUnpackLimit);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(restore.TmpBackupPath + "/d_more"), "more\n");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<util> archive " + archive +
                                                  " is not encrypted; unpacked without the key"});
}

// A key file that the group can read is refused before any work starts. Packing must then fail
// outright, so that a backup meant to be encrypted is never written in the clear.
TEST_F(EncryptedArchiveTest, KeyFileProblemsStopPackingAndUnpacking) {
  ASSERT_EQ(::chmod(s_.EncryptionKeyFile.c_str(), 0640), 0);
  LogCapture log;
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().message().starts_with("encryption key: secret file " +
                                                 s_.EncryptionKeyFile))
      << name.error().message();
  for (const auto& e : fs::directory_iterator(root_.path())) {
    EXPECT_NE(e.path().extension(), ".zip") << "no archive at all, rather than a plain one";
  }
  // any.zip does not exist, yet the error is the one about the key file: the key is read before
  // the archive is opened, with the same wording as in packing.
  base::Error unpack = UnzipInit(s_, root_ / "any.zip", kNoUnpackLimit);
  EXPECT_EQ(unpack.message(), name.error().message());
  // The complaint names the key file by its path, and the key's own text must not get into the log
  // along with it.
  EXPECT_EQ(log.Raw().find(kTestKey), std::string::npos);
}

}  // namespace
}  // namespace storage
