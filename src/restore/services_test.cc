#include "restore/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "config/functions.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"

namespace restore {
namespace {

using testing_support::FakeCommandRunner;
using testing_support::LogCapture;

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

const std::vector<std::string> kApps = {"dunmire", "lights", "unknown", "nolist",
                                        "emptylist", "music", "zipgateway"};

// Apps without a service and the Z-Wave pair are skipped; only the stop names
// each app that has its turn.
TEST(Services, StopAndStartSkipAppsWithoutServices) {
  struct Case {
    const char* name;
    bool start;
    std::vector<std::string> commands;
    std::vector<std::string> lines;
  } cases[] = {
      {"stop",
       false,
       {"/bin/systemctl stop lights.service",
        "sudo -n /usr/libexec/stowline/stowline-root service stop music"},
       {"<restore> stop services", "<restore> lights", "<util> /bin/systemctl stop lights.service",
        "<restore> unknown", "<restore> nolist", "<restore> emptylist", "<restore> music",
        "<util> sudo -n /usr/libexec/stowline/stowline-root service stop music"}},
      {"start",
       true,
       {"/bin/systemctl start lights.service",
        "sudo -n /usr/libexec/stowline/stowline-root service start music"},
       {"<restore> start services", "<util> /bin/systemctl start lights.service",
        "<util> sudo -n /usr/libexec/stowline/stowline-root service start music"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeCommandRunner runner;
    util::Env env;
    env.runner = &runner;
    util::Error e = c.start ? startServices(AppSettings(), kApps, env)
                            : stopServices(AppSettings(), kApps, env);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(runner.texts(), c.commands);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

TEST(Services, FirstFailureStops) {
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "start" : "stop");
    LogCapture log;
    FakeCommandRunner runner;
    runner.OnPrefix("/bin/systemctl", FakeCommandRunner::Exit(5));
    util::Env env;
    env.runner = &runner;
    util::Error e = start ? startServices(AppSettings(), kApps, env)
                          : stopServices(AppSettings(), kApps, env);
    EXPECT_EQ(e.message(), "exit status 5");
    EXPECT_EQ(runner.calls().size(), 1u);  // music is not reached.
    std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "<util> exit status 5");
    EXPECT_EQ(lines.back(), "<restore> exit status 5");
  }
}

TEST(Services, RestartLarkspan) {
  const std::string kLine = "sudo -n /usr/libexec/stowline/stowline-root service restart larkspan";
  {
    LogCapture log;
    FakeCommandRunner runner;
    util::Env env;
    env.runner = &runner;
    ASSERT_TRUE(restartLarkspan(env).ok());
    EXPECT_EQ(runner.texts(), std::vector<std::string>{kLine});
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"<restore> " + kLine, "<util> " + kLine,
                                                     "<util> ", "<restore> larkspan restarted"}));
  }
  {
    LogCapture log;
    FakeCommandRunner runner;
    runner.Push(FakeCommandRunner::Exit(1));
    util::Env env;
    env.runner = &runner;
    util::Error e = restartLarkspan(env);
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
