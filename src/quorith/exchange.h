// What both sides of the core database share when they talk to the core
// service: its endpoint, the request ids, the request record and the one
// request/answer exchange. Runs on the caller's thread; the client's io thread
// only hands the answer over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "quorith/quorith_msg.h"

namespace config {
struct Settings;
}

namespace quorith {

// The service's endpoint: Websocket + ":" + WsPort without its fraction.
std::string QuorithHost(const config::Settings& settings);
// A fresh pseudo-random request id from `random`, 0 <= id < 100000.
int32_t NewRequestId(base::Random& random);
// A request to the service: "sevenOfNine", from "stowline" to "quorith",
// component "config", with `cmd`, `id` and, when not empty, the database.
QuorithMsg QuorithRequest(std::string cmd, int32_t id, std::string db_base64);

// One request and its answer over a fresh VClient: dials until the service is
// there, sends QuorithRequest(cmd, <fresh id>, db_base64) and waits at most
// `answer_limit`, counted from the end of the send, for the answer to that id.
// Empty when none came in time; a failed send is not reported, since the
// request then runs into its time limit. Fails only when the connection cannot
// be set up within `connect_limit`. `clock` takes the client's pauses between
// dials; the id is drawn from `random`.
[[nodiscard]] base::Result<std::optional<QuorithMsg>> Exchange(
    const config::Settings& settings, base::Clock& clock, base::Random& random, std::string cmd,
    std::string db_base64,
    std::chrono::nanoseconds answer_limit, std::chrono::nanoseconds connect_limit);

}  // namespace quorith
