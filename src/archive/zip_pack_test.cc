#include "archive/zip_pack.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/parallel_deflate.h"
#include "archive/zip_unpack.h"
#include "base/command_runner.h"
#include "base/env.h"
#include "base/stop_signal.h"
#include "config/settings.h"
#include "stage/files.h"
#include "stage/free_space.h"
#include "stage/manifest.h"
#include "stage/stage_folder.h"
#include "testing/bounded_child.h"
#include "testing/fake_disk_space.h"
#include "testing/log_capture.h"
#include "testing/shell.h"
#include "testing/zip_archive_fixture.h"

namespace archive {
namespace {

using testing_support::ArchiveTest;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::Python;
using testing_support::Quote;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::SetMtime;
using testing_support::Shell;
using testing_support::ShellRun;
using testing_support::UtHex;
using testing_support::Utc;
using testing_support::WriteFile;

namespace fs = std::filesystem;

TEST_F(ArchiveTest, ZipInitWritesStandardArchive) {
  LogCapture log;
  SetClock(Utc(2022, 12, 9, 13, 5, 3));  // 14:05:03 in the local zone.
  Stage("b.txt", "hello text\n", 0640);
  Stage("a.bin", RandomBytes(200000, 1), 0600);
  Stage(".hidden", "", 0644);
  Stage("checksum.md5", "nvm\t/x\t0\n", 0755);
  const std::time_t mtime = Utc(2021, 6, 15, 10, 20, 30);
  SetMtime(s_.TmpBackupPath + "/b.txt", mtime);

  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "zv-backup_20221209140503.zip");
  EXPECT_EQ(fs::current_path(), cwd_);
  const std::string archive = root_ / *name;
  EXPECT_EQ(ModeOf(archive), 0600);

  std::vector<std::string> lines = Inspect(archive);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with(".hidden|8|3|100644|")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("a.bin|8|3|100600|")) << lines[1];
  EXPECT_EQ(lines[2], "b.txt|8|3|100640|2021-06-15 10:20:30|" + UtHex(mtime) + "|" + UtHex(mtime));
  EXPECT_TRUE(lines[3].starts_with("checksum.md5|8|3|100755|")) << lines[3];
  EXPECT_EQ(lines[4], "testzip None");

  EXPECT_EQ(Shell("unzip -tq " + Quote(archive)).status, 0);
  ShellRun info = Shell("zipinfo -v " + Quote(archive) + " b.txt");
  EXPECT_NE(info.output.find("Unix file attributes (100640 octal)"), std::string::npos);
  size_t dos = info.output.find("(DOS date/time):");
  ASSERT_NE(dos, std::string::npos) << info.output;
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
  struct AppFile {
    std::string app;
    std::string path;
    std::string content;
  };

  void SetUp() override {
    ArchiveTest::SetUp();
    ASSERT_TRUE(fs::create_directories(root_ / "hub/a"));
    ASSERT_TRUE(fs::create_directories(root_ / "hub/b"));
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
    ASSERT_TRUE(stage::StageFolder::Backup(s_).BeginManifest().ok());
    ASSERT_TRUE(
        stage::StageFolder::Backup(s_)
            .AppendChecksumOf("nvm", s_.TmpBackupPath + "/nvm2.zip", s_.TmpBackupPath + "/nvm2.zip")
            .ok());
    for (const char* name : {"app.info", "hub.info", "nvm2.zip"}) {
      SetMtime(s_.TmpBackupPath + "/" + name, Utc(2024, 3, 1, 8, 0, 0));
    }
  }

  std::vector<LiveFile> Open() {
    std::vector<LiveFile> live;
    for (const AppFile& f : apps_) {
      live.push_back(LiveFile{.entry = stage::StagedFileName(f.app, f.path),
                              .path = f.path,
                              .label = f.app,
                              .size = fs::file_size(f.path)});
    }
    return live;
  }

  // Unpacks `archive` into a fresh folder and verifies it as a restore does.
  stage::ChecksumCheck UnpackAndVerify(const std::string& archive, const std::string& folder) {
    config::Settings unpacked = s_;
    unpacked.TmpBackupPath = root_ / folder;
    EXPECT_TRUE(fs::create_directory(unpacked.TmpBackupPath));
    base::Error e = unzipFiles(archive, unpacked.TmpBackupPath + "/");
    EXPECT_TRUE(e.ok()) << e.message();
    return stage::CheckChecksum(unpacked.TmpBackupPath);
  }

