#include "archive/zip_unpack.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_key.h"
#include "archive/winzip_aes.h"
#include "archive/zip_pack.h"
#include "base/env.h"
#include "config/settings.h"
#include "logger/progress_line.h"
#include "stage/manifest.h"
#include "testing/archive_lies.h"
#include "testing/log_capture.h"
#include "testing/pty.h"
#include "testing/shell.h"
#include "testing/zip_archive_fixture.h"

namespace archive {
namespace {

using testing_support::ArchiveTest;
using testing_support::DeclareEntrySize;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::Python;
using testing_support::Quote;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::Shell;
using testing_support::ShellRun;
using testing_support::WriteFile;

namespace fs = std::filesystem;

TEST_F(ArchiveTest, RoundTrip) {
  LogCapture log;
  const std::string big = RandomBytes(2 * 1024 * 1024 + 3, 9);
  Stage("big.bin", big, 0600);
  Stage("app_conf", "key=value\n", 0640);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();

  ScratchDir other;
  config::Settings restore = s_;
  restore.TmpBackupPath = other / "backup";  // Made by UnzipInit.
  base::Error e = UnzipInit(restore, root_ / *name, kNoUnpackLimit);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(restore.TmpBackupPath + "/big.bin"), big);
  EXPECT_EQ(ModeOf(restore.TmpBackupPath + "/big.bin"), 0600);
  EXPECT_EQ(ReadFile(restore.TmpBackupPath + "/app_conf"), "key=value\n");
  EXPECT_EQ(ModeOf(restore.TmpBackupPath + "/app_conf"), 0600);  // 0640 in the archive.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "<util> [" + restore.TmpBackupPath + "/app_conf " +
                                 restore.TmpBackupPath + "/big.bin]",
                             "<util> Unzipped files successfully"}));
}

