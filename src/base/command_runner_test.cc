#include "base/command_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "testing/emulator.h"

namespace util {
namespace {

// These run real children through bash and PATH lookups.
TEST(RealCommandRunner, ShellLines) {
  struct Case {
    const char* name;
    std::string line;
    std::string output;
    std::string error;  // Empty: success.
  } cases[] = {
      {"stdout captured", "echo hello; printf 'no newline'", "hello\nno newline", ""},
      {"stderr not captured", "echo out; echo err >&2", "out\n", ""},
      {"stdin is empty", "cat; echo done", "done\n", ""},
      {"exit status", "echo partial; exit 3", "partial\n", "exit status 3"},
      {"killed by a signal", "echo before; kill -KILL $$", "before\n", "signal: Killed"},
      {"failure words alone are no error", "echo 'Failed: permission denied'",
       "Failed: permission denied\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RealCommandRunner().RunShell(c.line);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error.ok(), c.error.empty());
    EXPECT_EQ(r.error.message(), c.error);
  }
}

TEST(RealCommandRunner, LargeOutputIsCapturedWhole) {
  CommandResult r = RealCommandRunner().RunShell("head -c 5000000 /dev/zero | tr '\\0' 'x'");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, std::string(5000000, 'x'));
}

TEST(RealCommandRunner, DirectFormPassesArgumentsUnchanged) {
  std::vector<std::string> args = {"%s|\n", "a b", "$(echo no)", "'quoted'", "", "*"};
  CommandResult r = RealCommandRunner().Run("printf", args);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "a b|\n$(echo no)|\n'quoted'|\n|\n*|\n");
}

TEST(RealCommandRunner, ProgramNotFound) {
  if (testing_support::kUnderEmulator) GTEST_SKIP() << testing_support::kNoSpawnErrorUnderEmulator;
  CommandResult r = RealCommandRunner().Run("stowline-no-such-program", {"x"});
  EXPECT_EQ(r.error.message(), "stowline-no-such-program: No such file or directory");
  EXPECT_EQ(r.output, "");
}

TEST(RealCommandRunner, ChildrenGetDefaultSigpipe) {
  // The network libraries ignore SIGPIPE in this process; a child must not
  // inherit that, or a pipeline's writer would spin on write errors.
  struct sigaction old_action {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  CommandResult r = RealCommandRunner().RunShell("yes | head -n 1; echo ${PIPESTATUS[0]}");
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "y\n141\n");  // 128 + SIGPIPE.
}

}  // namespace
}  // namespace util
