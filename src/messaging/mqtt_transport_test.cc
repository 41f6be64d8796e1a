/*
 * Runs the transport against a live mosquitto broker, or a port that refuses connections, and
 * checks it from outside: by its return values, its log lines on stderr, the broker's log, and a
 * second client that publishes or receives. Tests with traffic start the broker first, set up the
 * transport, call Start, exchange messages and then Stop. Log lines and deliveries arrive from
 * other threads, so checks wait for the last expected trace before they count earlier ones.
 * Connection retry pauses go to a fake clock. The filter tests need no broker and ask the
 * transport for its decision directly.
 */
#include "messaging/mqtt_transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/mosquitto_broker.h"
#include "testing/mqtt_probe.h"
#include "testing/stderr_capture.h"

namespace messaging {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Count;
using testing_support::MosquittoBroker;
using testing_support::MqttProbe;
using testing_support::StderrCapture;

// Upper limit for waits on the broker, the probe, a queue or the log. Running out of it fails the
// test through the assertion around the wait.
constexpr milliseconds kDeadline{30000};

// The Env holds only a pointer, so the clock must outlive every use of the returned value.
base::Env EnvWith(base::Clock* clock) {
  base::Env env;
  env.clock = clock;
  return env;
}

// Members are built in order and destroyed in reverse, so clock_ exists before env_ points to it
// and is still there when env_ goes away.
class MqttTransportTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // with EXPECT and reported as null. Callers must check the pointer before using it. Port 0
  // leaves the choice of port to the broker helper; a fixed port serves tests that need the broker
  // at a known place.
  std::unique_ptr<MosquittoBroker> StartBroker(int port = 0) {
    base::Result<std::unique_ptr<MosquittoBroker>> b = MosquittoBroker::Start(port);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    return b ? std::move(*b) : nullptr;
  }

  // Only the publish QoS varies between tests. Subscriptions use QoS 1, so the broker may deliver
  // at up to QoS 1.
  static MqttSettings Settings(std::string uri, std::string id, uint8_t pub_qos = 1) {
    MqttSettings s;
    s.server_uri = std::move(uri);
    s.client_id = std::move(id);
    s.clean_session = true;
    s.sub_qos = 1;
    s.pub_qos = pub_qos;
    return s;
  }

  // Debug level, so that every line of the transport is written.
  testing_support::LogCapture log_level_{"debug"};
  testing_support::FakeClock clock_;
  base::Env env_ = EnvWith(&clock_);
};

// Nine failures give pauses of 1, 4, 9 and so on up to 81 seconds, 285 in all. The pause follows
// the ninth failure too, although no attempt comes after it.
TEST_F(MqttTransportTest, StartGivesUpAfterNineAttemptsAndLeavesNoRetries) {
  testing_support::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  StderrCapture log;
  MqttTransport t = NewMqttTransport(Settings(closed.uri(), "retry-probe"));
  base::Error e = t.Start(env_);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("TCP/TLS connect failure"), std::string::npos) << e.message();
  // 81 seconds is the pause of the last attempt (9 * 9). Once its line is in the capture the
  // earlier ones are as well, so the counts below are final.
  ASSERT_TRUE(log.WaitFor("retrying after 81 sec.... ", kDeadline));

  std::vector<std::chrono::nanoseconds> want;
  for (int n = 1; n <= 9; ++n) want.push_back(seconds(n * n));
  EXPECT_EQ(clock_.sleeps(), want);
  std::string text = log.Text();
  // Written once ahead of the retry loop, whereas the failure line is written once per attempt.
  EXPECT_EQ(Count(text, "<MqttAd> Connecting to MQTT broker "), 1u);
  EXPECT_EQ(Count(text, "<MqttAd> Connection failed , retrying after "), 9u);
  for (int n = 1; n <= 9; ++n) {
    EXPECT_NE(text.find("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) +
                        " sec.... "),
              std::string::npos)
        << n;
  }
  EXPECT_EQ(text.find("Connection established"), std::string::npos);

  // A client left reconnecting in the background would knock within a few
  // seconds (its first retry comes after one second).
  closed.Listen();
  EXPECT_FALSE(closed.Accepts(milliseconds(3000)));
  Address addr{"", "", "cmd", "app", "s", "1", "", ""};
  EXPECT_FALSE(t.Publish(addr, OrimMessage{}).ok());
  t.Stop();  // Harmless without a connection.
}

