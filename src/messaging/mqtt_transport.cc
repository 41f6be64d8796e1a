#include "messaging/mqtt_transport.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "logger/structured.h"
#include "messaging/route_match.h"

namespace messaging {
namespace {

using logger::Level;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kKeepAlive{30};
constexpr seconds kConnectTimeout{30};
constexpr seconds kMinReconnectWait{1};
constexpr std::chrono::minutes kMaxReconnectWait{10};
constexpr milliseconds kQuiesce{250};
// Waits on the client's own answers. The client ends a connect attempt after
// kConnectTimeout itself; these only keep a stuck client from hanging the caller.
constexpr seconds kConnectDeadline = kConnectTimeout + seconds(5);
constexpr seconds kRequestDeadline{30};

std::string errorText(const mqtt::exception& e) { return e.what(); }

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs the outcome of the subscription made from the connected handler, where
// waiting on the request would stall the client's own thread.
class SubscribeListener final : public mqtt::iaction_listener {
 public:
  void on_failure(const mqtt::token& tok) override {
    logger::Log(Level::kError,
                "Can't subscribe. Error :" + errorText(mqtt::exception(tok.get_return_code())));
  }
  void on_success(const mqtt::token&) override {}
};

}  // namespace

struct MqttTransport::Impl {
  explicit Impl(MqttSettings s) : settings(std::move(s)) {}

  base::Error connectOnce();
  void onConnect(mqtt::async_client& client);
  void onConnectionLost(mqtt::async_client& client, const std::string& cause);
  void onMessage(mqtt::async_client& client, const mqtt::const_message_ptr& msg);
  void dispatch(const std::string& received_topic, std::string_view payload);
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const OrimMessage& msg) const;

  const MqttSettings settings;
  const int startFailRetryCount = 10;

  // The registration maps may change while the client's threads read them; the
  // handlers take copies under this lock and call out without it.
  mutable std::mutex mu;
  MessageHandler msgHandler;                                      // Guarded by mu.
  std::map<std::string, uint8_t> subs;                            // Guarded by mu.
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;  // Guarded by mu.
  std::map<std::string, OrimFilter> subFilters;                   // Guarded by mu.
  std::map<std::string, FilterFunc> subFilterFuncs;               // Guarded by mu.
  std::string globalTopicPrefix;                                  // Guarded by mu.

  SubscribeListener subscribeListener;
  // Tokens the owner's thread has waited on. The client's thread may still be
  // finishing its signal on a token when the waiter wakes, so a token is released
  // only after its client is gone (destroying the client synchronises with that
  // thread). Owner's thread only.
  std::vector<mqtt::token_ptr> spentTokens;
  // Set by Start once connected, cleared by Stop. Declared last so that it is
  // destroyed first: no callback runs once the members above are gone.
  std::unique_ptr<mqtt::async_client> client;
};

