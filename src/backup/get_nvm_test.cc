/*
 * Runs GetNVMBackup against a fake command runner and a fake clock, so no hub command is executed
 * and no pause is waited out. The fixture makes a backup and a snapshot folder with begun
 * manifests and points env_ at the fakes. A test sets replies by command prefix, calls the backup
 * and compares the exact command lines, the pauses, the manifest and the log; a command without a
 * set reply counts as succeeded. Table tests take a new runner and clock per case, because both
 * keep collecting.
 */
#include "backup/get_nvm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "stage/manifest.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"
#include "testing/stage_folders.h"

namespace backup {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_support::FakeCommandRunner;
using Reply = base::CommandResult;

constexpr char kDevice[] = "/dev/test/zwave0";
// The two answers differ only in the type digit. GetNVMBackup compares the type with "5", so only
// the first leads to the flash tool.
constexpr char kChip5[] = "Using /dev/test/zwave0\nChip type: 5, chip version: 0\n";
constexpr char kChip7[] = "Using /dev/test/zwave0\nChip type: 7, chip version: 0\n";
// md5("abc")
constexpr char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";

class NvmTest : public ::testing::Test {
 protected:
  // The folders must exist before BeginManifest writes into them. Both manifests are begun here
  // because GetNVMBackup only appends its line.
  NvmTest() {
    settings_.ChecksumFile = dir_.path();
    settings_.TmpBackupPath = dir_ / "backup";
    settings_.SnapshotFile = dir_ / "snapshot";
    ::mkdir(settings_.TmpBackupPath.c_str(), 0775);
    ::mkdir(settings_.SnapshotFile.c_str(), 0775);
    EXPECT_TRUE(stage_.Backup().BeginManifest().ok());
    EXPECT_TRUE(stage_.Snapshot().BeginManifest().ok());
    env_.clock = &clock_;
    env_.runner = &runner_;
    env_.paths.zwave_device = kDevice;
  }

  std::string Folder(bool in_snapshot) { return stage_.Either(in_snapshot).path(); }
  std::string Manifest(bool in_snapshot) {
    return testing_support::ReadFile(stage_.Either(in_snapshot).ManifestPath());
  }
  // The fake clock reports pauses in nanoseconds, so whole seconds are converted first: 5 becomes
  // 5000000000 ns.
  std::vector<nanoseconds> Sleeps(std::initializer_list<int> secs) const {
    std::vector<nanoseconds> out;
    for (int s : secs) out.push_back(seconds(s));
    return out;
  }

