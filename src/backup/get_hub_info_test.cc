/*
 * Runs the app.info and hub.info code on files in a scratch folder and compares the written bytes,
 * the returned errors and the captured log text. The usual path is to write a dpkg status text,
 * let InitHubInfo create the two files, call GetAllAppVersions and read app.info back. The failure
 * tests skip or spoil one of these steps and then check which error comes out and what was logged.
 * The last test swaps the made-up text for the machine's own database.
 */
#include "backup/get_hub_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/shell.h"
#include "testing/stage_folders.h"

namespace backup {
namespace {

using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteWholeFile;

// Tests edit settings_ after stage_ has been built from it and expect the change to take effect,
// as with the Apps entries or a SnapshotFile that points elsewhere.
class HubInfoTest : public ::testing::Test {
 protected:
  HubInfoTest() {
    ::mkdir((dir_ / "backup").c_str(), 0775);
    ::mkdir((dir_ / "snapshot").c_str(), 0775);
    settings_.ChecksumFile = dir_.path();
    settings_.TmpBackupPath = dir_ / "backup";
    settings_.SnapshotFile = dir_ / "snapshot";
    env_.paths.dpkg_status = dir_ / "status";
  }

  // Writes `status` as the dpkg status file, prepares app.info and collects.
  std::string Collect(const std::string& status) { return Collect(status, stage_.Backup()); }
  // InitHubInfo has to come first because GetAllAppVersions opens app.info without creating it. On
  // repeated calls InitHubInfo keeps the old app.info, and the truncating open then empties it.
  // The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  std::string Collect(const std::string& status, stage::StageFolder& stage) {
    WriteWholeFile(env_.paths.dpkg_status, status);
    EXPECT_TRUE(InitHubInfo(stage).ok());
    base::Error err = GetAllAppVersions(stage, env_);
    EXPECT_TRUE(err.ok()) << err.message();
    return ReadFile(stage.path() + "/app.info");
  }