  std::vector<AppFile> apps_;
};

// The archive is the one that staged copies gave, entry for entry: names,
// methods, modes, times, content and manifest. Only the manifest moves to the
// end, since its app lines come from the packing.
TEST_F(LiveArchiveTest, PackedWhereTheyLiveTheArchiveIsTheOneStagedCopiesGave) {
  SetClock(Utc(2024, 3, 1, 9, 0, 0));
  // The old way: copies in the working folder, each entered in the manifest.
  StageRecords();
  for (const AppFile& f : apps_) {
    const std::string staged = s_.TmpBackupPath + "/" + stage::StagedFileName(f.app, f.path);
    ASSERT_TRUE(stage::Copy(f.path, staged).ok());
    ASSERT_TRUE(stage::StageFolder::Backup(s_).AppendChecksum(f.app, f.path, staged).ok());
  }
  const std::time_t old_start = std::time(nullptr);
  base::Result<std::string> old_name = ZipInit(s_, env_);
  ASSERT_TRUE(old_name) << old_name.error().message();
  const std::string old_archive = root_ / "old.zip";
  fs::rename(root_ / *old_name, old_archive);

  fs::current_path(cwd_);
  fs::remove_all(s_.TmpBackupPath);
  ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
  StageRecords();
  const std::time_t start = std::time(nullptr);
  // The packing's time is the run's clock, as the copies' was the disk's.
  SetClock(start);
  base::Result<std::string> name = ZipInit(s_, env_, Open());
  const std::time_t end = std::time(nullptr);
  ASSERT_TRUE(name) << name.error().message();
  const std::string archive = root_ / *name;
  // Nothing but the records and the manifest in the working folder.
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(s_.TmpBackupPath)) staged.push_back(e.path().filename());
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"app.info", "checksum.md5", "hub.info", "nvm2.zip"}));

  std::vector<std::string> want = Inspect(old_archive);
  std::vector<std::string> got = Inspect(archive);
  ASSERT_EQ(want.size(), 10u);  // Nine entries and testzip's verdict.
  auto manifest = std::find_if(want.begin(), want.end(),
                               [](const std::string& l) { return l.starts_with("checksum.md5|"); });
  ASSERT_NE(manifest, want.end());
  std::rotate(manifest, manifest + 1, want.end() - 1);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string name_of = want[i].substr(0, want[i].find('|'));
    const bool made_now = name_of.find('_') != std::string::npos || name_of == "checksum.md5";
    if (!made_now) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    // Entries made during the run carry its time, as the copies did theirs.
    const size_t fields = want[i].find('|', want[i].find('|', want[i].find('|') + 1) + 1);
    const size_t mode_end = want[i].find('|', fields + 1);
    EXPECT_EQ(got[i].substr(0, mode_end), want[i].substr(0, mode_end)) << got[i];
    bool in_run = false;
    for (std::time_t t = std::min(start, old_start); t <= end; ++t) {
      in_run = in_run || got[i].ends_with("|" + UtHex(t) + "|" + UtHex(t));
    }
    EXPECT_TRUE(in_run) << got[i];
  }
  EXPECT_EQ(got.back(), "testzip None");
  EXPECT_EQ(Shell("unzip -tq " + Quote(archive)).status, 0);

  // The same verdict: the line of the file that a later one of the same name
  // replaced does not verify, in both.
  stage::ChecksumCheck old_check = UnpackAndVerify(old_archive, "old");
  stage::ChecksumCheck check = UnpackAndVerify(archive, "new");
  EXPECT_EQ(check.valid, old_check.valid);
  EXPECT_EQ(check.restore_list, old_check.restore_list);
  EXPECT_EQ(check.restore_list.at("larkspan").size(), 4u);
  for (const auto& e : fs::directory_iterator(root_ / "old")) {
    EXPECT_EQ(ReadFile(root_ / "new" / e.path().filename()), ReadFile(e.path())) << e.path();
  }
  EXPECT_EQ(ReadFile(root_ / "new/checksum.md5"), ReadFile(root_ / "old/checksum.md5"));
}

