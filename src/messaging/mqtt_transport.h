// The messaging library's connection to an MQTT broker (MQTT 3.1.1, falling back to
// 3.1). Start connects with a bounded retry loop, Publish sends message envelopes
// under topic addresses, and every message the broker delivers is parsed and handed
// to an optional handler and to the registered receive queues, each behind an
// optional filter. Start, Stop and the registration calls belong to the owner's
// thread; Publish may be called from any thread between Start and Stop. The handler,
// the filter functions and the queues are called on the client's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "messaging/address.h"
#include "messaging/message.h"
#include "messaging/message_ch.h"

namespace messaging {

// Called for each received message that could be read: the topic (global prefix
// removed), its address, the envelope and the raw payload.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const OrimMessage& msg, std::string_view payload)>;

// Decides whether a queue receives a message. May throw: the transport catches and
// logs it, and the queue then does not receive the message.
using FilterFunc =
    std::function<bool(const std::string& topic, const Address& addr, const OrimMessage& msg)>;

// A queue's filter record. Topic is a route that may hold "+" and "#"; "*" in
// Service or Interface matches any service or message type.
struct OrimFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// How NewMqttTransport sets up the client.
struct MqttSettings {
  std::string server_uri;  // Such as "tcp://127.0.0.1:1883".
  std::string client_id;
  std::string user;      // Empty: no user name is sent.
  std::string password;  // Empty: no password is sent.
  bool clean_session = true;
  uint8_t sub_qos = 0;  // QoS of subscriptions.
  uint8_t pub_qos = 0;  // QoS of every publish.
};

class MqttTransport {
 public:
  explicit MqttTransport(MqttSettings settings);
  ~MqttTransport();
  MqttTransport(MqttTransport&&) noexcept;
  MqttTransport& operator=(MqttTransport&&) noexcept;

  // Connects: at most 9 attempts, after the n-th failure a pause of n*n seconds on
  // env.clock. Returns the last attempt's error (the client's text) when all fail;
  // no connection attempt goes on in the background afterwards. Once connected the
  // client keeps the connection alive and reconnects by itself for up to 10 minutes
  // between attempts.
  [[nodiscard]] base::Error Start(const base::Env& env);

  // Disconnects, giving work in flight up to 250 ms. The transport is not reused.
  void Stop();

  // Writes `msg` as JSON and hands it to the client under addr.Serialize() (which
  // fills an empty PayloadType of the caller's address) with the global prefix in
  // front, at the publish QoS, never retained. Does not wait for delivery. Fails
  // when the message has no JSON form, the address has no topic form, or the client
  // refuses the message (not started, disconnected).
  [[nodiscard]] base::Error Publish(Address& addr, const OrimMessage& msg);

  // Put in front of published topics and removed from received ones.
  void SetGlobalTopicPrefix(std::string prefix);
  // Adds a subscription, renewed on every connection; subscribes at once when
  // connected and then waits for the broker's answer.
  [[nodiscard]] base::Error Subscribe(const std::string& topic, uint8_t qos);
  // Drops a subscription; unsubscribes at once when connected.
  [[nodiscard]] base::Error Unsubscribe(const std::string& topic);
  void SetMessageHandler(MessageHandler handler);
  // Registers a receive queue under `name`, replacing any queue, filter record and
  // filter function registered under it before.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> channel);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> channel,
                                 OrimFilter filter);
  void RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> channel,
                                     FilterFunc filter);
  // Removes the queue and its filters.
  void UnregisterChannel(const std::string& name);

  // Whether queue `name` receives a message: its filter function decides when it
  // has one, else its filter record, else it receives everything. A throwing
  // filter is logged and means no.
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const OrimMessage& msg) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A transport for `settings`; it does not connect and cannot fail.
MqttTransport NewMqttTransport(MqttSettings settings);

}  // namespace messaging