  ScratchDir dir_;
  LogCapture log_;
  config::Settings settings_;
  // Must stay below settings_: members are initialised in the order of their declaration, and this
  // one takes settings_.
  testing_support::StageFolders stage_{settings_};
  base::Env env_;
};

// Ends with a single LF, so a caller adds "\n" to get the blank line that separates two records.
// Description stands after Version because the cut at "\n\n" drops the LF of a record's last line,
// and a value without an LF is not read.
std::string Record(const std::string& package, const std::string& version,
                   const std::string& arch = "arm64") {
  return "Package: " + package + "\nStatus: install ok installed\nArchitecture: " + arch +
         "\nVersion: " + version + "\nDescription: something\n with a continuation line\n";
}

TEST_F(HubInfoTest, LinesFollowStatusFileOrderNotNameOrder) {
  // Configured but absent from the status text, so it shows up in the log's apps line and gives no
  // line in app.info.
  settings_.Apps["larkspan"]["service"] = {"daemontools"};
  std::string status = Record("bash", "5.2") + "\n" + Record("quorith", "2.1.0") + "\n" +
                       Record("libfoo", "1.0") + "\n" + Record("zelvano", "1.4") + "\n";
  EXPECT_EQ(Collect(status), "quorith\t2.1.0\nzelvano\t1.4\n");
  // The blank lines arise because the logged text already carries the LF meant for app.info and
  // the log adds its own.
  EXPECT_EQ(log_.Text(),
            "<apps> larkspan\n"
            "<backup> quorith\t2.1.0\n\n"
            "<backup> zelvano\t1.4\n\n");
}

// The version search takes the first "Version:" in a record, which also matches inside
// "Config-Version:", hence 1.2 in those two cases. In "Version:2.1.0\nMaintainer: x" the first ":
// " comes after Maintainer, beyond the LF, so there is no value.
TEST_F(HubInfoTest, RecordShapesTable) {
  struct Case {
    const char* name;
    const char* status;
    const char* app_info;
  };
  // dpkg ends every record with its Description, so a Version line is never
  // the last one of a record; "M" stands for such a following field.
  const Case cases[] = {
      {"configured app and the fixed names",
       "Package: myapp\nVersion: 3\nM: x\n\nPackage: zv-zw-flash\nVersion: 0.9-1\nM: x\n\n"
       "Package: quorith\nVersion: 2:1.0~rc1\nM: x\n",
       "myapp\t3\nzv-zw-flash\t0.9-1\nquorith\t2:1.0~rc1\n"},
      {"config-version before version wins",
       "Package: zelvano\nStatus: install ok installed\nConfig-Version: 1.2\nVersion: 1.4\nM: x\n",
       "zelvano\t1.2\n"},
      {"config-version instead of version",
       "Package: zelvano\nStatus: deinstall ok config-files\nConfig-Version: 1.2\nM: x\n\n",
       "zelvano\t1.2\n"},
      {"two architectures give two lines",
       "Package: quorith\nArchitecture: arm64\nVersion: 2.1.0\nM: x\n\n"
       "Package: quorith\nArchitecture: armhf\nVersion: 2.0.9\nM: x\n\n",
       "quorith\t2.1.0\nquorith\t2.0.9\n"},
      {"names compare exactly",
       "Package: Quorith\nVersion: 1\nM: x\n\nPackage: quorith-dev\nVersion: 2\nM: x\n", ""},
      {"the name is the first line's value even when Package: stands later",
       "Name: zelvano\nPackage: quorith\nVersion: 1\nM: x\n\n"
       "Package: quorith\nVersion: 2\nM: x\n",
       "zelvano\t1\nquorith\t2\n"},
      {"record without Package: is skipped",
       "Name: quorith\nVersion: 1\nM: x\n\nPackage: zelvano\nVersion: 1.4\nM: x\n",
       "zelvano\t1.4\n"},
      {"package without a line end is skipped", "Package: zelvano\n\nPackage: quorith", ""},
      {"first LF before the first colon is skipped",
       "\nPackage: quorith\nVersion: 1\nM: x\n\nPackage: zelvano\nVersion: 1.4\nM: x\n\n",
       "zelvano\t1.4\n"},
      {"version as the last line of its record is skipped",
       "Package: quorith\nVersion: 2.1.0\n\nPackage: zelvano\nVersion: 1.4\nM: x\n",
       "zelvano\t1.4\n"},
      {"version without colon-blank on its line is skipped, next record read",
       "Package: quorith\nVersion:2.1.0\nMaintainer: x\n\nPackage: zelvano\nVersion: 1.4\nM: x\n",
       "zelvano\t1.4\n"},
      {"empty file", "", ""},
  };
  settings_.Apps["myapp"]["files"] = {};
  // The cases share one folder, so each also depends on the previous case's lines being dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Collect(c.status), c.app_info);
  }
}

TEST_F(HubInfoTest, WantedRecordWithoutVersionIsLoggedAndSkipped) {
  // The missing version is logged but is no error for the caller: Collect still expects success,
  // and the next record is read.
  std::string app_info =
      Collect("Package: quorith\nStatus: purge\n\nPackage: zelvano\nVersion: 1.4\nM: x\n\n");
  EXPECT_EQ(app_info, "zelvano\t1.4\n");
  EXPECT_EQ(log_.Text(),
            "<backup> Couldn't find app version infomation : quorith\n"
            "<backup> zelvano\t1.4\n\n");
}

TEST_F(HubInfoTest, SnapshotModeWritesSnapshotFolderUnderItsTag) {
  EXPECT_EQ(Collect(Record("zelvano", "1.4"), stage_.Snapshot()), "zelvano\t1.4\n");
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/app.info"), "");
  // ReadFile gives "" here for a file that does not exist, so this check is what tells a missing
  // file from an empty one.
  EXPECT_FALSE(std::filesystem::exists(settings_.TmpBackupPath + "/app.info"));
  EXPECT_TRUE(std::filesystem::exists(settings_.SnapshotFile + "/hub.info"));
  EXPECT_EQ(log_.Text(), "<snapshot> zelvano\t1.4\n\n");
}

TEST_F(HubInfoTest, LeftoverAppInfoIsReplaced) {
  // Longer than the 12 bytes of the new line, so without truncation its tail would remain after
  // them.
  WriteWholeFile(settings_.TmpBackupPath + "/app.info",
                 "stale\t9.9.9.9.9.9.9.9.9.9.9.9\nmore stale lines\n");
  EXPECT_EQ(Collect(Record("zelvano", "1.4")), "zelvano\t1.4\n");
}