// A file that grows or shrinks while it is packed: its entry holds what the
// packing read and its manifest line matches it, so the restore verifies.
TEST_F(LiveArchiveTest, AFileThatChangesWhileItIsPackedKeepsEntryAndLineTogether) {
  constexpr size_t kBlock = DeflatePipeline::kBlockSize;
  // A line whose file a later one of the same name replaced never verifies.
  apps_.erase(apps_.begin() + 2);
  const AppFile& big = apps_[1];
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
    fs::current_path(cwd_);
    ASSERT_TRUE(WriteFile(big.path, big.content));
    fs::remove_all(s_.TmpBackupPath);
    ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
    fs::remove_all(root_ / "unpacked");
    StageRecords();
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
    stage::ChecksumCheck check = UnpackAndVerify(root_ / *name, "unpacked");
    EXPECT_TRUE(check.valid);
    EXPECT_EQ(ReadFile(root_ / ("unpacked/" + stage::StagedFileName(big.app, big.path))),
              big.content.substr(0, c.packed));
    ASSERT_EQ(check.restore_list.count("larkspan"), 1u);
    EXPECT_EQ(check.restore_list.at("larkspan").front(), big.path);
    fs::remove(root_ / *name);
  }
}

// An app file removed after it was listed, before its turn to be read, is
// left out as one that could not be opened: an empty entry, no manifest line,
// an error line; the rest of the backup is whole.
TEST_F(LiveArchiveTest, AFileRemovedBeforeItsTurnIsLeftOut) {
  // A line whose file a later one of the same name replaced never verifies.
  apps_.erase(apps_.begin() + 2);
  StageRecords();
  const AppFile& gone = apps_[0];  // zvlights_lights.json: packed after the others.
  bool removed = false;
  PackSeams seams;
  seams.workers = 2;
  seams.after_block_read = [&](size_t, uint64_t) {
    if (!removed) removed = ::unlink(gone.path.c_str()) == 0;
  };
  LogCapture log;
  base::Result<std::string> name = ZipInit(s_, env_, Open(), seams);
  ASSERT_TRUE(name) << name.error().message();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(log.Has("<util> open " + gone.path + ": No such file or directory"));
  EXPECT_EQ(Shell("unzip -tq " + Quote(root_ / *name)).status, 0);
  stage::ChecksumCheck check = UnpackAndVerify(root_ / *name, "unpacked");
  EXPECT_TRUE(check.valid);
  EXPECT_EQ(check.restore_list.count(gone.app), 0u);
  EXPECT_EQ(check.restore_list.at("larkspan").size(), 3u);
  EXPECT_EQ(check.restore_list.at("abacus").size(), 1u);
  EXPECT_EQ(ReadFile(root_ / ("unpacked/" + stage::StagedFileName(gone.app, gone.path))), "");
  EXPECT_EQ(ReadFile(root_ / "unpacked/checksum.md5").find(gone.path), std::string::npos);
  EXPECT_TRUE(ReadFile(root_ / ("unpacked/" + stage::StagedFileName(apps_[1].app, apps_[1].path))) ==
              apps_[1].content);
}

// The packing opens app files after it has moved into the working folder; a
// relative path still names the file below the folder the run started in.
TEST_F(LiveArchiveTest, ARelativeAppPathMeansTheStartingFolder) {
  StageRecords();
  fs::current_path(root_.path());
  const std::string relative = "hub/a/lights.json";
  std::vector<LiveFile> live = {LiveFile{.entry = "zvlights_lights.json",
                                         .path = relative,
                                         .label = "zvlights",
                                         .size = fs::file_size(relative)}};
  base::Result<std::string> name = ZipInit(s_, env_, std::move(live));
  ASSERT_TRUE(name) << name.error().message();
  stage::ChecksumCheck check = UnpackAndVerify(root_ / *name, "unpacked");
  EXPECT_TRUE(check.valid);
  EXPECT_EQ(ReadFile(root_ / "unpacked/zvlights_lights.json"), "{\"scenes\":3}");
  EXPECT_NE(ReadFile(root_ / "unpacked/checksum.md5").find("zvlights\thub/a/lights.json\t"),
            std::string::npos);
}