// The digest of each file is that of the bytes the unpack wrote, under the
// file's name below the target: one per file, none for a folder, and a later
// entry for the same file gives the file and the digest it leaves.
TEST_F(ArchiveTest, DigestsAreTakenOfTheBytesAsWritten) {
  // Ours, with a file of many chunks.
  Stage("big.bin", RandomBytes(2 * 1024 * 1024 + 3, 9), 0600);
  Stage("app_conf", "key=value\n", 0640);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  // Another tool's, with a folder and two names of one file.
  const std::string other = root_ / "other.zip";
  MakeArchive(other, {"a.txt|first", "sub/|", "sub/b.txt|" + std::string(100000, 'b'), "empty|",
                      "sub/../a.txt|second"});
  struct Case {
    const char* name;
    std::string archive;
    std::vector<std::string> files;
  } cases[] = {
      {"ours", root_ / *name, {"big.bin", "app_conf"}},
      {"another tool's", other, {"a.txt", "sub/b.txt", "empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir out;
    stage::FileDigests digests{{"stale", "0123456789abcdef0123456789abcdef"}};
    base::Error e = unzipFiles(c.archive, out.path() + "/", kNoUnpackLimit, nullptr, nullptr, &digests);
    ASSERT_TRUE(e.ok()) << e.message();
    stage::FileDigests want;
    for (const std::string& file : c.files) {
      base::Result<std::string> digest = stage::checksum(out / file);
      ASSERT_TRUE(digest) << file;
      want[file] = *digest;
    }
    EXPECT_EQ(digests, want);
  }
}

// At a terminal the packing (its workers reading at once) and the unpacking
// each show their line, ending with every byte of the files done; the log
// gets none of it. Without a terminal the same round trip shows nothing.
TEST_F(ArchiveTest, PackingAndUnpackingShowProgressAtATerminalOnly) {
  LogCapture log;
  const std::string big = RandomBytes(3 * 1024 * 1024, 4);
  Stage("big.bin", big, 0600);
  Stage("app_conf", "key=value\n", 0640);
  testing_support::Pty pty;
  ASSERT_TRUE(pty.ok());
  testing_support::SteppingClock clock(std::chrono::milliseconds(100));
  env_.clock = &clock;
  env_.progress_fd = pty.terminal();
  base::Result<std::string> name = ZipInit(s_, env_, {}, PackSeams{.workers = 4});
  ASSERT_TRUE(name) << name.error().message();
  const std::string all = logger::ProgressText("", big.size() + 10, big.size() + 10, {});
  const std::string packing = pty.ReadUntil("\n");
  EXPECT_TRUE(packing.starts_with("\rpacking ")) << packing;
  EXPECT_NE(packing.find("\rpacking" + all), std::string::npos) << packing;

  ScratchDir other;
  config::Settings restore = s_;
  restore.TmpBackupPath = other / "backup";
  ASSERT_TRUE(UnzipInit(restore, root_ / *name, kNoUnpackLimit, &env_).ok());
  const std::string unpacking = pty.ReadUntil("\n");
  EXPECT_TRUE(unpacking.starts_with("\runpacking ")) << unpacking;
  EXPECT_NE(unpacking.find("\runpacking" + all), std::string::npos) << unpacking;
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find('%'), std::string::npos) << line;
}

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
    fs::remove(archive);
    ASSERT_EQ(Shell("cd " + Quote(src.path()) + " && zip -q " + c.flags + " " + Quote(archive) +
                    " top.txt dir")
                  .status,
              0);
    ScratchDir target;
    base::Error e = unzipFiles(archive, target.path() + "/");
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(ReadFile(target / "top.txt"), "top");
    EXPECT_EQ(ReadFile(target / "dir/nested.txt"), "nested");
    EXPECT_EQ(ModeOf(target / "dir/nested.txt"), 0600);
    EXPECT_EQ(ModeOf(target / "dir"), 0700);
    EXPECT_EQ(fs::is_directory(target / "dir/empty"), c.empty_dir);
    if (c.empty_dir) {
      EXPECT_EQ(ModeOf(target / "dir/empty"), 0700);
    }
  }
}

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
  MakeArchive(archive, {"dos-ro|r|0|0x01", "dos-rw|w|0|0x20", "ntfs|n|10|0x00",
                        "unix|u|3|0o100750 << 16", "folder|x|3|0o40755 << 16",
                        "setid|s|3|0o106755 << 16", "older|o|3|0o100644 << 16",
                        "sub/deep/file|d|3|0o100666 << 16"});
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing_support::ScopedUmask scoped(mask);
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

TEST_F(ArchiveTest, EntriesLeadingOutsideAreRefused) {
  struct Case {
    const char* entry;
  } cases[] = {{"../evil.txt"}, {"a/../../evil.txt"}, {"sub/../../../evil.txt"}, {".."},
               {"."},           {""},                 {"./"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    LogCapture log;
    fs::remove_all(s_.TmpBackupPath);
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
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "<util> unzip unsuccessful!");
    EXPECT_EQ(lines[2], "<util> " + e.message());
  }
}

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