TEST_F(HubInfoTest, MissingStatusFile) {
  ASSERT_TRUE(InitHubInfo(stage_.Backup()).ok());
  base::Error err = GetAllAppVersions(stage_.Backup(), env_);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
  EXPECT_EQ(log_.Text(), "<backup> dpkg status file doesn't exist!\n");
}

TEST_F(HubInfoTest, UnreadableStatusFile) {
  ASSERT_TRUE(InitHubInfo(stage_.Snapshot()).ok());
  // Takes the branch for errors other than "not found", which has its own log text.
  env_.paths.dpkg_status = dir_.path();  // A folder: it opens, but reading fails.
  base::Error err = GetAllAppVersions(stage_.Snapshot(), env_);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Is a directory"), std::string::npos) << err.message();
  EXPECT_EQ(log_.Text(), "<snapshot> Could not read dpkg file for application version info\n");
}

TEST_F(HubInfoTest, WithoutInitHubInfoTheOpenFailsAndNothingIsCreated) {
  // With a readable status file in place, the failure can come from opening app.info.
  WriteWholeFile(env_.paths.dpkg_status, Record("zelvano", "1.4"));
  base::Error err = GetAllAppVersions(stage_.Backup(), env_);
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(std::filesystem::exists(settings_.TmpBackupPath + "/app.info"));
  EXPECT_EQ(log_.Text(), "<backup> " + err.message() + "\n");
}

TEST_F(HubInfoTest, InitHubInfoCreatesEmptyFilesAndKeepsExistingOnes) {
  ::umask(022);
  ASSERT_TRUE(InitHubInfo(stage_.Backup()).ok());
  for (const char* name : {"/hub.info", "/app.info"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(settings_.TmpBackupPath + name), "");
    // A umask of 022 clears group and other write bits, which 0600 does not have, so the mode
    // arrives unchanged.
    EXPECT_EQ(ModeOf(settings_.TmpBackupPath + name), 0600);
  }
  WriteWholeFile(settings_.TmpBackupPath + "/hub.info", "keep");
  WriteWholeFile(settings_.TmpBackupPath + "/app.info", "keep too");
  ASSERT_TRUE(InitHubInfo(stage_.Backup()).ok());
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/hub.info"), "keep");
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/app.info"), "keep too");
  // Finding an existing file counts as success, so the second call logs nothing either.
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(HubInfoTest, InitHubInfoStopsAtTheFirstFailure) {
  // The folder is never created, so making hub.info, the first of the two files, already fails.
  settings_.SnapshotFile = dir_ / "missing";
  base::Error err = InitHubInfo(stage_.Snapshot());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("/missing/hub.info"), std::string::npos) << err.message();
  // One line: app.info was not attempted.
  EXPECT_EQ(log_.Text(), "<snapshot> " + err.message() + "\n");
}

// The machine's own package database, cross-checked with dpkg-query.
TEST_F(HubInfoTest, ReadsThisMachinesDpkgStatus) {
  env_.paths.dpkg_status = "/var/lib/dpkg/status";
  const std::vector<std::string> packages = {"bash", "coreutils", "dpkg"};
  // The single quotes keep the shell from expanding ${Package}, and the doubled backslashes leave
  // \t and \n for dpkg-query to interpret. The output then has the same form as app.info.
  std::string query = "dpkg-query -W -f='${Package}\\t${Version}\\n'";
  for (const std::string& p : packages) {
    settings_.Apps[p]["files"] = {};
    query += " " + p;
  }
  testing_support::ShellRun dpkg = testing_support::Shell(query);
  // dpkg-query fails when a named package is unknown, so this stops the test before a comparison
  // with partial output.
  ASSERT_EQ(dpkg.status, 0);
  const std::string& expected = dpkg.output;
  ASSERT_TRUE(InitHubInfo(stage_.Backup()).ok());
  ASSERT_TRUE(GetAllAppVersions(stage_.Backup(), env_).ok());
  std::string got = ReadFile(settings_.TmpBackupPath + "/app.info");

  // Sorted because app.info follows the status file, whose order need not be that of the query.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(lines(got), lines(expected));
  // Equal lists could both be empty; the count rules that out.
  EXPECT_EQ(lines(got).size(), packages.size());
}

}  // namespace
}  // namespace backup
