/*
 * Turns the asynchronous calls of the Paho MQTT client into blocking ones with time limits. Each
 * request yields a token, which Impl::Wait keeps and waits on, while incoming messages collect in
 * the client's queue until Next takes them. Connect returns a probe that is ready for use, or an
 * error.
 */
#include "testing/mqtt_probe.h"

#include <mqtt/async_client.h>

#include <vector>

namespace testing_support {

struct MqttProbe::Impl {
  // Released after the client: its thread may still be signalling a token when
  // the waiter wakes, and destroying the client waits for that thread.
  std::vector<mqtt::token_ptr> tokens;
  // Declared after tokens so that it is destroyed first, which also covers the error returns of
  // Connect, where no MqttProbe exists yet.
  std::unique_ptr<mqtt::async_client> client;

  bool Wait(const mqtt::token_ptr& tok, std::chrono::seconds timeout) {
    // Stored before the wait, so a token that times out still outlives the client's use of it.
    tokens.push_back(tok);
    return tok->wait_for(timeout);
  }
};

MqttProbe::MqttProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttProbe::~MqttProbe() {
  try {
    impl_->Wait(impl_->client->disconnect(std::chrono::milliseconds(250)), std::chrono::seconds(5));
  } catch (const mqtt::exception&) {  // NOLINT(bugprone-empty-catch)
    // Already gone.
  }
  impl_->client.reset();
  impl_->tokens.clear();
}

base::Result<std::unique_ptr<MqttProbe>> MqttProbe::Connect(const std::string& uri,
                                                            const std::string& client_id,
                                                            const std::string& filter) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->client = std::make_unique<mqtt::async_client>(uri, client_id);
    // Comes before connect and subscribe, so a message delivered right after the subscription is
    // already queued.
    impl->client->start_consuming();
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    if (!impl->Wait(impl->client->connect(opts), std::chrono::seconds(10))) {
      return base::Fail("probe: connect to " + uri + " timed out");
    }
    // An empty filter makes a probe that only publishes. QoS 2 is the highest, so the subscription
    // does not lower the QoS of what the broker delivers.
    if (!filter.empty() &&
        !impl->Wait(impl->client->subscribe(filter, 2), std::chrono::seconds(10))) {
      return base::Fail("probe: subscribe to " + filter + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return base::Fail(std::string("probe: ") + e.what());
  }
  return std::unique_ptr<MqttProbe>(new MqttProbe(std::move(impl)));
}

std::optional<MqttProbe::Received> MqttProbe::Next(std::chrono::milliseconds timeout) {
  mqtt::const_message_ptr msg;
  // A null message counts as none, so the caller cannot tell it from a timeout.
  if (!impl_->client->try_consume_message_for(&msg, timeout) || !msg) return std::nullopt;
  return Received{msg->get_topic(), msg->get_payload_str(), msg->get_qos(), msg->is_retained()};
}

base::Error MqttProbe::Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retained) {
  try {
    // At QoS 0 the token completes once the message is sent, at 1 and 2 only after the broker's
    // acknowledgement.
    if (!impl_->Wait(impl_->client->publish(topic, payload.data(), payload.size(), qos, retained),
                     std::chrono::seconds(10))) {
      return base::Error::New("probe: publish to " + topic + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return base::Error::New(std::string("probe: ") + e.what());
  }
  return {};
}

}  // namespace testing_support
