/*
 * Runs ZVApps on real files in a scratch folder and compares what it leaves behind: the staged
 * copies, the manifest lines and the log. A test writes its sources with Hub(), lists them in
 * settings_.Apps and hands ZVApps the backup or the snapshot side of stage_. The fixture has begun
 * both manifests by then, so an exact comparison shows which lines the call added, and the side
 * that was not used can be checked too.
 */
#include "backup/get_zv_apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "stage/manifest.h"
#include "testing/bounded_child.h"
#include "testing/log_capture.h"
#include "testing/stage_folders.h"

namespace backup {
namespace {

using testing_support::ReadFile;
using testing_support::WriteWholeFile;

// md5sum of the texts below.
constexpr char kHelloMd5[] = "b1946ac92492d2347c6235b4d2611184";  // "hello\n"
constexpr char kOneMd5[] = "5bbf5a52328e7439ae6e719dfe712200";    // "one\n"
constexpr char kTwoMd5[] = "c193497a1a06b2c72230e6146ff47080";    // "two\n"

class ZVAppsTest : public ::testing::Test {
 protected:
  ZVAppsTest() {
    // Holds a folder, not a file: the root under which the working folder and the snapshot folder
    // lie.
    settings_.ChecksumFile = dir_.path();
    settings_.TmpBackupPath = dir_ / "backup";
    settings_.SnapshotFile = dir_ / "snapshot";
    ::mkdir(settings_.TmpBackupPath.c_str(), 0775);
    ::mkdir(settings_.SnapshotFile.c_str(), 0775);
    ::mkdir((dir_ / "hub").c_str(), 0775);
    ::mkdir((dir_ / "hub/a").c_str(), 0775);
    ::mkdir((dir_ / "hub/b").c_str(), 0775);
    // Begun for both sides so that the unused manifest reads as "" in the tests. EXPECT is used
    // because gtest's ASSERT macros return from the function, which a constructor does not allow.
    EXPECT_TRUE(stage_.Backup().BeginManifest().ok());
    EXPECT_TRUE(stage_.Snapshot().BeginManifest().ok());
  }
  // Builds the path and creates nothing, so a test can also name a file that is not there.
  std::string Hub(const std::string& name) { return dir_ / ("hub/" + name); }

