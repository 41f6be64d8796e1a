// The route matcher of the messaging library: whether a subscription pattern with
// the MQTT wildcards "+" (one whole level) and "#" (this level and all after it)
// covers a topic. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

// True when `route` covers `topic`. Both are split at every "/" and compared level
// by level with match.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// Compares route levels with topic levels. "+" and "#" are wildcards only as a
// whole level; every other level must equal the topic's byte for byte.
bool match(std::span<const std::string> route, std::span<const std::string> topic);

}  // namespace messaging