TEST_F(ArchiveTest, BadArchivesFailCleanly) {
  const std::string good = root_ / "good.zip";
  MakeArchive(good, {"a.txt|" + std::string(20000, 'a'), "b.txt|" + std::string(30000, 'b')});
  const std::string data = ReadFile(good);
  std::string corrupt = data;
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

// A directory record that marks a size or its offset as kept in a zip64
// field it does not hold is a damaged archive, which the refusal says, not a
// missing file; the listing (what the check reads first) says the same.
TEST_F(ArchiveTest, AZip64MarkerWithoutItsFieldIsRefusedAsDamaged) {
  const std::string good = root_ / "good.zip";
  MakeArchive(good, {"a.txt|" + std::string(2000, 'a')});
  const std::string data = ReadFile(good);
  const size_t record = data.find("PK\x01\x02");
  ASSERT_NE(record, std::string::npos);
  struct Case {
    const char* name;
    size_t field;  // Offset of the 4-byte field in the central directory record.
  } cases[] = {
      {"compressed size", 20},
      {"uncompressed size", 24},
      {"local header offset", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string crafted = data;
    crafted.replace(record + c.field, 4, "\xff\xff\xff\xff");
    const std::string archive = root_ / "zip64-marker.zip";
    ASSERT_TRUE(WriteFile(archive, crafted));
    const std::string want = "open " + archive +
                             ": the archive is damaged: an entry's directory record marks a size "
                             "or offset as kept in a zip64 field, and has no zip64 field";
    base::Error e = unzipFiles(archive, s_.TmpBackupPath + "/");
    EXPECT_EQ(e.message(), want);
    EXPECT_TRUE(fs::is_empty(s_.TmpBackupPath)) << "nothing is unpacked";
    base::Result<std::vector<ArchiveEntry>> listed = ListArchive(archive);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), want);
  }
  // An archive that is not there still says so.
  const std::string missing = root_ / "missing.zip";
  EXPECT_EQ(unzipFiles(missing, s_.TmpBackupPath + "/").message(),
            "open " + missing + ": No such file");
}

// The space rule believes the archive's directory; the unpack believes it only
// as far as it counts. Each lie stops at its bound, naming the entry, and the
// entries after it are never unpacked.
TEST_F(ArchiveTest, UnpackStopsWhereTheArchiveLies) {
  // Inflates from a few hundred bytes; short enough for a command line.
  const std::string big(100000, 'z');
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
    EXPECT_LE(fs::file_size(s_.TmpBackupPath + "/big.bin"), c.most_written);
    EXPECT_FALSE(fs::exists(s_.TmpBackupPath + "/after.txt"));
  }
}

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
  for (int i = 0; i < 64; ++i) depth_65 += "d/";
  depth_65 += "f";
  const std::string long_name = std::string(4097, 'n');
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

    base::Result<std::vector<ArchiveEntry>> listed = ListArchive(archive);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "archive " + c.error);
    LogCapture log;
    base::Error e = UnzipInit(s_, archive, kNoUnpackLimit);
    EXPECT_EQ(e.message(), "archive " + c.error);
    EXPECT_TRUE(log.Has("<util> unzip unsuccessful!"));
    EXPECT_TRUE(fs::is_empty(s_.TmpBackupPath));
  }
}

TEST_F(ArchiveTest, EntryCountIsCapped) {
  // Python writes the 50,001 empty entries in about a second.
  const std::string archive = root_ / "many.zip";
  ASSERT_TRUE(WriteFile(root_ / "many.py",
                        "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    for i in range(50001): z.writestr('e%d' % i, '')\n"));
  ASSERT_EQ(Shell(Python() + " " + Quote(root_ / "many.py") + " " + Quote(archive)).status, 0);
  base::Error e = unzipFiles(archive, s_.TmpBackupPath + "/");
  EXPECT_EQ(e.message(), "archive " + archive + " holds 50001 entries, more than the 50000 allowed");
  EXPECT_TRUE(fs::is_empty(s_.TmpBackupPath));
  EXPECT_FALSE(ListArchive(archive));
}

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