// Many small app files under a service's low open-file limit: each is opened
// only for its turn, so 20,000 of them back up and restore with 256
// descriptors. The child process takes the limit; the parent compares.
TEST_F(ArchiveTest, TwentyThousandAppFilesUnderALowOpenFileLimit) {
  constexpr int kFiles = 20000;
  ASSERT_TRUE(fs::create_directories(root_ / "hub/many"));
  std::vector<LiveFile> live;
  std::vector<std::string> contents;
  const std::string noise = RandomBytes(64 * kFiles, 38);
  for (int i = 0; i < kFiles; ++i) {
    std::string content = "file " + std::to_string(i) + "\n";
    // Sizes of 1-4 KiB and words that differ from file to file.
    const auto* pick = reinterpret_cast<const unsigned char*>(noise.data()) + 64 * i;
    const size_t size = 1024 + (pick[0] * 256u + pick[1]) % 3073;
    for (size_t k = 2; content.size() < size; k = k % 63 + 1) content += std::to_string(pick[k] * (i + 1)) + " ";
    content.resize(size);
    const std::string path = root_ / ("hub/many/f" + std::to_string(i));
    ASSERT_TRUE(WriteFile(path, content));
    live.push_back(LiveFile{.entry = stage::StagedFileName("many", path),
                            .path = path,
                            .label = "many",
                            .size = content.size()});
    contents.push_back(std::move(content));
  }
  ASSERT_TRUE(stage::StageFolder::Backup(s_).BeginManifest().ok());
  const std::string unpacked = root_ / "unpacked";
  ASSERT_TRUE(fs::create_directory(unpacked));
  fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit{.rlim_cur = 256, .rlim_max = 256};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    PackSeams seams;
    seams.workers = 2;
    base::Result<std::string> name = ZipInit(s_, env_, std::move(live), seams);
    if (!name) ::_exit(11);
    if (!unzipFiles(root_ / *name, unpacked + "/").ok()) ::_exit(12);
    config::Settings restored = s_;
    restored.TmpBackupPath = unpacked;
    stage::ChecksumCheck check = stage::CheckChecksum(restored.TmpBackupPath);
    if (!check.valid) ::_exit(13);
    if (check.restore_list["many"].size() != kFiles) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 11: no archive; 12: the unpack failed; 13, 14: the manifest does not verify.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(ReadFile(unpacked + "/many_f" + std::to_string(i)) == contents[static_cast<size_t>(i)])
        << i;
  }
}

// While the archive is written, the storage root's free space is watched: the
// writing stops before the reserve would be touched, and nothing of the
// archive stays.
TEST_F(LiveArchiveTest, TheArchiveStopsBeforeTheReserve) {
  const struct {
    const char* name;
    int query;              // The first query that finds the space taken.
    const char* written;    // How far the archive got.
  } cases[] = {{"at once", 0, "after 0 bytes (0.0 MiB), "}, {"midway", 1, "after "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(cwd_);
    fs::remove_all(s_.TmpBackupPath);
    ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
    StageRecords();
    testing_support::FakeDiskSpace disk;
    disk.Mount(root_.path(), 1024ull * 1024 * 1024);
    const uint64_t left = stage::kStorageReserve + stage::SpaceWatch::kLookEvery;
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
      const size_t at = text.find(" after ") + 7;
      EXPECT_GE(std::stoull(text.substr(at)), stage::SpaceWatch::kLookEvery) << text;
    }
    EXPECT_TRUE(name.error().IsNoSpace());
    for (const auto& e : fs::directory_iterator(s_.ChecksumFile)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("zv-backup_")) << e.path();
    }
  }
}

// A stop signal during the packing ends it at the next block: a real SIGTERM,
// sent by the process to itself once the first block of the large file is
// read (blocks later in the archive are not read yet), in a child, since the
// signal's state is process-wide. Nothing of the archive stays, the signal is
// taken, and a packing after it (a mend's, the next run's) is not cut.
TEST_F(LiveArchiveTest, AStopSignalEndsThePackingAtTheNextBlock) {
  StageRecords();
  fflush(nullptr);
  base::Result<int> status = testing_support::RunInChildWithin(
      [this] {
        if (!base::InstallStopSignals().ok()) return 10;
        std::atomic<bool> sent{false};
        PackSeams seams;
        seams.workers = 2;
        seams.after_block_read = [&sent](size_t, uint64_t read) {
          if (read == DeflatePipeline::kBlockSize && !sent.exchange(true)) {
            ::kill(::getpid(), SIGTERM);
          }
        };
        base::Result<std::string> name = ZipInit(s_, env_, Open(), seams);
        if (name || !sent) return 11;
        if (!name.error().message().ends_with(": packing stopped: the run received SIGTERM")) {
          return 12;
        }
        if (base::StopPending() || base::StopSignal() != SIGTERM) return 13;
        for (const auto& e : fs::directory_iterator(s_.ChecksumFile)) {
          if (e.path().filename().string().starts_with("zv-backup_")) return 14;
        }
        base::Result<std::string> again = ZipInit(s_, env_, Open(), seams);
        return again ? 0 : 15;
      },
      std::chrono::minutes(2));
  ASSERT_TRUE(status) << status.error().message();
  // 11: not stopped; 12: another error; 13: the signal was not taken; 14: an
  // archive stayed; 15: the packing after it failed.
  EXPECT_EQ(*status, 0);
}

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