base::Error MqttTransport::Impl::connectOnce() {
  // Every attempt gets a client of its own, destroyed when the attempt fails: a
  // client whose first connect failed would otherwise keep reconnecting in the
  // background, which disconnect() cannot stop.
  mqtt::token_ptr tok;  // Declared first, so it outlives a failed attempt's client.
  std::unique_ptr<mqtt::async_client> cli;
  try {
    cli = std::make_unique<mqtt::async_client>(settings.server_uri, settings.client_id);
  } catch (const mqtt::exception& e) {
    return base::Error::New(errorText(e));
  }
  mqtt::async_client* raw = cli.get();
  cli->set_connected_handler([this, raw](const std::string&) { onConnect(*raw); });
  cli->set_connection_lost_handler(
      [this, raw](const std::string& cause) { onConnectionLost(*raw, cause); });
  cli->set_message_callback(
      [this, raw](const mqtt::const_message_ptr& msg) { onMessage(*raw, msg); });

  mqtt::connect_options_builder opts;
  // MQTTVERSION_DEFAULT: 3.1.1, one more try as 3.1 when the broker refuses it.
  opts.mqtt_version(MQTTVERSION_DEFAULT)
      .clean_session(settings.clean_session)
      .automatic_reconnect(kMinReconnectWait, kMaxReconnectWait)
      .keep_alive_interval(kKeepAlive)
      .connect_timeout(kConnectTimeout);
  if (!settings.user.empty()) opts.user_name(settings.user);
  if (!settings.password.empty()) opts.password(settings.password);
  try {
    tok = cli->connect(opts.finalize());
    if (!tok->wait_for(kConnectDeadline)) {
      return base::Error::New("connecting to " + settings.server_uri + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return base::Error::New(errorText(e));
  }
  spentTokens.push_back(std::move(tok));
  client = std::move(cli);
  return {};
}

void MqttTransport::Impl::onConnect(mqtt::async_client& cli) {
  logger::Log(Level::kInfo, "<MqttAd> Connection established with MQTT broker .");
  std::map<std::string, uint8_t> topics;
  {
    std::lock_guard<std::mutex> lock(mu);
    topics = subs;
  }
  if (topics.empty()) return;
  auto filters = std::make_shared<mqtt::string_collection>();
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [topic, q] : topics) {
    filters->push_back(topic);
    qos.push_back(q);
  }
  try {
    cli.subscribe(filters, qos, nullptr, subscribeListener);
  } catch (const mqtt::exception& e) {
    logger::Log(Level::kError, "Can't subscribe. Error :" + errorText(e));
  }
}

void MqttTransport::Impl::onConnectionLost(mqtt::async_client&, const std::string& cause) {
  // The client never reports a cause; say so rather than print nothing.
  logger::Log(Level::kError, "<MqttAd> Connection lost with MQTT broker . Error : " +
                                 (cause.empty() ? std::string("cause not reported") : cause));
}

void MqttTransport::Impl::onMessage(mqtt::async_client&, const mqtt::const_message_ptr& msg) {
  if (!msg) return;
  const std::string& payload = msg->get_payload_str();
  dispatch(msg->get_topic(), payload);
}

void MqttTransport::Impl::dispatch(const std::string& received_topic, std::string_view payload) {
  logger::Log(Level::kDebug, "<MqttAd> New msg from TOPIC: " + received_topic);
  std::string prefix;
  MessageHandler handler;
  std::vector<std::pair<std::string, std::shared_ptr<MessageCh>>> channels;
  {
    std::lock_guard<std::mutex> lock(mu);
    prefix = globalTopicPrefix;
    handler = msgHandler;
    channels.assign(subChannels.begin(), subChannels.end());
  }
  std::string topic =
      prefix.empty() ? received_topic : DetachGlobalPrefixFromTopic(received_topic).rest;
  base::Result<Address> addr = NewAddressFromString(topic);
  if (!addr) {
    logger::Log(Level::kError, "<MqttAd> Error processing address :" + addr.error().message());
    return;
  }
  ReadMessage read = NewMessageFromBytes(payload);
  if (handler) {
    if (!read.error.ok()) {
      logger::Log(Level::kDebug, payload);
      logger::Log(Level::kError, "<MqttAd> Error processing payload :" + read.error.message());
    } else {
      // An exception must not unwind into the client's C code.
      try {
        handler(topic, *addr, read.msg, payload);
      } catch (...) {
        logger::Log(Level::kError, "<MqttAd> Message handler CRASHED with error :" +
                                       failureText(std::current_exception()));
      }
    }
  }
  for (const auto& [name, channel] : channels) {
    if (!channel || !isChannelInterested(name, topic, *addr, read.msg)) continue;
    if (!channel->TryPush(Message{topic, *addr, read.msg})) {
      logger::Log(Level::kInfo, "<MqttAd> Channel is not ready");
    }
  }
}

bool MqttTransport::Impl::isChannelInterested(const std::string& name, const std::string& topic,
                                              const Address& addr, const OrimMessage& msg) const {
  try {
    FilterFunc func;
    std::optional<OrimFilter> record;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (auto it = subFilterFuncs.find(name); it != subFilterFuncs.end()) func = it->second;
      if (auto it = subFilters.find(name); it != subFilters.end()) record = it->second;
    }
    if (func) return func(topic, addr, msg);
    if (record) {
      return RouteIncludesTopic(record->Topic, topic) &&
             (record->Service == "*" || record->Service == msg.Service) &&
             (record->Interface == "*" || record->Interface == msg.Type);
    }
    return true;
  } catch (...) {
    logger::Log(Level::kError,
                "<MqttAd> Filter CRASHED with error :" + failureText(std::current_exception()));
    return false;
  }
}

