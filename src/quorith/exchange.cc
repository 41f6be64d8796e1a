#include "quorith/exchange.h"

#include <cmath>

#include "config/settings.h"
#include "quorith/vclient.h"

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

int32_t NewRequestId(base::Random& random) {
  return static_cast<int32_t>(random.Next() % 100000);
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

base::Result<std::optional<QuorithMsg>> Exchange(const config::Settings& settings,
                                                 base::Clock& clock, base::Random& random,
                                                 std::string cmd,
                                                 std::string db_base64,
                                                 std::chrono::nanoseconds answer_limit,
                                                 std::chrono::nanoseconds connect_limit) {
  VClient client(QuorithHost(settings), clock);
  // The whole request goes out as one frame through the write buffer.
  if (base::Error e = client.Connect(db_base64.size() + 4096, connect_limit); !e.ok()) {
    return std::unexpected(e);
  }
  const int32_t id = NewRequestId(random);
  std::shared_ptr<MsgQueue> queue = client.AddRequest(id);
  base::IgnoreError(client.Send(QuorithRequest(std::move(cmd), id, std::move(db_base64))));
  std::optional<QuorithMsg> answer = queue->PopFor(answer_limit);
  client.RemoveRequest(id);
  return answer;
}

}  // namespace quorith
