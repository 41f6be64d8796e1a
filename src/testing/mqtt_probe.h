// A plain MQTT client for tests that stands on the other side of the broker: it
// subscribes to a topic filter, hands out the messages it receives with their QoS
// and retained flag, and publishes raw payloads. One owner thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace testing_support {

class MqttProbe {
 public:
  struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
  };

  // Connects to `uri` as `client_id` and, when `filter` is not empty, subscribes
  // to it at QoS 2 (so each message arrives at the QoS it was published with).
  [[nodiscard]] static base::Result<std::unique_ptr<MqttProbe>> Connect(
      const std::string& uri, const std::string& client_id, const std::string& filter);
  ~MqttProbe();

  // The next received message, waiting up to `timeout`.
  std::optional<Received> Next(std::chrono::milliseconds timeout);
  // Publishes and waits for the broker to take the message.
  [[nodiscard]] base::Error Publish(const std::string& topic, const std::string& payload, int qos,
                                    bool retained);

 private:
  struct Impl;
  explicit MqttProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