TEST_F(ArchiveTest, EmptyFolderGivesEmptyArchive) {
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(Inspect(root_ / *name), std::vector<std::string>{"testzip None"});
  EXPECT_EQ(fs::file_size(root_ / *name), 22u);
}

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
  for (const auto& e : fs::directory_iterator(root_.path())) {
    if (e.path().extension() == ".zip") archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  std::vector<std::string> lines = Inspect(archive);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("a.txt|")) << lines[0];
}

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

TEST_F(ArchiveTest, ZipInitWithoutBackupFolder) {
  LogCapture log;
  fs::remove(s_.TmpBackupPath);
  base::Result<std::string> name = ZipInit(s_, env_);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "open " + s_.TmpBackupPath + ": No such file or directory");
  EXPECT_TRUE(log.Has("<util> " + name.error().message()));
}

// The folder's files are found through the folder itself: a working
// directory elsewhere, even one that no longer exists, neither hides them nor
// receives the archive, and stays the process's working directory.
TEST_F(ArchiveTest, ZipInitPacksFromAnyWorkingDirectory) {
  LogCapture log;
  SetClock(Utc(2023, 3, 1, 8, 0, 0));
  Stage("hub.info", "hub\n", 0600);
  Stage("checksum.md5", "", 0600);
  const std::string elsewhere = root_ / "elsewhere";
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    ASSERT_TRUE(fs::create_directory(elsewhere));
    // A decoy of the same name where a relative open would look.
    ASSERT_TRUE(WriteFile(elsewhere + "/hub.info", "decoy\n"));
    ASSERT_EQ(::chdir(elsewhere.c_str()), 0);
    if (removed) fs::remove_all(elsewhere);

    base::Result<std::string> name = ZipInit(s_, env_);
    ASSERT_TRUE(name) << name.error().message();
    if (!removed) {
      EXPECT_EQ(fs::current_path(), fs::path(elsewhere));
    }
    const std::string archive = root_ / *name;
    base::CommandResult listed = base::RealCommandRunner().Run("unzip", {"-Z1", archive});
    ASSERT_TRUE(listed.error.ok()) << listed.error.message();
    EXPECT_EQ(listed.output, "checksum.md5\nhub.info\n");
    base::CommandResult hub = base::RealCommandRunner().Run("unzip", {"-p", archive, "hub.info"});
    EXPECT_EQ(hub.output, "hub\n");
    fs::current_path(cwd_);
    fs::remove_all(elsewhere);
    fs::remove(archive);
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ArchiveTest, ZipFilesCannotCreateArchive) {
  LogCapture log;
  base::Error e = zipFiles(root_ / "absent/a.zip", {});
  EXPECT_EQ(e.message(), "open " + (root_ / "absent/a.zip") + ": No such file or directory");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ArchiveTest, ArchiveBytesDoNotDependOnWorkers) {
  std::string text;
  for (int i = 0; text.size() < 900000; ++i) {
    text += "2026-12-15T10:00:" + std::to_string(i % 60) + " svc=tidewatch n=" + std::to_string(i) + "\n";
  }
  Stage("a_log", text, 0640);
  Stage("b_empty", "", 0600);
  Stage("c_random", RandomBytes(700000, 3), 0644);
  for (const char* name : {"a_log", "b_empty", "c_random"}) {
    SetMtime(s_.TmpBackupPath + "/" + name, Utc(2024, 2, 29, 23, 59, 58));
  }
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
    if (first.empty()) {
      first = ReadFile(archive);
    } else {
      EXPECT_TRUE(ReadFile(archive) == first);
    }
  }
  ScratchDir out;
  base::Error e = unzipFiles(root_ / "w5.zip", out.path() + "/");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(ReadFile(out / "a_log") == text);
  EXPECT_EQ(ReadFile(out / "b_empty"), "");
}