// A URI the client cannot use is not treated specially: it goes through the same nine attempts and
// nine pauses as a refused connection.
TEST_F(MqttTransportTest, UnparsableUriFailsEveryAttemptTheSameWay) {
  MqttTransport t = NewMqttTransport(Settings("nonsense://x", "bad-uri"));
  base::Error e = t.Start(env_);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(clock_.sleeps().size(), 9u);
}

TEST_F(MqttTransportTest, ConnectsAtTheThirdAttempt) {
  testing_support::RefusingPort closed;
  int port = closed.port();
  std::unique_ptr<MosquittoBroker> broker;
  // A clock of its own, because the hook below refers to locals of this test, which the fixture's
  // clock_ would outlive.
  testing_support::FakeClock clock;
  clock.on_sleep = [&](size_t n) {
    // n counts sleeps from 1. The second sleep follows the second failed attempt, so a broker
    // started here is first met by the third.
    if (n != 2) return;
    // The placeholder must let go of the port before the broker can bind the same number.
    closed.Release();
    broker = StartBroker(port);
  };
  base::Env env = EnvWith(&clock);
  StderrCapture log;
  MqttTransport t = NewMqttTransport(Settings(closed.uri(), "third-try"));
  base::Error e = t.Start(env);
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_NE(broker, nullptr);
  // Two failures mean pauses of 1 and 4 seconds; the successful third attempt adds none.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(4)}));
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", kDeadline));
  std::string text = log.Text();
  EXPECT_EQ(Count(text, "Connection failed"), 2u);
  EXPECT_LT(text.find("retrying after 1 sec.... "), text.find("retrying after 4 sec.... "));
  EXPECT_LT(text.find("retrying after 4 sec.... "), text.find("Connection established"));
  // MQTT 3.1.1 (p2), clean session (c1), 30-second keep-alive (k30), no user name.
  EXPECT_TRUE(broker->WaitForLog("as third-try (p2, c1, k30).", kDeadline)) << broker->Log();
  t.Stop();
  // A DISCONNECT in the broker's log shows that Stop closed the session by protocol instead of
  // just dropping the socket.
  EXPECT_TRUE(broker->WaitForLog("Received DISCONNECT from third-try", kDeadline));
}

TEST_F(MqttTransportTest, PublishesEnvelopeUnderTheAddressNeverRetained) {
  std::unique_ptr<MosquittoBroker> broker = StartBroker();
  ASSERT_NE(broker, nullptr);
  // The probe listens on every topic before anything is published. Messages are not retained, so a
  // later subscriber would miss them.
  base::Result<std::unique_ptr<MqttProbe>> probe = MqttProbe::Connect(broker->uri(), "probe", "#");
  ASSERT_TRUE(probe.has_value()) << probe.error().message();

  // The prefix is given without a slash at its end: "home/site" becomes "home/site/pt:j1/...", so
  // the transport supplies the separator.
  struct Case {
    const char* name;
    uint8_t qos;
    const char* prefix;
    const char* want_topic;
  } cases[] = {
      {"qos 1", 1, "", "pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1"},
      {"qos 0 with prefix", 0, "home/site", "home/site/pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture log;
    // Both passes use the client id "pub" on one broker, so the first transport is stopped before
    // the second connects. Their PUBLISH lines in the shared broker log differ by QoS, q1 and then
    // q0.
    MqttTransport t = NewMqttTransport(Settings(broker->uri(), "pub", c.qos));
    t.SetGlobalTopicPrefix(c.prefix);
    ASSERT_TRUE(t.Start(env_).ok());
    // PayloadType stays empty on purpose: Publish must write "j1" into this very object, and the
    // expected topic begins with it.
    Address addr;
    addr.MsgType = "cmd";
    addr.ResourceType = "app";
    addr.ResourceName = "skyrell";
    addr.ResourceAddress = "1";
    OrimMessage msg =
        NewMessage("cmd.x", "s<&>", "float", 0.5, std::nullopt, Tags{"t"}, nullptr, env_);
    ASSERT_TRUE(t.Publish(addr, msg).ok());
    EXPECT_EQ(addr.PayloadType, "j1");

    std::optional<MqttProbe::Received> got = (*probe)->Next(kDeadline);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, c.want_topic);
    // A broker delivers at the lower of the publish and the subscription QoS, so this also needs
    // the probe to subscribe at QoS 1 or higher.
    EXPECT_EQ(got->qos, c.qos);
    EXPECT_FALSE(got->retained);
    // Comparing with the encoder's own output shows that the transport sends those bytes
    // unchanged, including whatever form "<&>" takes in JSON.
    EXPECT_EQ(got->payload, EncodeMessage(msg).value());
    // The r0 here is the real check for "never retained". Under MQTT 3.1.1 a broker clears the
    // retain flag when it forwards to an existing subscription, so the probe would see false
    // either way.
    EXPECT_TRUE(broker->WaitForLog(
        std::string("Received PUBLISH from pub (d0, q") + std::to_string(c.qos) + ", r0",
        kDeadline));
    EXPECT_TRUE(
        log.WaitFor(std::string("<MqttAd> Publishing msg to topic:") + c.want_topic, kDeadline));
    t.Stop();
  }
}

