#include "quorith/exchange.h"

#include <cmath>
#include <random>

#include "config/functions.h"

namespace quorith {

std::string QuorithHost(const config::Settings& settings) {
  // The port is a JSON number in the settings; anything that is not a plausible
  // whole number of that size would make the cast undefined.
  long long port = 0;
  if (std::isfinite(settings.WsPort) && std::fabs(settings.WsPort) < 1e15) {
    port = static_cast<long long>(settings.WsPort);
  }
  return settings.Websocket + ":" + std::to_string(port);
}

int32_t NewRequestId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, 99999)(rng);
}

QuorithMsg QuorithRequest(std::string cmd, int32_t id, std::string db_base64) {
  QuorithMsg m;
  m.Ver = "sevenOfNine";
  m.Msg.Type = "request";
  m.Msg.Src = "stowline";
  m.Msg.Dst = "quorith";
  m.Msg.Data.Cmd = std::move(cmd);
  m.Msg.Data.Component = AnyJson::String("config");
  m.Msg.Data.RequestID = id;
  m.Msg.Data.Param.Quorith.DB = std::move(db_base64);
  return m;
}

}  // namespace quorith
