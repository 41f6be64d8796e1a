// What both sides of the core database share when they talk to the core
// service: its endpoint, the request ids and the request record. Stateless but
// for the id generator, which is one per thread.
#pragma once

#include <cstdint>
#include <string>

#include "quorith/quorith_msg.h"

namespace config {
struct Settings;
}

namespace quorith {

// The service's endpoint: Websocket + ":" + WsPort without its fraction.
std::string QuorithHost(const config::Settings& settings);
// A fresh pseudo-random request id, 0 <= id < 100000.
int32_t NewRequestId();
// A request to the service: "sevenOfNine", from "stowline" to "quorith",
// component "config", with `cmd`, `id` and, when not empty, the database.
QuorithMsg QuorithRequest(std::string cmd, int32_t id, std::string db_base64);

}  // namespace quorith