// The refusals come before the one good publish, so the first message the probe receives tells
// whether a refused one got out.
TEST_F(MqttTransportTest, PublishRefusesWhatCannotBeSent) {
  std::unique_ptr<MosquittoBroker> broker = StartBroker();
  ASSERT_NE(broker, nullptr);
  base::Result<std::unique_ptr<MqttProbe>> probe = MqttProbe::Connect(broker->uri(), "probe", "#");
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  MqttTransport t = NewMqttTransport(Settings(broker->uri(), "pub"));
  Address good{"", "j1", "cmd", "app", "s", "1", "", ""};
  OrimMessage fine =
      NewMessage("cmd.ok", "s", "int", int64_t{1}, std::nullopt, std::nullopt, nullptr, env_);
  EXPECT_FALSE(t.Publish(good, fine).ok()) << "not started";
  ASSERT_TRUE(t.Start(env_).ok());

  // JSON has no number for NaN, so encoding fails while the address and the connection are both
  // fine.
  OrimMessage nan =
      NewMessage("cmd.nan", "s", "float", std::nan(""), std::nullopt, std::nullopt, nullptr, env_);
  base::Error e = t.Publish(good, nan);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("no JSON form"), std::string::npos);
  // Differs from `good` only in the first field and the resource type, and that is enough for
  // Publish to fail.
  Address nowhere{"home", "j1", "cmd", "svc", "s", "1", "", ""};
  EXPECT_FALSE(t.Publish(nowhere, fine).ok());

  ASSERT_TRUE(t.Publish(good, fine).ok());
  std::optional<MqttProbe::Received> got = (*probe)->Next(kDeadline);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, EncodeMessage(fine).value()) << "only the sound message went out";
  t.Stop();
  EXPECT_FALSE(t.Publish(good, fine).ok()) << "stopped";
}