// Rewrites what both headers of an entry say, leaving its data as it is:
// "method V" (the zip method), "plain" (the encrypted flag cleared),
// "inner V" (the method inside the WinZip AES field), "drop-aes" (that field
// renamed away), "size V" (the declared size), "crc V", "shorten N" (the
// stored size N bytes less).
constexpr char kTamper[] = R"(
import struct, sys
path, name, op, val = sys.argv[1], sys.argv[2].encode(), sys.argv[3], int(sys.argv[4])
d = bytearray(open(path, 'rb').read())
eocd = d.rfind(b'PK\x05\x06')
count, _, p = struct.unpack_from('<HII', d, eocd + 10)
hits = 0
for _ in range(count):
    n, e, c = struct.unpack_from('<HHH', d, p + 28)
    local = struct.unpack_from('<I', d, p + 42)[0]
    if bytes(d[p + 46:p + 46 + n]) == name:
        ln, le = struct.unpack_from('<HH', d, local + 26)
        for h, flags, method, crc, stored, size, extra, extra_len in (
                (local, 6, 8, 14, 18, 22, local + 30 + ln, le),
                (p, 8, 10, 16, 20, 24, p + 46 + n, e)):
            if op == 'method': struct.pack_into('<H', d, h + method, val)
            elif op == 'plain': d[h + flags] &= 0xfe
            elif op == 'size': struct.pack_into('<I', d, h + size, val)
            elif op == 'crc': struct.pack_into('<I', d, h + crc, val)
            elif op == 'shorten':
                struct.pack_into('<I', d, h + stored, struct.unpack_from('<I', d, h + stored)[0] - val)
            i = extra
            while i + 4 <= extra + extra_len:
                tag, length = struct.unpack_from('<HH', d, i)
                if tag == 0x9901 and op == 'inner': struct.pack_into('<H', d, i + 9, val)
                if tag == 0x9901 and op == 'drop-aes': struct.pack_into('<H', d, i, 0x9999)
                i += 4 + length
        hits += 1
    p += 46 + n + e + c
if hits != 1: sys.exit('entry not found')
open(path, 'wb').write(d)
)";

class EncryptedArchiveTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    s_.EncryptionKeyFile = root_ / "archive.key";
    ASSERT_TRUE(WriteFile(s_.EncryptionKeyFile, kTestKey + "\n"));
    ASSERT_EQ(::chmod(s_.EncryptionKeyFile.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(root_ / "flip.py", kFlip));
    ASSERT_TRUE(WriteFile(root_ / "append.py", kAppendPlain));
    ASSERT_TRUE(WriteFile(root_ / "tamper.py", kTamper));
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
    base::Result<std::string> name = ZipInit(s_, env_);
    EXPECT_TRUE(name) << name.error().message();
    return name ? root_ / *name : std::string();
  }
  std::string Flip(const std::string& archive, const std::string& entry, int at) {
    const std::string copy = root_ / ("flipped" + std::to_string(at) + ".zip");
    fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(Shell(Python() + " " + Quote(root_ / "flip.py") + " " + Quote(copy) + " " + entry +
                    " " + std::to_string(at))
                  .status,
              0);
    return copy;
  }

  // A copy of `archive` with the headers of `entry` rewritten (kTamper).
  std::string Tamper(const std::string& archive, const std::string& entry, const std::string& op,
                     uint32_t value) {
    const std::string copy = root_ / ("tampered-" + entry + "-" + op + ".zip");
    fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
    ShellRun run = Shell(Python() + " " + Quote(root_ / "tamper.py") + " " + Quote(copy) + " " +
                         entry + " " + op + " " + std::to_string(value) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    return copy;
  }

  std::string text_;
  std::string random_;
};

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

TEST_F(EncryptedArchiveTest, EncryptsOverTheParallelDeflate) {
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  ArchiveKey key(kTestKey);
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    const std::string archive = root_ / ("w" + std::to_string(workers) + ".zip");
    base::Error e = zipFiles(archive, {"a_log", "b_random", "c_short"}, workers, &key);
    ASSERT_TRUE(e.ok()) << e.message();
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
  const std::string mixed = root_ / "mixed.zip";
  fs::copy_file(archive, mixed);
  ASSERT_EQ(Shell(Python() + " " + Quote(root_ / "append.py") + " " + Quote(mixed) + " d_plant")
                .status,
            0);
  ArchiveKey key(kTestKey);
  ArchiveKey other(kOtherKey);
  const std::string kNotOpened = "the archive is encrypted and this hub's key does not open it";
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
    base::Error e = unzipFiles(c.archive, out.path() + "/", kNoUnpackLimit, c.key);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written before the check";
  }
}