// Stored blocks inside Deflate entries are read by every other tool: random
// bytes, text, and a file that switches between them at and inside blocks.
TEST_F(ArchiveTest, StoredAndDeflatedBlocksReadEverywhere) {
  constexpr size_t kBlock = DeflatePipeline::kBlockSize;
  std::string text;
  for (int i = 0; text.size() < 3 * kBlock; ++i) {
    text += "2026-12-15T10:00:" + std::to_string(i % 60) + " svc=skyrell msg=\"ping\" n=" +
            std::to_string(i * 7919 % 100003) + "\n";
  }
  const std::string mixed = text.substr(0, kBlock) + RandomBytes(2 * kBlock, 21) +
                            text.substr(0, kBlock / 3) + RandomBytes(kBlock, 22) +
                            text.substr(kBlock, kBlock + 5);
  Stage("mixed", mixed, 0644);
  Stage("random", RandomBytes(2 * kBlock + 300, 23), 0644);
  Stage("text", text, 0644);
  ASSERT_EQ(::chdir(s_.TmpBackupPath.c_str()), 0);
  const std::string archive = root_ / "stored.zip";
  base::Error e = zipFiles(archive, {"mixed", "random", "text"}, 2);
  ASSERT_TRUE(e.ok()) << e.message();

  ShellRun info = Shell("unzip -tq " + Quote(archive));
  EXPECT_EQ(info.status, 0) << info.output;
  ScratchDir out;
  ASSERT_EQ(Shell("unzip -q " + Quote(archive) + " -d " + Quote(out.path())).status, 0);
  ASSERT_TRUE(WriteFile(root_ / "same.py",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "for i in z.infolist():\n"
                        "    assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename\n"
                        "    assert z.read(i) == open(sys.argv[2] + '/' + i.filename, 'rb').read(), i.filename\n"
                        "print('same')\n"));
  ShellRun py = Shell(Python() + " " + Quote(root_ / "same.py") + " " + Quote(archive) + " " +
                      Quote(s_.TmpBackupPath));
  EXPECT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(py.output, "same\n");
  ShellRun seven = Shell("7z t " + Quote(archive));
  EXPECT_EQ(seven.status, 0) << seven.output;
  EXPECT_NE(seven.output.find("Everything is Ok"), std::string::npos) << seven.output;
  for (const char* name : {"mixed", "random", "text"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(out / name) == ReadFile(s_.TmpBackupPath + "/" + name));
  }
}

// Opt-in (STOWLINE_LARGE_TESTS=1; a few minutes, no real disk space): an entry
// of a size in the band just below 4 GiB where libzip's estimate and the
// pipeline's framing differ gets zip64 sizes in its local header and a valid
// archive. A sparse file, so its content costs no disk space.
TEST_F(ArchiveTest, EntryJustBelowFourGibibytesGetsZip64) {
  if (std::getenv("STOWLINE_LARGE_TESTS") == nullptr) {
    GTEST_SKIP() << "set STOWLINE_LARGE_TESTS=1 to run (several minutes)";
  }
  constexpr uint64_t kSize = 4'293'600'000;  // Inside the band.
  const std::string big = s_.TmpBackupPath + "/sparse";
  ASSERT_TRUE(WriteFile(big, ""));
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
  const size_t name_len = static_cast<unsigned char>(head[26]) |
                          static_cast<size_t>(static_cast<unsigned char>(head[27])) << 8;
  const size_t extra_len = static_cast<unsigned char>(head[28]) |
                           static_cast<size_t>(static_cast<unsigned char>(head[29])) << 8;
  const std::string extra = head.substr(30 + name_len, extra_len);
  bool zip64 = false;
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

// The archive is private at any mask, also when it replaces a wider file of
// the same name (two backups within one second).
TEST_F(ArchiveTest, ArchiveIsPrivateWhateverTheMask) {
  Stage("a.txt", "a", 0600);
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
      for (const auto& entry : fs::directory_iterator(root_.path())) {
        std::string n = entry.path().filename();
        if (n.starts_with("private.zip")) left.push_back(n);
      }
      EXPECT_EQ(left, std::vector<std::string>{"private.zip"});
    }
  }
}

}  // namespace
}  // namespace archive