// The decision depends only on the registered filters and the arguments, so the transport is never
// started.
TEST(IsChannelInterested, FilterRecordsAndFunctions) {
  MqttTransport t = NewMqttTransport(MqttSettings{});
  OrimMessage msg;
  msg.Type = "evt.a";
  msg.Service = "s";
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:x/ad:1";
  // Topic, service and type must all match. In "route wildcard", "+" takes "mt:evt", "#" takes
  // "rn:x/ad:1", "s" equals the service and "*" takes "evt.a", so the answer is yes. In "other
  // service" the wildcards match but "t" is not "s", so it is no.
  struct Case {
    const char* name;
    OrimFilter filter;
    bool want;
  } cases[] = {
      {"all", {"#", "*", "*"}, true},
      {"exact", {topic, "s", "evt.a"}, true},
      {"route wildcard", {"pt:j1/+/rt:app/#", "s", "*"}, true},
      {"other route", {"pt:j1/mt:cmd/#", "*", "*"}, false},
      {"other service", {"#", "t", "*"}, false},
      {"service case matters", {"#", "S", "*"}, false},
      {"other interface", {"#", "*", "evt.b"}, false},
      {"empty service is no wildcard", {"#", "", "*"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reusing the name "q" works only because a new registration replaces the previous case's
    // record.
    t.RegisterChannelWithFilter("q", std::make_shared<MessageCh>(1), c.filter);
    EXPECT_EQ(t.isChannelInterested("q", topic, Address{}, msg), c.want);
  }
  // No queue has this name. The call looks for filters, not for the queue, and finding none means
  // yes.
  EXPECT_TRUE(t.isChannelInterested("unfiltered", topic, Address{}, msg));
  // A function takes precedence over a record, and sees what the record would.
  t.RegisterChannelWithFilterFunc("q", std::make_shared<MessageCh>(1),
                                  [&](const std::string& tp, const Address&, const OrimMessage& m) {
                                    return tp == topic && m.Service == "s";
                                  });
  // The last record under "q" refused this message because its service was empty, so a yes here
  // must come from the function.
  EXPECT_TRUE(t.isChannelInterested("q", topic, Address{}, msg));
  t.UnregisterChannel("q");
  // The removed function would reject topic "x", so a yes proves that it is gone.
  EXPECT_TRUE(t.isChannelInterested("q", "x", Address{}, msg));
}

TEST(IsChannelInterested, ThrowingFilterIsLoggedAndMeansNo) {
  testing_support::LogCapture log_level("info");
  MqttTransport t = NewMqttTransport(MqttSettings{});
  // The lambda needs its explicit bool return type: a body that only throws would be deduced as
  // void, which FilterFunc does not accept.
  t.RegisterChannelWithFilterFunc(
      "q", std::make_shared<MessageCh>(1),
      [](const std::string&, const Address&, const OrimMessage&) -> bool {
        throw std::runtime_error("boom");
      });
  StderrCapture log;
  EXPECT_FALSE(t.isChannelInterested("q", "t", Address{}, OrimMessage{}));
  EXPECT_TRUE(log.WaitFor("<MqttAd> Filter CRASHED with error :boom", kDeadline));
}

// The receiving path end to end: a probe publishes, the broker delivers to the
// transport, and the handler and the queues get what their filters admit.
TEST_F(MqttTransportTest, ReceivedMessagesReachHandlerAndQueuesByFilter) {
  std::unique_ptr<MosquittoBroker> broker = StartBroker();
  ASSERT_NE(broker, nullptr);
  StderrCapture log;
  MqttTransport t = NewMqttTransport(Settings(broker->uri(), "receiver"));
  // Not connected yet, so the subscription is only remembered here and sent once Start has
  // connected.
  ASSERT_TRUE(t.Subscribe("#", 1).ok());

  std::mutex mu;
  std::vector<std::string> handled;  // Guarded by mu.
  // Runs on the client's thread, hence the lock. The first payload byte is stored next to the
  // parsed type to show that the raw text arrives as well.
  t.SetMessageHandler(
      [&](const std::string&, const Address&, const OrimMessage& m, std::string_view payload) {
        std::lock_guard<std::mutex> lock(mu);
        handled.push_back(m.Type + "|" + std::string(payload.substr(0, 1)));
      });
  auto all = std::make_shared<MessageCh>(10);
  auto other = std::make_shared<MessageCh>(10);
  auto crash = std::make_shared<MessageCh>(10);
  auto func = std::make_shared<MessageCh>(10);
  auto plain = std::make_shared<MessageCh>(10);
  // Room for one message: "evt.a" fills it, and the three that follow are dropped with a log line
  // instead of holding up the dispatch.
  auto tiny = std::make_shared<MessageCh>(1);
  t.RegisterChannelWithFilter("all", all, {"#", "*", "*"});
  t.RegisterChannelWithFilter("other", other, {"#", "other-service", "*"});
  t.RegisterChannelWithFilterFunc(
      "crash", crash, [](const std::string&, const Address&, const OrimMessage&) -> bool {
        throw std::runtime_error("filter blew up");
      });
  t.RegisterChannelWithFilterFunc(
      "func", func,
      [](const std::string&, const Address&, const OrimMessage& m) { return m.Type == "evt.b"; });
  t.RegisterChannel("plain", plain);
  t.RegisterChannel("tiny", tiny);
  t.RegisterChannel("gone", std::make_shared<MessageCh>(10));
  t.UnregisterChannel("gone");

  ASSERT_TRUE(t.Start(env_).ok());
  // Publishing before the broker has confirmed the subscription could lose the first messages.
  ASSERT_TRUE(broker->WaitForLog("Sending SUBACK to receiver", kDeadline)) << broker->Log();
  base::Result<std::unique_ptr<MqttProbe>> probe = MqttProbe::Connect(broker->uri(), "sender", "");
  ASSERT_TRUE(probe.has_value()) << probe.error().message();

  const std::string topic = "pt:j1/mt:evt/rt:app/rn:x/ad:1";
  // Pastes its arguments into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  auto payload = [](const char* type, const char* serv) {
    return std::string(R"({"type":")") + type + R"(","serv":")" + serv +
           R"(","val_t":"int","val":1})";
  };
  // The empty topic level makes the address unreadable, so this message is logged and goes no
  // further. Five messages are published, and at most four reach a queue.
  ASSERT_TRUE((*probe)->Publish("pt:j1//mt:evt", payload("evt.a", "s"), 1, false).ok());
  ASSERT_TRUE((*probe)->Publish(topic, payload("evt.a", "s"), 1, false).ok());
  ASSERT_TRUE((*probe)->Publish(topic, payload("evt.b", "other-service"), 1, false).ok());
  // Unlike a bad address, a bad payload does not stop the message: the handler is skipped, but the
  // queues are still offered it with an empty type.
  ASSERT_TRUE((*probe)->Publish(topic, "not json", 1, false).ok());
  ASSERT_TRUE((*probe)->Publish(topic, payload("evt.end", "s"), 1, false).ok());

  // Messages are dispatched one at a time, in order. Once "all" holds the last
  // one, the ones before it are through; the last one's own traces are awaited.
  std::vector<std::string> all_types;
  for (int i = 0; i < 4; ++i) {
    std::optional<Message> m = all->PopFor(kDeadline);
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->Topic, topic);
    EXPECT_EQ(m->Addr.ResourceName, "x");
    all_types.push_back(m->Payload.Type);
  }
  EXPECT_EQ(all_types, (std::vector<std::string>{"evt.a", "evt.b", "", "evt.end"}));
  // The filter is asked once for each of the four messages with a readable address, including the
  // one that is not JSON.
  ASSERT_TRUE(log.WaitForCount("<MqttAd> Filter CRASHED with error :filter blew up", 4, kDeadline));
  ASSERT_TRUE(log.WaitForCount("<MqttAd> Channel is not ready", 3, kDeadline));
  std::vector<std::string> plain_types;
  // Waits again, because holding the last message in "all" does not mean that "plain" has it
  // already.
  for (int i = 0; i < 4; ++i) {
    std::optional<Message> m = plain->PopFor(kDeadline);
    ASSERT_TRUE(m.has_value()) << i;
    plain_types.push_back(m->Payload.Type);
  }
  EXPECT_EQ(plain_types, (std::vector<std::string>{"evt.a", "evt.b", "", "evt.end"}));

  // Takes what is there without waiting. The queues drained below expect nothing later than
  // "evt.b", which is through once "evt.end" has reached "all".
  auto drain = [](MessageCh& ch) {
    std::vector<std::string> types;
    while (std::optional<Message> m = ch.TryPop()) types.push_back(m->Payload.Type);
    return types;
  };
  EXPECT_EQ(drain(*other), std::vector<std::string>{"evt.b"});
  EXPECT_EQ(drain(*crash), std::vector<std::string>{});
  EXPECT_EQ(drain(*func), std::vector<std::string>{"evt.b"});
  EXPECT_EQ(drain(*tiny), std::vector<std::string>{"evt.a"});
  {
    std::lock_guard<std::mutex> lock(mu);
    // The text that is not JSON is absent. "evt.end" is checked without a wait, which relies on
    // the handler being called before the queues are offered the message.
    EXPECT_EQ(handled, (std::vector<std::string>{"evt.a|{", "evt.b|{", "evt.end|{"}));
  }

  std::string text = log.Text();
  // Counts all five, since the line is written before the address is parsed.
  EXPECT_EQ(Count(text, "<MqttAd> New msg from TOPIC: "), 5u);
  EXPECT_NE(text.find("<MqttAd> New msg from TOPIC: pt:j1//mt:evt"), std::string::npos);
  EXPECT_EQ(Count(text, "<MqttAd> Error processing address :Incorrectly formatted address"), 1u);
  EXPECT_EQ(Count(text, "<MqttAd> Filter CRASHED with error :filter blew up"), 4u);
  EXPECT_EQ(Count(text, "<MqttAd> Channel is not ready"), 3u);
  EXPECT_NE(text.find("DEBU"), std::string::npos);
  EXPECT_NE(text.find("] not json"), std::string::npos);
  EXPECT_EQ(Count(text, "<MqttAd> Error processing payload :reading payload: not a JSON object"),
            1u);
  t.Stop();
}