MqttTransport::MqttTransport(MqttSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
MqttTransport::~MqttTransport() = default;
MqttTransport::MqttTransport(MqttTransport&&) noexcept = default;
MqttTransport& MqttTransport::operator=(MqttTransport&&) noexcept = default;

MqttTransport NewMqttTransport(MqttSettings settings) { return MqttTransport(std::move(settings)); }

base::Error MqttTransport::Start(const base::Env& env) {
  logger::Log(Level::kInfo, "<MqttAd> Connecting to MQTT broker ");
  base::Error last;
  for (int n = 1; n < impl_->startFailRetryCount; ++n) {
    base::Error e = impl_->connectOnce();
    if (e.ok()) return {};
    last = std::move(e);
    int pause = n * n;
    logger::Log(Level::kInfo, "<MqttAd> Connection failed , retrying after " +
                                  std::to_string(pause) + " sec.... ");
    env.clock->SleepFor(seconds(pause));
  }
  return last;
}

void MqttTransport::Stop() {
  if (!impl_->client) return;
  try {
    impl_->spentTokens.push_back(impl_->client->disconnect(kQuiesce));
    impl_->spentTokens.back()->wait_for(kQuiesce + seconds(5));
  } catch (const mqtt::exception&) {  // NOLINT(bugprone-empty-catch)
    // Already disconnected: nothing is left to end.
  }
  // Destroying the client also ends any reconnection still under way.
  impl_->client.reset();
  impl_->spentTokens.clear();
}

base::Error MqttTransport::Publish(Address& addr, const OrimMessage& msg) {
  base::Result<std::string> json = EncodeMessage(msg);
  std::string topic = addr.Serialize();
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    prefix = impl_->globalTopicPrefix;
  }
  Address proper = addr;
  proper.GlobalPrefix.clear();
  bool has_topic = !proper.Serialize().empty();
  if (!prefix.empty()) topic = topic.starts_with('/') ? prefix + topic : prefix + "/" + topic;
  if (!json) return json.error();
  // An unknown resource type has no topic; a bare prefix ("home/") would be a
  // wrong one.
  if (!has_topic) {
    return base::Error::New("cannot publish: resource type \"" + addr.ResourceType +
                            "\" has no topic form");
  }
  logger::Log(Level::kDebug, "<MqttAd> Publishing msg to topic:" + topic);
  if (!impl_->client) return base::Error::New("cannot publish to " + topic + ": not connected");
  try {
    // The token is not kept: delivery happens on the client's threads.
    impl_->client->publish(topic, json->data(), json->size(), impl_->settings.pub_qos, false);
  } catch (const mqtt::exception& e) {
    return base::Error::New("cannot publish to " + topic + ": " + errorText(e));
  }
  return {};
}

void MqttTransport::SetGlobalTopicPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->globalTopicPrefix = std::move(prefix);
}

base::Error MqttTransport::Subscribe(const std::string& topic, uint8_t qos) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->subs[topic] = qos;
  }
  if (!impl_->client || !impl_->client->is_connected()) return {};
  try {
    impl_->spentTokens.push_back(impl_->client->subscribe(topic, qos));
    if (!impl_->spentTokens.back()->wait_for(kRequestDeadline)) {
      return base::Error::New("subscribing to " + topic + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return base::Error::New("subscribing to " + topic + ": " + errorText(e));
  }
  return {};
}

base::Error MqttTransport::Unsubscribe(const std::string& topic) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->subs.erase(topic);
  }
  if (!impl_->client || !impl_->client->is_connected()) return {};
  try {
    impl_->spentTokens.push_back(impl_->client->unsubscribe(topic));
    if (!impl_->spentTokens.back()->wait_for(kRequestDeadline)) {
      return base::Error::New("unsubscribing from " + topic + " timed out");
    }
  } catch (const mqtt::exception& e) {
    return base::Error::New("unsubscribing from " + topic + ": " + errorText(e));
  }
  return {};
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->msgHandler = std::move(handler);
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> channel) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->subChannels[name] = std::move(channel);
  impl_->subFilters.erase(name);
  impl_->subFilterFuncs.erase(name);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> channel,
                                              OrimFilter filter) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->subChannels[name] = std::move(channel);
  impl_->subFilters[name] = std::move(filter);
  impl_->subFilterFuncs.erase(name);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name,
                                                  std::shared_ptr<MessageCh> channel,
                                                  FilterFunc filter) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->subChannels[name] = std::move(channel);
  impl_->subFilters.erase(name);
  impl_->subFilterFuncs[name] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->subChannels.erase(name);
  impl_->subFilters.erase(name);
  impl_->subFilterFuncs.erase(name);
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic,
                                        const Address& addr, const OrimMessage& msg) const {
  return impl_->isChannelInterested(name, topic, addr, msg);
}

}  // namespace messaging
