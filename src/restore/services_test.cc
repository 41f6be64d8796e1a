/*
 * Drives ServiceGuard and restartLarkspan against a fake command runner, so the tests compare the
 * exact command texts and log lines and no real service is touched. AppSettings supplies the apps,
 * the runner answers with chosen exit codes, and LogCapture holds what was logged under each tag.
 * The guard is checked both through direct calls to Start and through its destructor, which is why
 * one test gives it a scope of its own.
 */
#include "restore/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "config/settings.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"

namespace restore {
namespace {

using testing_support::FakeCommandRunner;
using testing_support::LogCapture;

// Covers the ways ServiceInit can end: a list with a spare second element, a one-element list, no
// "service" key and an empty list. The Z-Wave pair gets valid lists on purpose, so that only the
// name check in Stop can be what passes it over.
config::Settings AppSettings() {
  config::Settings s;
  s.Apps["lights"] = {{"files", {"/x"}}, {"service", {"systemd", "ignored"}}};
  s.Apps["music"] = {{"service", {"daemontools"}}};
  s.Apps["nolist"] = {{"files", {"/y"}}};
  s.Apps["emptylist"] = {{"service", {}}};
  s.Apps["dunmire"] = {{"service", {"daemontools"}}};
  s.Apps["zipgateway"] = {{"service", {"systemd"}}};
  return s;
}

// The pair stands at both ends and "unknown" is missing from the settings, so a skip that ended
// the loop early would leave lights or music out of the expected commands.
const std::vector<std::string> kApps = {"dunmire", "lights", "unknown", "nolist",
                                        "emptylist", "music", "zipgateway"};

// Apps without a service and the Z-Wave pair are skipped; the hook sees
// every name in its turn, and the guard starts what it stopped, in that order.
TEST(Services, GuardStopsAndStartsOnlyAppsWithServices) {
  LogCapture log;
  FakeCommandRunner runner;
  base::Env env;
  env.runner = &runner;
  const config::Settings settings = AppSettings();
  ServiceGuard guard(settings, "restore", env);
  std::vector<std::string> seen;

  // Stop returns an empty optional on success, hence EXPECT_FALSE.
  EXPECT_FALSE(guard.Stop(kApps, [&](const std::string& app) { seen.push_back(app); }));
  EXPECT_TRUE(guard.Start().empty());

  EXPECT_EQ(seen, kApps);
  // lights runs under systemd and goes to systemctl directly, while music under daemontools goes
  // through the root side. The guard dies after these checks, but Start has already emptied its
  // list.
  EXPECT_EQ(runner.texts(),
            (std::vector<std::string>{
                "/bin/systemctl stop lights.service",
                "sudo -n /usr/libexec/stowline/stowline-root service stop music",
                "/bin/systemctl start lights.service",
                "sudo -n /usr/libexec/stowline/stowline-root service start music"}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "<util> /bin/systemctl stop lights.service",
                "<util> sudo -n /usr/libexec/stowline/stowline-root service stop music",
                "<util> /bin/systemctl start lights.service",
                "<util> sudo -n /usr/libexec/stowline/stowline-root service start music"}));
}

// A failed stop ends the stopping at once; what was stopped before it is
// started again when the guard goes, the failed one only when asked for.
TEST(Services, GuardFirstFailedStopEndsTheStopsAndEveryWayOutStartsWhatWasStopped) {
  struct Case {
    const char* name;
    bool start_failed_too;
    std::vector<std::string> starts;
  } cases[] = {
      {"what was stopped", false, {"/bin/systemctl start lights.service"}},
      {"and the failed one",
       true,
       {"/bin/systemctl start lights.service",
        "sudo -n /usr/libexec/stowline/stowline-root service start music"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeCommandRunner runner;
    // Only the stop of music fails. A later start of music does not match this prefix and
    // succeeds.
    runner.OnPrefix("sudo -n /usr/libexec/stowline/stowline-root service stop music",
                    FakeCommandRunner::Exit(5));
    base::Env env;
    env.runner = &runner;
    const config::Settings settings = AppSettings();
    {
      // The inner scope ends the guard before the commands are read, so the starts seen below come
      // from its destructor.
      ServiceGuard guard(settings, "snapshot", env);
      // dunmire comes after the failing music, so the loop returns before reaching it.
      auto failed = guard.Stop({"lights", "music", "dunmire"});
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->app, "music");
      EXPECT_EQ(failed->error.message(), "exit status 5");
      std::vector<std::string> lines = log.Lines();
      ASSERT_GE(lines.size(), 2u);
      // The failure is logged twice: first by the command layer as "util", then by Stop under the
      // tag given to the constructor.
      EXPECT_EQ(lines[lines.size() - 2], "<util> exit status 5");
      EXPECT_EQ(lines.back(), "<snapshot> exit status 5");
      if (c.start_failed_too) guard.StartFailedStopToo();
    }
    std::vector<std::string> texts = runner.texts();
    // Two stops, of lights and of music, come before the starts: 2 + 1 = 3 commands in the first
    // case, 2 + 2 = 4 in the second.
    ASSERT_EQ(texts.size(), 2u + c.starts.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 2, texts.end()), c.starts);
  }
}

// A start that fails is reported and logged, and the later ones still start.
TEST(Services, GuardStartGoesOnPastAFailureAndNamesIt) {
  LogCapture log;
  FakeCommandRunner runner;
  // Matches the start of lights but neither its stop nor the start of music, which begins with
  // sudo.
  runner.OnPrefix("/bin/systemctl start", FakeCommandRunner::Exit(4));
  base::Env env;
  env.runner = &runner;
  const config::Settings settings = AppSettings();
  ServiceGuard guard(settings, "restore", env);
  ASSERT_FALSE(guard.Stop({"lights", "music"}));

  EXPECT_EQ(guard.Start(), std::vector<std::string>{"lights"});

  EXPECT_EQ(runner.texts().back(),
            "sudo -n /usr/libexec/stowline/stowline-root service start music");
  EXPECT_TRUE(log.Has("<restore> exit status 4"));
  // Started once: nothing is left for the guard to start when it goes.
  EXPECT_TRUE(guard.Start().empty());
  // Two stops and two starts make four; the second Start added none.
  EXPECT_EQ(runner.texts().size(), 4u);
}

TEST(Services, RestartLarkspan) {
  const std::string kLine = "sudo -n /usr/libexec/stowline/stowline-root service restart larkspan";
  {
    LogCapture log;
    FakeCommandRunner runner;
    base::Env env;
    env.runner = &runner;
    ASSERT_TRUE(restartLarkspan(env).ok());
    EXPECT_EQ(runner.texts(), std::vector<std::string>{kLine});
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"<restore> " + kLine, "<util> " + kLine,
                                                     "<util> ", "<restore> larkspan restarted"}));
  }
  {
    LogCapture log;
    FakeCommandRunner runner;
    // Answers the one command with exit status 1. The log then has six lines against four on
    // success, because the closing "restarted" line gives way to the exit status and two error
    // lines.
    runner.Push(FakeCommandRunner::Exit(1));
    base::Env env;
    env.runner = &runner;
    base::Error e = restartLarkspan(env);
    EXPECT_EQ(e.message(), "exit status 1");
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "<util> exit status 1");
    EXPECT_EQ(lines[4], "<restore> larkspan could not be restarted");
    EXPECT_EQ(lines[5], "<restore> exit status 1");
  }
}

}  // namespace
}  // namespace restore