TEST_F(MqttTransportTest, GlobalPrefixIsRemovedFromReceivedTopics) {
  std::unique_ptr<MosquittoBroker> broker = StartBroker();
  ASSERT_NE(broker, nullptr);
  MqttTransport t = NewMqttTransport(Settings(broker->uri(), "receiver"));
  t.SetGlobalTopicPrefix("home/site");
  auto all = std::make_shared<MessageCh>(10);
  // The route is written without the prefix, so a match shows that the prefix is removed before
  // the filters are asked.
  t.RegisterChannelWithFilter("all", all, {"pt:j1/#", "*", "*"});
  ASSERT_TRUE(t.Start(env_).ok());
  // Subscription topics are used as given, without the global prefix: "home/site/home/#" would not
  // match the topic published below. The call returns after the broker's answer, so no wait for a
  // SUBACK is needed.
  ASSERT_TRUE(t.Subscribe("home/#", 1).ok());  // While connected: subscribes at once.
  base::Result<std::unique_ptr<MqttProbe>> probe = MqttProbe::Connect(broker->uri(), "sender", "");
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE((*probe)
                  ->Publish("home/site/pt:j1/mt:evt/rt:app/rn:x/ad:1",
                            R"({"type":"evt.a","serv":"s","val_t":"int","val":1})", 1, false)
                  .ok());
  std::optional<Message> m = all->PopFor(kDeadline);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:app/rn:x/ad:1");
  // The address is read from the shortened topic, so the prefix leaves no trace in it.
  EXPECT_EQ(m->Addr.GlobalPrefix, "");
  EXPECT_EQ(m->Payload.Value, MessageValue(int64_t{1}));
  t.Stop();
}