  testing_support::ScratchDir dir_;
  testing_support::LogCapture log_;
  testing_support::FakeClock clock_;
  FakeCommandRunner runner_;
  config::Settings settings_;
  // Has to stay declared below settings_, from which it is built: members are initialised in the
  // order of declaration.
  testing_support::StageFolders stage_{settings_};
  base::Env env_;
};

// The pair goes down as dunmire, then zipgateway, and comes up the other way round.
const std::string kStopDunmire = "sudo -n /usr/libexec/stowline/stowline-root service stop dunmire";
const std::string kStopGateway =
    "sudo -n /usr/libexec/stowline/stowline-root service stop zipgateway";
const std::string kStartGateway =
    "sudo -n /usr/libexec/stowline/stowline-root service start zipgateway";
const std::string kStartDunmire =
    "sudo -n /usr/libexec/stowline/stowline-root service start dunmire";
const std::string kQuery = std::string("zw_programmer -s ") + kDevice + " -t";

TEST_F(NvmTest, BackupRoutesByChipType) {
  struct Case {
    const char* name;
    bool snapshot;
    Reply query;
    bool flash;
  };
  // The printed text decides, not the exit status: a query that exits with 1 but printed type 5
  // still leads to the flash tool, while one without output skips it.
  const Case cases[] = {
      {"type 7: gateway script only", false, FakeCommandRunner::Exit(0, kChip7), false},
      {"type 5: flash tool too", false, FakeCommandRunner::Exit(0, kChip5), true},
      {"type 5 in snapshot mode", true, FakeCommandRunner::Exit(0, kChip5), true},
      {"failed query that printed type 5", false, FakeCommandRunner::Exit(1, kChip5), true},
      {"query without output", true, FakeCommandRunner::Exit(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    testing_support::FakeClock clock;
    env_.runner = &runner;
    env_.clock = &clock;
    runner.OnPrefix("zw_programmer", c.query);
    const std::string folder = Folder(c.snapshot);
    // The fake runner writes no files, so the test puts down the nvm2.zip that nvm-save would
    // deliver; without it the manifest step would fail.
    testing_support::WriteWholeFile(folder + "/nvm2.zip", "abc");
    // Cases share the two folders, so the manifest grows from case to case and only the line added
    // by this call is compared.
    const std::string before = Manifest(c.snapshot);

    base::Error err = GetNVMBackup(stage_.Either(c.snapshot), env_);
    ASSERT_TRUE(err.ok()) << err.message();

    std::vector<std::string> expected = {
        "sudo -n /usr/libexec/stowline/stowline-root nvm-save " + folder, kStopDunmire,
        kStopGateway, kQuery};
    if (c.flash) {
      expected.push_back("zv-zw-flash --backup-nvm " + folder + "/nvm.bin -- " + kDevice);
    }
    expected.push_back(kStartGateway);
    expected.push_back(kStartDunmire);
    EXPECT_EQ(runner.texts(), expected);
    // The root side's nvm-save and the service lines run without a shell; the
    // chip query and the flash tool are the hub's own lines.
    for (const auto& call : runner.calls()) {
      const bool argv = call.Text().find(" nvm-save ") != std::string::npos ||
                        call.Text().find(" service ") != std::string::npos;
      EXPECT_EQ(call.shell, !argv) << call.Text();
    }
    // The 15 is GetNVMBackup's own settling time; the 5 belongs to stopping the services and the
    // 10 to starting them, 30 seconds in all.
    EXPECT_EQ(clock.sleeps(), Sleeps({5, 15, 10}));
    // Only nvm2.zip is entered, under its own full path.
    EXPECT_EQ(Manifest(c.snapshot), before + "nvm\t" + folder + "/nvm2.zip\t" + kAbcMd5 + "\n");
  }
  EXPECT_EQ(Manifest(false).find("nvm.bin"), std::string::npos);
}

// nvm-save runs before anything is stopped, so its failure ends the step after one command, with
// nothing to restart and no pause.
TEST_F(NvmTest, GatewayBackupFailureLeavesServicesAlone) {
  runner_.OnPrefix("sudo -n /usr/libexec/stowline/stowline-root nvm-save",
                   FakeCommandRunner::Exit(2));
  base::Error err = GetNVMBackup(stage_.Snapshot(), env_);
  EXPECT_EQ(err.message(), "exit status 2");
  EXPECT_EQ(runner_.texts().size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_NE(log_.Text().find("<snapshot2> NVM2 snapshot2 command could not be executed\n"
                             "<snapshot2> exit status 2\n"),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(Manifest(true), "");
}

// dunmire is stopped first. When that fails, the error goes straight back: zipgateway gets no stop
// command and no start command follows.
TEST_F(NvmTest, StopFailureReturnsAtOnce) {
  runner_.OnPrefix(kStopDunmire, FakeCommandRunner::Exit(1));
  base::Error err = GetNVMBackup(stage_.Backup(), env_);
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(runner_.texts(),
            (std::vector<std::string>{
                "sudo -n /usr/libexec/stowline/stowline-root nvm-save " + settings_.TmpBackupPath,
                kStopDunmire}));
  EXPECT_TRUE(clock_.sleeps().empty());
}

// A failure after the services were stopped starts them again, so the Z-Wave
// network is not left down; the step's own error is returned.
TEST_F(NvmTest, FailuresAfterStopRestartTheServices) {
  struct Case {
    const char* name;
    bool flash_fails;
    bool nvm2_written;
    bool restart_fails;
    const char* error_part;
    const char* log_part;
  };
  // In the second case nvm2.zip is missing, so the flash tool succeeds and the checksum step
  // fails. In the third the restart ends with status 4, yet the caller still gets the flash tool's
  // status 3.
  const Case cases[] = {
      {"flash tool fails", true, true, false, "exit status 3",
       "<backup> NVM backup command could not be executed\n<backup> exit status 3\n"},
      {"manifest entry fails", false, false, false, "nvm2.zip", "<backup> "},
      {"flash tool fails and the restart too", true, true, true, "exit status 3",
       "<backup> NVM backup command could not be executed\n<backup> exit status 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    testing_support::FakeClock clock;
    env_.runner = &runner;
    env_.clock = &clock;
    runner.OnPrefix("zw_programmer", FakeCommandRunner::Exit(0, kChip5));
    if (c.flash_fails) runner.OnPrefix("zv-zw-flash", FakeCommandRunner::Exit(3));
    if (c.restart_fails) runner.OnPrefix(kStartGateway, FakeCommandRunner::Exit(4));
    ::unlink((settings_.TmpBackupPath + "/nvm2.zip").c_str());
    // A file left by the case before has to be gone by now, or the manifest case would find one to
    // sum up and succeed.
    if (c.nvm2_written) testing_support::WriteWholeFile(settings_.TmpBackupPath + "/nvm2.zip", "x");
    const std::string manifest_before = Manifest(false);

    base::Error err = GetNVMBackup(stage_.Backup(), env_);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    EXPECT_NE(log_.Text().find(c.log_part), std::string::npos) << log_.Text();

    std::vector<std::string> texts = runner.texts();
    // Six is the least: nvm-save, two stops, the query, the flash tool and one start. Ending the
    // test on fewer keeps the indexes below within the list.
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts[3], kQuery);
    EXPECT_EQ(texts[4],
              "zv-zw-flash --backup-nvm " + settings_.TmpBackupPath + "/nvm.bin -- " + kDevice);
    if (c.restart_fails) {
      // zipgateway refused to start: dunmire is not started and there is no pause.
      EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()),
                (std::vector<std::string>{kStartGateway}));
      EXPECT_EQ(clock.sleeps(), Sleeps({5, 15}));
    } else {
      EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()),
                (std::vector<std::string>{kStartGateway, kStartDunmire}));
      EXPECT_EQ(clock.sleeps(), Sleeps({5, 15, 10}));
    }
    // No line is added even where nvm2.zip exists, because the flash tool fails before the
    // checksum step is reached.
    EXPECT_EQ(Manifest(false), manifest_before);
  }
}

// The start command exits with 0 here; the text it printed makes it a failure. Starting is the
// last step, so the manifest line is already written and stays, although the caller gets an error.
TEST_F(NvmTest, StartFailureIsReturned) {
  runner_.OnPrefix(kStartDunmire, FakeCommandRunner::Exit(0, "svc: failed to start\n"));
  testing_support::WriteWholeFile(settings_.TmpBackupPath + "/nvm2.zip", "abc");
  base::Error err = GetNVMBackup(stage_.Backup(), env_);
  EXPECT_EQ(err.message(), "Service dunmire couldn't be started!");
  EXPECT_EQ(runner_.texts().back(), kStartDunmire);
  EXPECT_EQ(Manifest(false), "nvm\t" + settings_.TmpBackupPath + "/nvm2.zip\t" + kAbcMd5 + "\n");
}

}  // namespace
}  // namespace backup