  testing_support::ScratchDir dir_;
  testing_support::LogCapture log_;
  config::Settings settings_;
  // Must stay below settings_, which it is built from. It is built before the constructor body
  // sets the folders, and the tests add Apps later still, so it has to see settings_ as it stands
  // at the call.
  testing_support::StageFolders stage_{settings_};
};

TEST_F(ZVAppsTest, StagesFlatCopiesWithManifestLines) {
  WriteWholeFile(Hub("a/app.db"), "hello\n");
  WriteWholeFile(Hub("b/settings file.json"), "one\n");
  // The sources lie in two folders but land side by side, as the staged name keeps just the base
  // name. The space in the second name must survive in the staged name, the manifest and the log.
  settings_.Apps["larkspan"]["files"] = {Hub("a/app.db"), Hub("b/settings file.json")};
  settings_.Apps["skyrell"]["service"] = {"systemd"};  // No files: nothing staged.

  ASSERT_TRUE(ZVApps(stage_.Backup()).ok());
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/larkspan_app.db"), "hello\n");
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/larkspan_settings file.json"), "one\n");
  // One line per file in list order, as app, source path and md5 parted by tabs, so a space in a
  // path does not split a field.
  EXPECT_EQ(ReadFile(stage_.Backup().ManifestPath()),
            "larkspan\t" + Hub("a/app.db") + "\t" + kHelloMd5 + "\n" + "larkspan\t" +
                Hub("b/settings file.json") + "\t" + kOneMd5 + "\n");
  EXPECT_EQ(ReadFile(stage_.Snapshot().ManifestPath()), "");
  EXPECT_EQ(log_.Text(), "<services>    --> " + Hub("a/app.db") + "\n" + "<services>    --> " +
                             Hub("b/settings file.json") + "\n");
}

TEST_F(ZVAppsTest, SnapshotModeUsesSnapshotFolderManifestAndTag) {
  WriteWholeFile(Hub("a/app.db"), "hello\n");
  settings_.Apps["larkspan"]["files"] = {Hub("a/app.db")};
  ASSERT_TRUE(ZVApps(stage_.Snapshot()).ok());
  EXPECT_EQ(ReadFile(settings_.SnapshotFile + "/larkspan_app.db"), "hello\n");
  EXPECT_FALSE(std::filesystem::exists(settings_.TmpBackupPath + "/larkspan_app.db"));
  EXPECT_EQ(ReadFile(stage_.Snapshot().ManifestPath()),
            "larkspan\t" + Hub("a/app.db") + "\t" + kHelloMd5 + "\n");
  // Staging into the snapshot must not add lines to the backup's manifest.
  EXPECT_EQ(ReadFile(stage_.Backup().ManifestPath()), "");
  EXPECT_EQ(log_.Text(), "<snapshot>    --> " + Hub("a/app.db") + "\n");
}

TEST_F(ZVAppsTest, MissingFileIsLoggedAndTheOthersGoOn) {
  WriteWholeFile(Hub("b/later.db"), "two\n");
  settings_.Apps["larkspan"]["files"] = {Hub("a/missing.db"), Hub("b/later.db")};
  // A failed copy is logged, not returned, so the call still reports success.
  ASSERT_TRUE(ZVApps(stage_.Backup()).ok());
  EXPECT_EQ(ReadFile(stage_.Backup().ManifestPath()),
            "larkspan\t" + Hub("b/later.db") + "\t" + kTwoMd5 + "\n");
  std::string text = log_.Text();
  // The arrow line is written after a successful copy, so it must not name the missing file.
  EXPECT_EQ(text.find("-->" + std::string(" ") + Hub("a/missing.db")), std::string::npos);
  // The copy error and the manifest error, both under the backup's tag.
  size_t first = text.find("<services> ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(Hub("a/missing.db"), first), std::string::npos) << text;
  EXPECT_NE(text.find("<services>    --> " + Hub("b/later.db") + "\n"), std::string::npos) << text;
}

// The pre-restore snapshot leaves out a FIFO (no writer) and a device as the
// backup does: one line naming each, no staged copy, no manifest line, and
// the files after them go on. Run in a child with a deadline, since a FIFO
// opened to wait would hang the test.
TEST_F(ZVAppsTest, WhatIsNotARegularFileIsLeftOutWithOneLineAndNeverWaitedOn) {
  ASSERT_EQ(::mkfifo(Hub("a/pipe.json").c_str(), 0600), 0);
  WriteWholeFile(Hub("b/later.db"), "two\n");
  settings_.Apps["larkspan"]["files"] = {Hub("a/pipe.json"), "/dev/null", Hub("b/later.db")};
  // `before` marks where the round starts in the log, which both rounds share, so the second is
  // not compared with the first one's lines.
  for (bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "snapshot" : "backup folder");
    const size_t before = log_.Lines().size();
    // The child reports through its exit status, 0 when ZVApps succeeded. The copies and the
    // manifest are files, so the parent can check them after the child has gone.
    base::Result<int> child = testing_support::RunInChildWithin(
        [&] { return ZVApps(stage_.Either(snapshot)).ok() ? 0 : 1; }, std::chrono::seconds(30));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_EQ(*child, 0);

    const std::string folder = snapshot ? settings_.SnapshotFile : settings_.TmpBackupPath;
    const std::string tag = snapshot ? "<snapshot> " : "<services> ";
    EXPECT_EQ(ReadFile(stage_.Either(snapshot).ManifestPath()),
              "larkspan\t" + Hub("b/later.db") + "\t" + kTwoMd5 + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/larkspan_pipe.json"));
    // /dev/null would be staged under its base name, hence larkspan_null.
    EXPECT_FALSE(std::filesystem::exists(folder + "/larkspan_null"));
    const std::vector<std::string> lines = log_.Lines();
    // Compared whole, so a second line for the pipe or the device fails the test. A missing file
    // differs: there the manifest step runs as well and logs its own error.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{tag + "read " + Hub("a/pipe.json") + ": not a regular file",
                                        tag + "read /dev/null: not a regular file",
                                        tag + "   --> " + Hub("b/later.db")}));
  }
}

// Two files of one app with the same base name share one staged name: the
// later copy wins, and only its line matches the staged content.
TEST_F(ZVAppsTest, SameBaseNameSharesTheStagedName) {
  WriteWholeFile(Hub("a/data.db"), "one\n");
  WriteWholeFile(Hub("b/data.db"), "two\n");
  settings_.Apps["app"]["files"] = {Hub("a/data.db"), Hub("b/data.db")};
  ASSERT_TRUE(ZVApps(stage_.Backup()).ok());
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/app_data.db"), "two\n");
  // Each file is copied and entered before the next is copied. The first line was therefore taken
  // while app_data.db still held "one\n", and it stays in the manifest after the second copy has
  // replaced that content.
  EXPECT_EQ(ReadFile(stage_.Backup().ManifestPath()), "app\t" + Hub("a/data.db") + "\t" + kOneMd5 +
                                                          "\n" + "app\t" + Hub("b/data.db") + "\t" +
                                                          kTwoMd5 + "\n");
}

}  // namespace
}  // namespace backup
