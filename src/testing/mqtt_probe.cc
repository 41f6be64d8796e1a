#include "testing/mqtt_probe.h"

#include <mqtt/async_client.h>

namespace testing_support {

struct MqttProbe::Impl {
  std::unique_ptr<mqtt::async_client> client;
};

MqttProbe::MqttProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttProbe::~MqttProbe() {
  try {
    impl_->client->disconnect(std::chrono::milliseconds(0))->wait_for(std::chrono::seconds(5));
  } catch (const mqtt::exception&) {
    // Already gone.
  }
}

util::Result<std::unique_ptr<MqttProbe>> MqttProbe::Connect(const std::string& uri,
                                                            const std::string& client_id,
                                                            const std::string& filter) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->client = std::make_unique<mqtt::async_client>(uri, client_id);
    impl->client->start_consuming();
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    if (!impl->client->connect(opts)->wait_for(std::chrono::seconds(10))) {
      return util::Fail("probe: connect to " + uri + " timed out");
    }
    if (!filter.empty() &&
        !impl->client->subscribe(filter, 2)->wait_for(std::chrono::seconds(10))) {
      return util::Fail("probe: subscribe to " + filter + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return util::Fail(std::string("probe: ") + e.what());
  }
  return std::unique_ptr<MqttProbe>(new MqttProbe(std::move(impl)));
}

std::optional<MqttProbe::Received> MqttProbe::Next(std::chrono::milliseconds timeout) {
  mqtt::const_message_ptr msg;
  if (!impl_->client->try_consume_message_for(&msg, timeout) || !msg) return std::nullopt;
  return Received{msg->get_topic(), msg->get_payload_str(), msg->get_qos(), msg->is_retained()};
}

util::Error MqttProbe::Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retained) {
  try {
    if (!impl_->client->publish(topic, payload.data(), payload.size(), qos, retained)
             ->wait_for(std::chrono::seconds(10))) {
      return util::Error::New("probe: publish to " + topic + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return util::Error::New(std::string("probe: ") + e.what());
  }
  return {};
}

}  // namespace testing_support
