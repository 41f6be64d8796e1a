// The message envelope of the hub's message bus (payload type "j1"): a typed value
// with its type, service, tags, properties, version, creation time and ids, written
// as one compact JSON object and read back from received bytes. Plain value types;
// no shared state, so any thread may use its own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace messaging {

using Tags = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

// The value of a message, as its value type names it ("string", "int", "bool",
// "float", then "int_map", "str_map", "bool_map", "float_map", then "int_array",
// "str_array", "bool_array", "float_array"). std::monostate is a missing value
// (written as null); maps are written sorted by key.
using MessageValue =
    std::variant<std::monostate, std::string, int64_t, bool, double, std::map<std::string, int64_t>,
                 std::map<std::string, std::string>, std::map<std::string, bool>,
                 std::map<std::string, double>, std::vector<int64_t>, std::vector<std::string>,
                 std::vector<bool>, std::vector<double>>;

// A point in time together with the UTC offset of the zone it was taken in.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  std::chrono::seconds utc_offset{0};
};

struct OrimMessage {
  std::string Type;                       // "type", such as "cmd.site.sync".
  std::string Service;                    // "serv".
  std::string ValueType;                  // "val_t".
  MessageValue Value;                     // "val".
  std::optional<std::string> ValueObj;    // Raw "val" of a received "object"; never written.
  std::optional<messaging::Tags> Tags;    // "tags"; missing is written as null.
  std::optional<Props> Properties;        // "props"; missing is written as null.
  std::string Version;                    // "ver"; "1" in every built message.
  std::string CorrelationID;              // "corid": the UID of the message answered.
  std::optional<ZonedTime> CreationTime;  // "ctime"; missing in a received message.
  std::string UID;                        // "uid": a random v4 UUID, 36 characters.
};

// Builds a message to send: version "1", the current local time from env.clock,
// a new random v4 UUID, and CorrelationID = answered->UID when `answered` is given.
// Takes over the value, properties and tags. Never fails.
OrimMessage NewMessage(std::string type, std::string service, std::string value_type,
                       MessageValue value, std::optional<Props> props, std::optional<Tags> tags,
                       const OrimMessage* answered, const base::Env& env);

// The message as one compact JSON object with the keys "type", "serv", "val_t",
// "val", "tags", "props", "ver", "corid", "ctime", "uid" in this order. <, > and &
// inside strings are written as \u003c, \u003e and \u0026; floats in the shortest
// form that reads back. Fails only for a float that is NaN or infinite.
[[nodiscard]] base::Result<std::string> EncodeMessage(const OrimMessage& msg);

// "ctime" form: RFC 3339 with the offset (Z for zero) and up to nine fraction
// digits, trailing zeros and a bare decimal point dropped.
std::string FormatCreationTime(const ZonedTime& t);

// A message read from received bytes, and the failure reading recorded, if any.
struct ReadMessage {
  OrimMessage msg;
  base::Error error;
};

// Reads the top-level members of a received payload. Always returns every member
// it could read; "tags", "ver" and "ctime" are not read. `error` is set when
// "type", "serv" or "val_t" is missing or not a string, when the value cannot be
// read as its value type, or when a member of a map value or of "props" cannot be
// taken as its type; it then holds the first such failure.
ReadMessage NewMessageFromBytes(std::string_view payload);

}  // namespace messaging