TEST_F(MqttTransportTest, ReconnectsAfterLossAndRenewsSubscriptions) {
  std::unique_ptr<MosquittoBroker> broker = StartBroker();
  ASSERT_NE(broker, nullptr);
  // Kept for the restart: the client reconnects to the URI it was given, so the new broker must
  // use the same port.
  int port = broker->port();
  StderrCapture log;
  MqttTransport t = NewMqttTransport(Settings(broker->uri(), "survivor"));
  ASSERT_TRUE(t.Subscribe("pt:j1/#", 1).ok());
  auto all = std::make_shared<MessageCh>(10);
  t.RegisterChannel("all", all);
  ASSERT_TRUE(t.Start(env_).ok());
  // The first connection must be in the log before the broker stops, so that a count of two later
  // means a reconnect.
  ASSERT_TRUE(log.WaitFor("Connection established", kDeadline));

  broker->Stop();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : cause not reported",
                          kDeadline));
  // The new broker starts before the assignment destroys the old object, so the port must already
  // have been freed by Stop.
  broker = StartBroker(port);
  ASSERT_NE(broker, nullptr);
  // A clean session forgets the subscription: receiving proves onConnect renewed it.
  ASSERT_TRUE(broker->WaitForLog("Sending SUBACK to survivor", milliseconds(30000)));
  // Our own lines reach the capture through a pipe that is read on its own thread.
  ASSERT_TRUE(log.WaitForCount("Connection established", 2, kDeadline));
  EXPECT_EQ(Count(log.Text(), "Connection established"), 2u);
  base::Result<std::unique_ptr<MqttProbe>> probe = MqttProbe::Connect(broker->uri(), "sender", "");
  ASSERT_TRUE(probe.has_value());
  // The content does not matter here: "all" has no filter, so arrival alone proves the renewed
  // subscription.
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", "{}", 1, false).ok());
  EXPECT_TRUE(all->PopFor(kDeadline).has_value());
  t.Stop();
}

}  // namespace
}  // namespace messaging