// WinZip AES proves the encrypted bytes and nothing of the headers around
// them. Each row changes one thing an attacker without the key can; each is
// refused naming the entry, and, where the headers alone give it away,
// before anything is written.
TEST_F(EncryptedArchiveTest, TamperedEntriesAreRefusedByName) {
  const std::string archive = PackEncrypted();
  ASSERT_FALSE(archive.empty());
  ArchiveKey key(kTestKey);
  const std::string not_aes = "\" is not encrypted with WinZip AES-256 as the rest of the archive is";
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
    bool before_writing;  // False: found while unpacking, from what was decrypted.
  } cases[] = {
      {"a flipped byte of the salt", Flip(archive, "b_random", 0),
       "archive entry \"b_random\" failed its authentication check", true},
      {"a flipped byte of the verifier", Flip(archive, "c_short", 17),
       "archive entry \"c_short\" failed its authentication check", true},
      // The first entry is where a key is tried: a verifier that does not
      // match there reads as another key.
      {"the first entry's verifier flipped", Flip(archive, "a_log", 16),
       "the archive is encrypted and this hub's key does not open it", true},
      {"the ciphertext's last byte flipped", Flip(archive, "a_log", -11),
       "archive entry \"a_log\" failed its authentication check", true},
      {"the code's last byte flipped", Flip(archive, "b_random", -1),
       "archive entry \"b_random\" failed its authentication check", true},
      {"an entry cut by 4 bytes", Tamper(archive, "b_random", "shorten", 4),
       "archive entry \"b_random\" failed its authentication check", true},
      {"an entry too short for its header and code", Tamper(archive, "c_short", "shorten", 10),
       "archive entry \"c_short\" failed its authentication check", true},
      {"the method swapped to stored", Tamper(archive, "c_short", "method", 0),
       "archive entry \"c_short" + not_aes, true},
      {"swapped to stored and the encrypted flag cleared",
       Tamper(Tamper(archive, "c_short", "method", 0), "c_short", "plain", 0),
       "archive entry \"c_short" + not_aes, true},
      {"the method inside the AES field swapped to stored", Tamper(archive, "c_short", "inner", 0),
       "archive entry \"c_short\" is stored, but holds 7 bytes where its directory declares 5",
       true},
      {"the method inside the AES field unknown", Tamper(archive, "a_log", "inner", 12),
       "archive entry \"a_log\" names compression method 12 inside its encryption, neither "
       "Deflate nor stored",
       true},
      {"a declared size the data does not have", Tamper(archive, "a_log", "size", 1000),
       "archive entry \"a_log\" holds more than the 1000 bytes its directory declares", false},
      {"a CRC the data does not have", Tamper(archive, "b_random", "crc", 12345),
       "read entry b_random: CRC error", false},
      // libzip refuses the whole archive when the AES method has no field.
      {"the AES field renamed away", Tamper(archive, "c_short", "drop-aes", 0),
       "open " + (root_ / "tampered-c_short-drop-aes.zip") + ": Zip archive inconsistent", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir out;
    base::Error e = unzipFiles(c.archive, out.path() + "/", kNoUnpackLimit, &key);
    EXPECT_EQ(e.message(), c.want);
    if (c.before_writing) {
      EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written before the check";
    }
  }
}

// The codes are checked beside the unpack, an entry only just before it is
// decrypted: a later entry that fails takes back what the earlier ones
// wrote, folders made for them included, and outranks a fault found in an
// earlier one while it was unpacked, as when every code came first.
TEST_F(EncryptedArchiveTest, ALaterEntryFailingTakesBackWhatWasUnpacked) {
  const std::string archive = PackEncrypted();
  ASSERT_FALSE(archive.empty());
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  ASSERT_TRUE(fs::create_directories(fs::path(s_.TmpBackupPath) / "deep/er"));
  fs::copy_file(fs::path(s_.TmpBackupPath) / "a_log", fs::path(s_.TmpBackupPath) / "deep/er/a_log");
  ArchiveKey key(kTestKey);
  const std::string nested = root_ / "nested.zip";
  base::Error e = zipFiles(nested, {"deep/er/a_log", "b_random"}, 2, &key);
  ASSERT_TRUE(e.ok()) << e.message();
  const std::string failed = "archive entry \"b_random\" failed its authentication check";
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"after a file in folders of its own", Flip(nested, "b_random", 7000)},
      {"after a size its data does not have",
       Flip(Tamper(archive, "a_log", "size", 1000), "b_random", 6000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir out;
    e = unzipFiles(c.archive, out.path() + "/", kNoUnpackLimit, &key);
    EXPECT_EQ(e.message(), failed);
    EXPECT_TRUE(fs::is_empty(out.path())) << "what was unpacked is taken back";
  }
}

