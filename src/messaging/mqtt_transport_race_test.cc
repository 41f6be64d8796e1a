// The transport's threads at their racy moments: the caller publishing from
// one thread while the client's own thread loses and regains the broker, the
// caller changing its receive queues while messages arrive, and Stop while
// they still arrive. Run under ThreadSanitizer by scripts/tsan; without it they
// check that the transport comes through each moment working.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

#include "messaging/message_ch.h"
#include "messaging/mqtt_transport.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/mosquitto_broker.h"
#include "testing/mqtt_probe.h"
#include "testing/stderr_capture.h"

namespace messaging {
namespace {

using std::chrono::milliseconds;
using testing_support::MosquittoBroker;
using testing_support::MqttProbe;

// Generous: under load the broker's restart and the client's reconnect
// back-off (which doubles after each failed try) take many seconds.
constexpr milliseconds kDeadline{30000};

MqttSettings Settings(std::string uri, std::string id) {
  MqttSettings s;
  s.server_uri = std::move(uri);
  s.client_id = std::move(id);
  s.clean_session = true;
  s.sub_qos = 1;
  s.pub_qos = 1;
  return s;
}

TEST(MqttTransportRace, PublishingWhileTheConnectionIsLostAndRegained) {
  testing_support::LogCapture level("debug");
  testing_support::FakeClock clock;
  base::Env env;
  env.clock = &clock;
  base::Result<std::unique_ptr<MosquittoBroker>> broker = MosquittoBroker::Start(0);
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  const int port = (*broker)->port();
  testing_support::StderrCapture log;
  MqttTransport t = NewMqttTransport(Settings((*broker)->uri(), "racer"));
  ASSERT_TRUE(t.Start(env).ok());
  ASSERT_TRUE(log.WaitFor("Connection established", kDeadline));

  // The publisher runs through the loss and the reconnect; its publishes fail
  // while the client is disconnected and succeed again afterwards.
  std::atomic<bool> stop{false};
  std::atomic<int> published_after{0};
  std::atomic<bool> regained{false};
  std::mutex mu;
  std::condition_variable published;
  std::thread publisher([&] {
    Address addr;
    addr.MsgType = "evt";
    addr.ResourceType = "app";
    addr.ResourceName = "racer";
    addr.ResourceAddress = "1";
    OrimMessage msg = NewMessage("evt.x", "s", "int", int64_t{1}, std::nullopt, std::nullopt,
                                 nullptr, env);
    while (!stop.load()) {
      bool ok = t.Publish(addr, msg).ok();
      if (ok && regained.load()) {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++published_after;
        }
        published.notify_all();
      }
      std::this_thread::yield();
    }
  });

  (*broker)->Stop();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker", kDeadline));
  broker = MosquittoBroker::Start(port);
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  ASSERT_TRUE(log.WaitForCount("Connection established", 2, milliseconds(120000)));
  base::Result<std::unique_ptr<MqttProbe>> probe =
      MqttProbe::Connect((*broker)->uri(), "watcher", "pt:j1/mt:evt/rt:app/rn:racer/ad:1");
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  regained = true;
  // A publish succeeds again. Waited for: on a busy machine the publisher may
  // not run at all between the reconnect and the probe's first message.
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(published.wait_for(lock, kDeadline, [&] { return published_after.load() > 0; }));
  }
  // The publisher's messages reach the broker again.
  EXPECT_TRUE((*probe)->Next(kDeadline).has_value());
  stop = true;
  publisher.join();
  t.Stop();
}

TEST(MqttTransportRace, QueuesChangeAndStopComeWhileMessagesArrive) {
  testing_support::LogCapture level("error");
  testing_support::FakeClock clock;
  base::Env env;
  env.clock = &clock;
  base::Result<std::unique_ptr<MosquittoBroker>> broker = MosquittoBroker::Start(0);
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  std::optional<MqttTransport> transport = NewMqttTransport(Settings((*broker)->uri(), "listener"));
  MqttTransport& t = *transport;
  ASSERT_TRUE(t.Subscribe("pt:j1/#", 1).ok());
  std::atomic<int> handled{0};
  t.SetMessageHandler([&handled](const std::string&, const Address&, const OrimMessage&,
                                 std::string_view) { ++handled; });
  ASSERT_TRUE(t.Start(env).ok());
  ASSERT_TRUE((*broker)->WaitForLog("Sending SUBACK to listener", kDeadline));

  // A sender floods the subscription from its own client and thread.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    base::Result<std::unique_ptr<MqttProbe>> probe =
        MqttProbe::Connect((*broker)->uri(), "flood", "");
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    const std::string payload = R"({"type":"evt.a","serv":"s","val_t":"int","val":1})";
    while (!stop.load()) {
      base::IgnoreError((*probe)->Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", payload, 0, false));
    }
  });
  // Queues come and go while the client's thread hands messages to them.
  auto kept = std::make_shared<MessageCh>(1000);
  t.RegisterChannel("kept", kept);
  for (int i = 0; i < 200; ++i) {
    t.RegisterChannel("flip", std::make_shared<MessageCh>(1));
    t.UnregisterChannel("flip");
  }
  EXPECT_TRUE(kept->PopFor(kDeadline).has_value());
  // Stop and destroy the transport while messages still arrive.
  t.Stop();
  transport.reset();
  EXPECT_GT(handled.load(), 0);
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace messaging
