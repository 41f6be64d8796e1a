/*
 * Runs real child processes through the command runner and checks the output and error text that
 * come back. The first tests share the process-wide runner with its default limits; the last
 * builds its own with limits short enough to expire. There each shell writes a process id to a
 * scratch file, PidsIn reads it back after the call, and Ended looks it up under /proc to prove
 * that nothing outlived the time-out.
 */
#include "base/command_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "testing/emulator.h"
#include "testing/scratch_dir.h"

namespace base {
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
  // Far more than a pipe holds, so the writer blocks unless the runner reads while the child is
  // still running; waiting for its end first would run into the limit.
  CommandResult r = RealCommandRunner().RunShell("head -c 5000000 /dev/zero | tr '\\0' 'x'");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, std::string(5000000, 'x'));
}

TEST(RealCommandRunner, DirectFormPassesArgumentsUnchanged) {
  // printf reuses its format for each further argument, so five arguments give five lines, the
  // empty one a bare "|". A shell in between would expand "$(echo no)" and "*" and strip the
  // quotes.
  std::vector<std::string> args = {"%s|\n", "a b", "$(echo no)", "'quoted'", "", "*"};
  CommandResult r = RealCommandRunner().Run("printf", args);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "a b|\n$(echo no)|\n'quoted'|\n|\n*|\n");
}

TEST(RealCommandRunner, ProgramNotFound) {
  if (testing_support::kUnderEmulator) GTEST_SKIP() << testing_support::kNoSpawnErrorUnderEmulator;
  CommandResult r = RealCommandRunner().Run("stowline-no-such-program", {"x"});
  // The spawn itself fails here, so the text is the program's name with the errno message, not a
  // shell's exit status 127.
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
  // The old SIGPIPE handling is back in place before this line, because a failed ASSERT leaves the
  // test at once and the setting is process-wide.
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, "y\n141\n");  // 128 + SIGPIPE.
}

// Whether `pid` has ended: no such process, or a zombie that only waits for
// its reaper (a test's orphans go to the machine's init).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter follows the parenthesised command name, which may itself hold spaces or
  // parentheses, hence the search from the end: in "12 (a) b) Z 1" the last ")" is followed by a
  // space and then Z.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::vector<pid_t> PidsIn(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Small limits: each case runs out its limit and its grace, well under a
// second, and is judged by what happened, not by how long it took.
TEST(PosixCommandRunner, CommandsThatOutliveTheirLimitAreEndedWithTheirGroup) {
  testing_support::ScratchDir dir;
  const std::string pids = dir.File("pids");
  const CommandLimits limits{.run = std::chrono::milliseconds(300),
                             .grace = std::chrono::milliseconds(300)};
  std::unique_ptr<CommandRunner> runner = NewPosixCommandRunner(limits);
  // The second case has a shell that exits at once while its background sleep holds the pipe open,
  // so only signalling the group ends the read. The third ignores SIGTERM and needs the SIGKILL
  // after the grace.
  struct Case {
    const char* name;
    std::string line;
    std::string output;
  } cases[] = {
      {"sleeps forever", "echo $$ > " + pids + "; echo partial; sleep 1000 & wait", "partial\n"},
      {"a child keeps the output open after the shell ended",
       "sleep 1000 & echo $! > " + pids + "; echo gone", "gone\n"},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > " + pids + "; while :; do sleep 0.05; done",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a shell that never wrote its id could pass on the one left by the case before.
    std::remove(pids.c_str());
    CommandResult r = runner->RunShell(c.line);
    EXPECT_EQ(r.error.message(), "command \"" + c.line + "\" did not end within 0.3 s");
    EXPECT_EQ(r.output, c.output);
    const std::vector<pid_t> started = PidsIn(pids);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(Ended(started[0])) << "process " << started[0] << " still runs";
  }

  CommandResult direct = runner->Run("sleep", {"1000"});
  EXPECT_EQ(direct.error.message(), "command \"sleep 1000\" did not end within 0.3 s");
  CommandResult quick = runner->RunShell("echo in time");
  EXPECT_TRUE(quick.error.ok()) << quick.error.message();
  EXPECT_EQ(quick.output, "in time\n");
}

}  // namespace
}  // namespace base
