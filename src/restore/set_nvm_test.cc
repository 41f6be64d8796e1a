/*
 * Checks that SetNVMBackup asks for the chip type first, then runs the write-back that fits the
 * answer on the right folder, and hands back that tool's error. One table drives it: each case
 * queues the reply to the query and the reply to the tool, then compares both command texts, the
 * returned error and the log.
 */
#include "restore/set_nvm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"

namespace restore {
namespace {

using testing_support::FakeCommandRunner;
using Reply = base::CommandResult;

constexpr char kDevice[] = "/dev/test/zwave0";
constexpr char kChip5[] = "Using /dev/test/zwave0\nChip type: 5, chip version: 0\n";
constexpr char kChip7[] = "Using /dev/test/zwave0\nChip type: 7, chip version: 0\n";
// The first command expected in each case, whichever write-back follows.
const std::string kQuery = std::string("zw_programmer -s ") + kDevice + " -t";

TEST(SetNVMBackup, RoutesByChipType) {
  config::Settings settings;
  settings.TmpBackupPath = "/st/backup";
  settings.SnapshotFile = "/st/snapshot";
  base::Env env;
  env.paths.zwave_device = kDevice;
  struct Case {
    const char* name;
    bool snapshot;
    Reply query;
    Reply tool;
    bool flash;
    const char* log;
  };
  // Only the answer "5" leads to the flash tool. Types 7 and 4, and a query that exits 1 with no
  // output, take the nvm2 route, so a failed query does not stop the restore.
  const Case cases[] = {
      {"type 5 from the backup",
       false,
       FakeCommandRunner::Exit(0, kChip5),
       {},
       true,
       "<restore> NVM restore process initiated\n"},
      {"type 5 from the snapshot",
       true,
       FakeCommandRunner::Exit(0, kChip5),
       {},
       true,
       "<restore> NVM restore process initiated\n"},
      {"type 7 from the snapshot",
       true,
       FakeCommandRunner::Exit(0, kChip7),
       {},
       false,
       "<restore> NVM2 restore process initiated\n"},
      {"no output",
       false,
       FakeCommandRunner::Exit(1),
       {},
       false,
       "<restore> NVM2 restore process initiated\n"},
      {"flash restore fails", false, FakeCommandRunner::Exit(0, kChip5), FakeCommandRunner::Exit(5),
       true, "<restore> NVM restore command could not be executed\n<restore> exit status 5\n"},
      {"gateway restore fails", true, FakeCommandRunner::Exit(0, "Chip type: 4, x\n"),
       FakeCommandRunner::Exit(6), false,
       "<restore> NVM2 restore command could not be executed\n<restore> exit status 6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    FakeCommandRunner runner;
    testing_support::FakeClock clock;
    // env is shared by the cases, so it is pointed at this pass's runner and clock before the
    // call.
    env.runner = &runner;
    env.clock = &clock;
    // Replies are used up in the order pushed: the query runs first, the write-back second.
    runner.Push(c.query);
    runner.Push(c.tool);
    const std::string folder = c.snapshot ? settings.SnapshotFile : settings.TmpBackupPath;

    stage::StageFolder stage = c.snapshot ? stage::StageFolder::Snapshot(settings)
                                            : stage::StageFolder::Backup(settings);
    base::Error err = SetNVMBackup(stage, env);
    EXPECT_EQ(err, c.tool.error);
    EXPECT_EQ(runner.texts(),
              (std::vector<std::string>{
                  kQuery,
                  c.flash ? "zv-zw-flash --restore-nvm " + folder + "/nvm.bin -- " + kDevice
                          : "sudo -n /usr/libexec/stowline/stowline-root nvm-recover " + folder}));
    // Neither a failed query nor a failed tool may lead to a wait.
    EXPECT_TRUE(clock.sleeps().empty());
    std::string text = log.Text();
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    // The closing line must be there exactly when the call succeeded, so a failed tool must not
    // log it.
    EXPECT_EQ(text.find("<restore> NVM restore done\n") != std::string::npos, err.ok()) << text;
  }
}

}  // namespace
}  // namespace restore