// An encrypted archive's digests are of the decrypted, inflated bytes, as a
// plain one's.
TEST_F(EncryptedArchiveTest, DigestsAreTakenOfTheDecryptedBytes) {
  const std::string archive = PackEncrypted();
  ASSERT_FALSE(archive.empty());
  ArchiveKey key(kTestKey);
  ScratchDir out;
  stage::FileDigests digests;
  base::Error e = unzipFiles(archive, out.path() + "/", kNoUnpackLimit, &key, nullptr, &digests);
  ASSERT_TRUE(e.ok()) << e.message();
  for (const auto& [name, content] : std::map<std::string, std::string>{
           {"a_log", text_}, {"b_random", random_}, {"c_short", "tiny\n"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(digests[name], *stage::Md5Of(content));
  }
}

// 7-Zip's own encrypted zips: AE-2 without CRCs, incompressible and short
// files stored inside the encryption, an empty file still encrypted.
TEST_F(EncryptedArchiveTest, ReadsSevenZipArchives) {
  Stage("d_empty", "", 0600);
  const std::string archive = root_ / "seven.zip";
  ShellRun made = Shell("cd " + Quote(s_.TmpBackupPath) + " && 7z a -tzip -mem=AES256 -p" +
                        kTestKey + " " + Quote(archive) + " a_log b_random c_short d_empty");
  ASSERT_EQ(made.status, 0) << made.output;
  ArchiveKey key(kTestKey);
  ScratchDir out;
  base::Error e = unzipFiles(archive, out.path() + "/", kNoUnpackLimit, &key);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(ReadFile(out / "a_log") == text_);
  EXPECT_TRUE(ReadFile(out / "b_random") == random_);
  EXPECT_EQ(ReadFile(out / "c_short"), "tiny\n");
  EXPECT_TRUE(fs::exists(out / "d_empty"));
  EXPECT_EQ(fs::file_size(out / "d_empty"), 0u);

  ArchiveKey other(kOtherKey);
  ScratchDir none;
  EXPECT_EQ(unzipFiles(archive, none.path() + "/", kNoUnpackLimit, &other).message(),
            "the archive is encrypted and this hub's key does not open it");
  EXPECT_EQ(unzipFiles(Flip(archive, "b_random", 4000), none.path() + "/", kNoUnpackLimit, &key)
                .message(),
            "archive entry \"b_random\" failed its authentication check");
  EXPECT_TRUE(fs::is_empty(none.path()));
}

// The decrypting runs ahead of the writing; a stop at the allowance, amid a
// large entry, ends both at once.
TEST_F(EncryptedArchiveTest, TheAllowanceStopsAnEncryptedUnpackAmidAnEntry) {
  const std::string archive = PackEncrypted();
  ASSERT_FALSE(archive.empty());
  ArchiveKey key(kTestKey);
  ScratchDir out;
  const uint64_t allowed = text_.size() + 300000;  // All of a_log, half of b_random.
  base::Error e = unzipFiles(archive, out.path() + "/", allowed, &key);
  EXPECT_EQ(e.message(), "archive " + archive + " holds more than the " + std::to_string(allowed) +
                             " bytes the space check allowed (at entry \"b_random\")");
  EXPECT_TRUE(ReadFile(out / "a_log") == text_);
  EXPECT_LE(fs::file_size(out / "b_random"), 300000u);
  EXPECT_FALSE(fs::exists(out / "c_short"));
}

// The cipher alone, below the archives: the key stream carried across calls
// of any length, on either side, and the code telling every change.
TEST(WinZipAes, ReaderUndoesTheWriterWhateverTheCallsCut) {
  const std::string password = kTestKey;
  const std::string plain = RandomBytes(3 * 65536 + 37, 11);
  struct Case {
    const char* name;
    size_t write_piece;  // Bytes per Encrypt call.
    size_t read_piece;   // Bytes per Decrypt or Authenticate call.
  } cases[] = {{"whole", plain.size(), plain.size()},
               {"odd pieces both sides", 17, 4099},
               {"single bytes read", 65536, 1},
               {"blocks against odd", 16, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<WinZipAesWriter>> writer = WinZipAesWriter::Start(password.c_str());
    ASSERT_TRUE(writer) << writer.error().message();
    std::string data = plain;
    for (size_t at = 0; at < data.size(); at += c.write_piece) {
      const size_t n = std::min(c.write_piece, data.size() - at);
      ASSERT_TRUE((*writer)->Encrypt(reinterpret_cast<unsigned char*>(data.data() + at), n).ok());
    }
    base::Result<std::array<unsigned char, kWinZipAesCodeLength>> code = (*writer)->Finish();
    ASSERT_TRUE(code);
    const std::string header((*writer)->Header());
    const std::string code_text(reinterpret_cast<const char*>(code->data()), code->size());
    EXPECT_NE(data.substr(0, 64), plain.substr(0, 64));

    // What the reader makes of it: decrypted, authenticated alone, or changed.
    auto read = [&](std::string bytes, bool decrypt, const std::string& pw) -> std::string {
      base::Result<std::unique_ptr<WinZipAesReader>> reader =
          WinZipAesReader::Start(pw.c_str(), header);
      if (!reader) return "error: " + reader.error().message();
      if (*reader == nullptr) return "verifier";
      for (size_t at = 0; at < bytes.size(); at += c.read_piece) {
        const size_t n = std::min(c.read_piece, bytes.size() - at);
        auto* p = reinterpret_cast<unsigned char*>(bytes.data() + at);
        if (!(decrypt ? (*reader)->Decrypt(p, n) : (*reader)->Authenticate(p, n)).ok()) {
          return "cipher";
        }
      }
      base::Result<bool> matches = (*reader)->CodeMatches(code_text);
      if (!matches) return "error: " + matches.error().message();
      if (!*matches) return "code";
      return decrypt ? bytes : "authentic";
    };
    EXPECT_TRUE(read(data, true, password) == plain);
    EXPECT_EQ(read(data, false, password), "authentic");
    std::string flipped = data;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
    EXPECT_EQ(read(flipped, false, password), "code");
    EXPECT_EQ(read(data.substr(0, data.size() - 1), false, password), "code");
    // Two verifier bytes: one password in 65536 passes them, and then fails
    // the code. Either way it reads nothing.
    const std::string other = read(data, false, kOtherKey);
    EXPECT_TRUE(other == "verifier" || other == "code") << other;
  }
  EXPECT_FALSE(WinZipAesReader::Start(password.c_str(), "short"));
}

TEST_F(EncryptedArchiveTest, PlainArchiveUnpacksWithAKeyConfigured) {
  Stage("d_more", "more\n", 0600);
  const std::string archive = root_ / "plain.zip";
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  ASSERT_TRUE(zipFiles(archive, {"a_log", "d_more"}, 2).ok());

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
  base::Error unpack = UnzipInit(s_, root_ / "any.zip", kNoUnpackLimit);
  EXPECT_EQ(unpack.message(), name.error().message());
  EXPECT_EQ(log.Raw().find(kTestKey), std::string::npos);
}

}  // namespace
}  // namespace archive
