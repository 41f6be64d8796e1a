/*
 * Checks the service operations and ExecuteCommand by what they send to a command runner, what
 * they log and where they pause. Most tests hand a base::Env a fake runner with scripted replies,
 * call one operation, then compare the returned error with the recorded command lines; two use the
 * real runner to see true process results. The Z-Wave pair tests add a clock that shares the fake
 * runner, which ties each pause to a position in the command sequence. The last test pins the
 * reply order of the fake that the others rely on.
 */
#include "hub/service_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "testing/emulator.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"

namespace hub {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeCommandRunner;
using testing_support::LogCapture;

// Records each pause together with the number of commands run before it, so
// tests see where a pause falls between the commands.
class OrderClock final : public base::Clock {
 public:
  // The runner is borrowed, not owned: it must be declared before the clock and outlive it,
  // because each pause reads its call list.
  explicit OrderClock(const FakeCommandRunner* runner) : runner_(runner) {}
  std::chrono::system_clock::time_point Now() override { return {}; }
  // Returns at once, so the 5 s and 10 s pauses cost the tests no time. StartZipGateway pauses
  // through SleepFully, and its test expects that pause in this list as well.
  void SleepFor(std::chrono::nanoseconds d) override {
    pauses.push_back({runner_->calls().size(), d});
  }
  struct Pause {
    // Commands already run when the pause began: 2 means after both stops, 1 means between the two
    // starts.
    size_t after_calls;
    std::chrono::nanoseconds length;
    bool operator==(const Pause&) const = default;
  };
  std::vector<Pause> pauses;

