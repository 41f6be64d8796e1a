/*
 * Checks the routing with two recording fakes, then the time limits with real child processes. The
 * table sets true root side calls beside near misses, in argument and shell form, and wants the
 * expected fake to hold exactly the given call and the other none.
 */
#include "base/root_side_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_command_runner.h"

namespace base {
namespace {

using testing_support::FakeCommandRunner;

constexpr char kRootSide[] = "/usr/libexec/stowline/stowline-root";

TEST(RootSideRunner, OnlyTheRootSidesCallsGetItsLimit) {
  // In a shell row line_or_program is the whole line and args stay empty; otherwise it is the
  // program alone. root_side tells which fake must receive the call.
  struct {
    const char* name;
    bool shell;
    std::string line_or_program;
    std::vector<std::string> args;
    bool root_side;
  } cases[] = {
      {"a verb, no shell", false, "sudo", {"-n", kRootSide, "put-back", "/a", "app", "/f"}, true},
      {"a verb, shell line", true, std::string("sudo -n ") + kRootSide + " service stop dunmire",
       {}, true},
      {"sudo of another program", false, "sudo", {"-n", "/usr/bin/svc", "-d", "/x"}, false},
      {"a longer name", false, "sudo", {"-n", std::string(kRootSide) + "2", "set-owner"}, false},
      {"a longer name, shell line", true,
       std::string("sudo -n ") + kRootSide + "2 service stop dunmire", {}, false},
      {"sudo without -n", false, "sudo", {kRootSide, "service", "stop", "dunmire"}, false},
      {"the root side's path alone", false, kRootSide, {"service", "stop", "dunmire"}, false},
      {"another command", true, "ls -l /var/lib | cut -d ' ' -f 3,4", {}, false},
      {"the restore script", false, "/usr/share/zelvano/stowline/restore.sh", {"a", "b", "c"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each row, so that calls of earlier rows do not count.
    FakeCommandRunner others, root_side;
    RootSideRunner runner(others, root_side, kRootSide);
    if (c.shell) {
      (void)runner.RunShell(c.line_or_program);
    } else {
      (void)runner.Run(c.line_or_program, c.args);
    }
    FakeCommandRunner& chosen = c.root_side ? root_side : others;
    FakeCommandRunner& other = c.root_side ? others : root_side;
    // An ASSERT, because the checks below read calls()[0], which an empty list does not have.
    ASSERT_EQ(chosen.calls().size(), 1u);
    EXPECT_EQ(chosen.calls()[0].shell, c.shell);
    EXPECT_EQ(c.shell ? chosen.calls()[0].line : chosen.calls()[0].program, c.line_or_program);
    EXPECT_EQ(chosen.calls()[0].args, c.args);
    EXPECT_TRUE(other.calls().empty());
  }
}

// The run's runner carries the configured limit itself: nothing set on the
// process, so two runners with two limits keep to their own.
TEST(NewRealRunner, EachRunnerKeepsItsOwnLimit) {
  std::unique_ptr<CommandRunner> short_one =
      NewRealRunner(kRootSide, std::chrono::milliseconds(200));
  std::unique_ptr<CommandRunner> long_one = NewRealRunner(kRootSide, std::chrono::seconds(30));
  // Not a root side call, so the 200 ms apply without kRootSideGrace; sent the other way, the
  // limit would be 15.2 s.
  CommandResult r = short_one->Run("sleep", {"1000"});
  EXPECT_EQ(r.error.message(), "command \"sleep 1000\" did not end within 0.2 s");
  // Half a second is past the first runner's 0.2 s and well within this one's 30 s, so a shared
  // limit would show here.
  CommandResult fine = long_one->RunShell("sleep 0.5; echo done");
  EXPECT_TRUE(fine.error.ok()) << fine.error.message();
  EXPECT_EQ(fine.output, "done\n");
}

}  // namespace
}  // namespace base
