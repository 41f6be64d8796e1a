/*
 * Runs sendSkyrellSync once against a live Mosquitto broker and once against a port that refuses
 * connections. A fake clock stands in for env.clock: it records each pause, and its on_sleep hook
 * lets the first test look at the broker in the middle of the delivery wait. What was sent is
 * judged from two sides, by a probe subscribed to every topic and by the broker's own log.
 */
#include "site_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/mosquitto_broker.h"
#include "testing/mqtt_probe.h"
#include "testing/stderr_capture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Count;

// Upper limit for a wait on the broker, the probe or the captured log; a wait that reaches it
// fails the test.
constexpr milliseconds kDeadline{30000};

class SiteSyncTest : public ::testing::Test {
 protected:
  // Debug level, so that the transport's publish line is written.
  testing_support::LogCapture log_level_{"debug"};
};

TEST_F(SiteSyncTest, PublishesOneSyncCommandPerRun) {
  base::Result<std::unique_ptr<testing_support::MosquittoBroker>> broker =
      testing_support::MosquittoBroker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  testing_support::MosquittoBroker& b = **broker;
  // The probe must subscribe before the first run: the command is not retained, so a later
  // subscriber would never see it.
  base::Result<std::unique_ptr<testing_support::MqttProbe>> probe =
      testing_support::MqttProbe::Connect(b.uri(), "probe", "#");
  ASSERT_TRUE(probe.has_value()) << probe.error().message();

  testing_support::FakeClock clock;
  base::Env env;
  env.clock = &clock;
  env.paths.broker_host = "127.0.0.1";
  env.paths.broker_port = b.port();
  // Declared outside the loop because the hook captures it by reference and derives its expected
  // counts from it.
  int run = 0;
  bool open_during_wait = true;
  // The 3-second wait is where delivery happens: it ends once the broker has
  // acknowledged the command, and the connection must still be open then.
  clock.on_sleep = [&](size_t) {
    // The broker's log covers both runs, so the counts grow: run 0 expects one PUBACK and no
    // DISCONNECT, run 1 expects two and one.
    EXPECT_TRUE(b.WaitForLogCount("Sending PUBACK to stowline", static_cast<size_t>(run) + 1,
                                  kDeadline));
    open_during_wait = open_during_wait && Count(b.Log(), "Received DISCONNECT from stowline") ==
                                               static_cast<size_t>(run);
  };

  // Fixes the key order as well as the values. Group 1 is the fraction of a second, which may not
  // end in zero (.5 matches, .50 does not), group 2 the zone and group 3 the uid, a version 4
  // UUID.
  const std::regex shape(
      R"re(\{"type":"cmd\.site\.sync","serv":"skyrell","val_t":"string","val":"full",)re"
      R"re("tags":null,"props":null,"ver":"1","corid":"",)re"
      R"re("ctime":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)",)re"
      R"re("uid":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re");
  std::vector<std::string> uids;
  for (run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testing_support::StderrCapture log;
    base::Error e = sendSkyrellSync(env);
    ASSERT_TRUE(e.ok()) << e.message();
    std::optional<testing_support::MqttProbe::Received> got = (*probe)->Next(kDeadline);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1");
    EXPECT_EQ(got->qos, 1);
    EXPECT_FALSE(got->retained);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got->payload, m, shape)) << got->payload;
    uids.push_back(m[3]);
    // Also keeps the next run's count exact: its hook expects this DISCONNECT to be in the log
    // already.
    EXPECT_TRUE(b.WaitForLogCount("Received DISCONNECT from stowline",
                                  static_cast<size_t>(run) + 1, kDeadline));
    EXPECT_TRUE(log.WaitFor("<MqttAd> Connecting to MQTT broker ", kDeadline));
    EXPECT_TRUE(log.WaitFor("<MqttAd> Publishing msg to topic:pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1",
                            kDeadline));
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(3), seconds(3)}));
  EXPECT_TRUE(open_during_wait);
  ASSERT_EQ(uids.size(), 2u);
  EXPECT_NE(uids[0], uids[1]);

  // MQTT 3.1.1 (p2), clean session (c1), keep-alive 30 s, no user name. The
  // broker writes its log on its own time: wait for the lines, then check that
  // there are no more of them.
  EXPECT_TRUE(b.WaitForLogCount("as stowline (p2, c1, k30).", 2, kDeadline)) << b.Log();
  EXPECT_TRUE(b.WaitForLogCount("Received PUBLISH from stowline (d0, q1, r0", 2, kDeadline))
      << b.Log();
  std::string log = b.Log();
  EXPECT_EQ(Count(log, "as stowline (p2, c1, k30)."), 2u) << log;
  EXPECT_EQ(Count(log, "Received PUBLISH from stowline (d0, q1, r0"), 2u) << log;
  EXPECT_FALSE((*probe)->Next(milliseconds(0)).has_value()) << "exactly one message per run";
}

TEST_F(SiteSyncTest, FailsWithoutBrokerAfterTheBoundedAttempts) {
  testing_support::RefusingPort closed;
  testing_support::FakeClock clock;
  base::Env env;
  env.clock = &clock;
  env.paths.broker_host = "127.0.0.1";
  env.paths.broker_port = closed.port();
  base::Error e = sendSkyrellSync(env);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("TCP/TLS connect failure"), std::string::npos) << e.message();
  // The pauses are the squares 1, 4, 9 up to 81 seconds, 285 in total. A further entry of 3
  // seconds would mean that the delivery wait ran without a connection.
  std::vector<std::chrono::nanoseconds> want;
  for (int n = 1; n <= 9; ++n) want.push_back(seconds(n * n));
  EXPECT_EQ(clock.sleeps(), want) << "the pauses of Start and no delivery wait";
}

}  // namespace