 private:
  const FakeCommandRunner* runner_;
};

// The match on "systemd" is exact, so a capital letter, a trailing blank or an empty init all fall
// to the sudo form. The ".service" suffix belongs to the systemctl form alone.
TEST(GetCommand, ByInitSystem) {
  struct Case {
    bool start;
    const char* init;
    const char* line;
  } cases[] = {
      {true, "systemd", "/bin/systemctl start app.service"},
      {false, "systemd", "/bin/systemctl stop app.service"},
      {true, "daemontools", "sudo -n /usr/libexec/stowline/stowline-root service start app"},
      {false, "daemontools", "sudo -n /usr/libexec/stowline/stowline-root service stop app"},
      {false, "Systemd", "sudo -n /usr/libexec/stowline/stowline-root service stop app"},
      {true, "systemd ", "sudo -n /usr/libexec/stowline/stowline-root service start app"},
      {true, "", "sudo -n /usr/libexec/stowline/stowline-root service start app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.init) + (c.start ? " start" : " stop"));
    LogCapture log;
    EXPECT_EQ(getCommand(c.start, "app", c.init, "/usr/libexec/stowline/stowline-root"), c.line);
    // Exactly one line: serviceCommand logs the command, and getCommand must not log it a second
    // time.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("<util> ") + c.line});
  }
}

// Failure words are matched as case-sensitive substrings. "no errors seen" therefore fails because
// it contains "error", while "Error" and "ERROR FAILED" pass. The exit status is judged before the
// output, so status 2 with "failed" reports the status, not the service message.
TEST(ServiceControl, FailureWords) {
  struct Case {
    const char* name;
    base::CommandResult reply;
    // "couldn't" is a marker that the loop below replaces with the full start or stop message;
    // other values are compared as they stand.
    std::string error;  // Empty: success.
  } cases[] = {
      {"quiet success", FakeCommandRunner::Exit(0), ""},
      {"Failed with status 0", FakeCommandRunner::Exit(0, "Failed to act\n"), "couldn't"},
      {"failed", FakeCommandRunner::Exit(0, "unit failed\n"), "couldn't"},
      {"error inside a longer word", FakeCommandRunner::Exit(0, "no errors seen\n"), "couldn't"},
      {"errored", FakeCommandRunner::Exit(0, "it errored\n"), "couldn't"},
      {"capital Error", FakeCommandRunner::Exit(0, "Error\n"), ""},
      {"all capitals", FakeCommandRunner::Exit(0, "ERROR FAILED\n"), ""},
      {"status 1, no output", FakeCommandRunner::Exit(1), "exit status 1"},
      {"status 2 with a failure word", FakeCommandRunner::Exit(2, "failed\n"), "exit status 2"},
  };
  for (const Case& c : cases) {
    for (bool start : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (start ? " start" : " stop"));
      LogCapture log;
      FakeCommandRunner runner;
      runner.Push(c.reply);
      base::Env env;
      env.runner = &runner;
      base::Error e = start ? StartService("lights", "systemd", env) : StopService("lights", "systemd", env);
      std::string want = c.error;
      if (want == "couldn't") {
        want = start ? "Service lights couldn't be started!" : "Service lights couldn't be stopped!";
      }
      EXPECT_EQ(e.message(), want);
      EXPECT_EQ(e.ok(), want.empty());
      // One command even when a start fails: ControlService repeats a start only if a stop signal
      // has come in, and none is raised here.
      EXPECT_EQ(runner.texts(), std::vector<std::string>{start ? "/bin/systemctl start lights.service"
                                                               : "/bin/systemctl stop lights.service"});
      std::vector<std::string> lines = log.Lines();
      // The command's output is not logged on this path, unlike with ExecuteCommand, so a success
      // leaves just the command line.
      ASSERT_EQ(lines.size(), want.empty() ? 1u : 2u);  // The command line, then the error.
      if (!want.empty()) {
        EXPECT_EQ(lines[1], "<util> " + want);
      }
    }
  }
}

// A failure word with status 0 leaves the error empty but logs the output twice, first at debug
// and then at error level. With status 4 the second entry is the process error instead, since the
// word check runs only when there is no error.
TEST(ExecuteCommand, RealBashAndLogLines) {
  struct Case {
    const char* name;
    std::string line;
    std::string output;
    std::string error;
    std::vector<std::string> log;
  } cases[] = {
      {"success", "echo fine", "fine\n", "", {"<util> echo fine", "<util> fine\n"}},
      {"failure word with status 0", "echo permission denied", "permission denied\n", "",
       {"<util> echo permission denied", "<util> permission denied\n",
        "<util> permission denied\n"}},
      {"status 4", "echo half; exit 4", "half\n", "exit status 4",
       {"<util> echo half; exit 4", "<util> half\n", "<util> exit status 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    base::Env env;
    env.runner = &base::RealCommandRunner();  // Real bash on purpose.
    base::CommandResult r = ExecuteCommand(c.line, env);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error.message(), c.error);
    // A logged value may span lines; compare the raw log text.
    std::string want;
    for (const std::string& l : c.log) want += l + "\n";
    std::string got;
    for (const std::string& l : log.Lines()) got += l + "\n";
    EXPECT_EQ(got, want);
  }
}

TEST(ExecuteCommand, DirectFormNeedsNoShell) {
  LogCapture log;
  FakeCommandRunner runner;
  runner.OnPrefix("/usr/share/x/restore.sh", FakeCommandRunner::Exit(0, "ok\n"));
  base::Env env;
  env.runner = &runner;
  // A shell would split the second argument at its blank and expand $(x); the test expects it to
  // arrive as one unchanged argument.
  base::CommandResult r = ExecuteCommand("/usr/share/x/restore.sh", {"app", "/a path/$(x)"}, env);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.output, "ok\n");
  std::vector<FakeCommandRunner::Call> calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].shell);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"app", "/a path/$(x)"}));
  // The logged line joins the arguments with blanks and no quoting, so it is for reading and
  // cannot be split back into the arguments.
  EXPECT_TRUE(log.Has("<util> /usr/share/x/restore.sh app /a path/$(x)"));
}

TEST(ExecuteCommand, MissingProgramIsNamed) {
  if (testing_support::kUnderEmulator) GTEST_SKIP() << testing_support::kNoSpawnErrorUnderEmulator;
  base::Env real;
  real.runner = &base::RealCommandRunner();  // A real spawn of a missing program.
  base::CommandResult r = ExecuteCommand("stowline-no-such-program", {}, real);
  EXPECT_EQ(r.error.message(), "stowline-no-such-program: No such file or directory");
  EXPECT_EQ(r.output, "");
}

