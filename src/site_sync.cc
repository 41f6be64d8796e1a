#include "site_sync.h"

#include <chrono>
#include <optional>
#include <string>

#include "messaging/address.h"
#include "messaging/message.h"
#include "messaging/mqtt_transport.h"

namespace {

constexpr std::chrono::seconds kDeliveryWait{3};

std::string brokerURI(const base::HubPaths& paths) {
  // An IPv6 literal needs brackets in a URI.
  bool v6 = paths.broker_host.find(':') != std::string::npos;
  return "tcp://" + (v6 ? "[" + paths.broker_host + "]" : paths.broker_host) + ":" +
         std::to_string(paths.broker_port);
}

}  // namespace

base::Error sendSkyrellSync(const base::Env& env) {
  messaging::MqttSettings settings;
  settings.server_uri = brokerURI(env.paths);
  settings.client_id = "stowline";
  settings.clean_session = true;
  settings.sub_qos = 1;
  settings.pub_qos = 1;
  messaging::MqttTransport transport = messaging::NewMqttTransport(std::move(settings));
  // A failed Start leaves nothing connected, so there is nothing to stop.
  if (base::Error e = transport.Start(env); !e.ok()) return e;

  messaging::Address addr;
  addr.PayloadType = "j1";
  addr.MsgType = "cmd";
  addr.ResourceType = "app";
  addr.ResourceName = "skyrell";
  addr.ResourceAddress = "1";
  messaging::OrimMessage msg =
      messaging::NewMessage("cmd.site.sync", "skyrell", "string", std::string("full"), std::nullopt,
                            std::nullopt, nullptr, env);
  if (base::Error e = transport.Publish(addr, msg); !e.ok()) {
    transport.Stop();
    return e;
  }
  // Publish does not wait: the client delivers the command while the connection
  // stays open.
  env.clock->SleepFor(kDeliveryWait);
  transport.Stop();
  return {};
}