// The 5 s pause comes after both stops, hence {2, 5s}. Either failure returns before it, so those
// rows expect no pause.
TEST(ZipGateway, StopOrderAndPause) {
  // The path is the value env.paths.root_side has by default, as the test never sets it; a changed
  // default must be changed here too.
  const std::string kDunmire = "sudo -n /usr/libexec/stowline/stowline-root service stop dunmire";
  const std::string kZipgw = "sudo -n /usr/libexec/stowline/stowline-root service stop zipgateway";
  struct Case {
    const char* name;
    const char* failing;  // Prefix of the command that exits 1, or nullptr.
    std::vector<std::string> calls;
    std::vector<OrderClock::Pause> pauses;
  } cases[] = {
      {"both stop", nullptr, {kDunmire, kZipgw}, {{2, 5s}}},
      {"dunmire fails",
       "sudo -n /usr/libexec/stowline/stowline-root service stop dunmire",
       {kDunmire},
       {}},
      // dunmire is started again: zipgateway still runs and needs its adapter.
      {"zipgateway fails",
       "sudo -n /usr/libexec/stowline/stowline-root service stop zipgateway",
       {kDunmire, kZipgw, "sudo -n /usr/libexec/stowline/stowline-root service start dunmire"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeCommandRunner runner;
    // The prefix includes the verb, so failing "stop dunmire" or "stop zipgateway" does not touch
    // the later "start dunmire", which gets the fake's default success.
    if (c.failing != nullptr) runner.OnPrefix(c.failing, FakeCommandRunner::Exit(1));
    OrderClock clock(&runner);
    base::Env env;
    env.runner = &runner;
    env.clock = &clock;
    base::Error e = StopZipGateway(env);
    EXPECT_EQ(e.message(), c.failing ? "exit status 1" : "");
    EXPECT_EQ(runner.texts(), c.calls);
    EXPECT_EQ(clock.pauses, c.pauses);
    if (c.failing != nullptr) {
      // Once from StopService, once from the Z-Wave operation.
      std::vector<std::string> lines = log.Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "<util> exit status 1"), 2);
      // When zipgateway fails, the restart of dunmire logs its command line between the two
      // errors. The stop error must still come last, and it is also the one returned, not the
      // restart's result.
      EXPECT_EQ(lines.back(), "<util> exit status 1");
    }
  }
}

// The pause falls between the starts, hence {1, 10s}. If dunmire then fails, zipgateway is left
// running: no stop command follows, and the pause has already happened.
TEST(ZipGateway, StartOrderAndPause) {
  const std::string kZipgw = "sudo -n /usr/libexec/stowline/stowline-root service start zipgateway";
  const std::string kDunmire = "sudo -n /usr/libexec/stowline/stowline-root service start dunmire";
  struct Case {
    const char* name;
    const char* failing;
    std::vector<std::string> calls;
    std::vector<OrderClock::Pause> pauses;
    std::string error;
  } cases[] = {
      {"both start", nullptr, {kZipgw, kDunmire}, {{1, 10s}}, ""},
      {"zipgateway fails",
       "sudo -n /usr/libexec/stowline/stowline-root service start zipgateway",
       {kZipgw},
       {},
       "Service zipgateway couldn't be started!"},
      {"dunmire fails",
       "sudo -n /usr/libexec/stowline/stowline-root service start dunmire",
       {kZipgw, kDunmire},
       {{1, 10s}},
       "Service dunmire couldn't be started!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner runner;
    // Status 0 with a failure word, so the error is the message naming the service, which shows
    // which of the two starts failed.
    if (c.failing != nullptr) runner.OnPrefix(c.failing, FakeCommandRunner::Exit(0, "failed\n"));
    OrderClock clock(&runner);
    base::Env env;
    env.runner = &runner;
    env.clock = &clock;
    base::Error e = StartZipGateway(env);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(runner.texts(), c.calls);
    EXPECT_EQ(clock.pauses, c.pauses);
  }
}

// A pushed reply is used up first, even where a prefix rule matches: "sudo x" gets "queued". With
// the queue empty, "sudo y" falls to the rule, and "ls -l", which matches nothing, succeeds.
TEST(FakeCommandRunner, RepliesInOrderOfPrecedence) {
  FakeCommandRunner runner;
  runner.OnPrefix("sudo", FakeCommandRunner::Exit(2, "rule"));
  runner.Push(FakeCommandRunner::Exit(0, "queued"));
  EXPECT_EQ(runner.RunShell("sudo x").output, "queued");
  base::CommandResult r = runner.RunShell("sudo y");
  EXPECT_EQ(r.output, "rule");
  EXPECT_EQ(r.error.message(), "exit status 2");
  r = runner.Run("ls", {"-l"});
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(runner.texts(), (std::vector<std::string>{"sudo x", "sudo y", "ls -l"}));
}

}  // namespace
}  // namespace hub
