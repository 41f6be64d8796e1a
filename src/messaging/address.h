// A topic address of the hub's message bus: the structured form of an MQTT topic
// such as pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1, where every level after an optional
// global prefix is one "key:value" component. Plain value type; no shared state, so
// any thread may use its own copies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace messaging {

struct Address {
  std::string GlobalPrefix;     // Levels in front of the address proper; no key.
  std::string PayloadType;      // "pt"; Serialize fills an empty one with "j1".
  std::string MsgType;          // "mt", such as "cmd".
  std::string ResourceType;     // "rt"; Serialize knows "app", "ad" and "dev".
  std::string ResourceName;     // "rn".
  std::string ResourceAddress;  // The first "ad".
  std::string ServiceName;      // "sv"; written only in the "dev" form.
  std::string ServiceAddress;   // The "ad" after "sv".

  // The topic text. Sets an empty PayloadType to "j1" in this record first, so
  // the caller keeps that value. An unknown or empty ResourceType gives the
  // empty text (or GlobalPrefix + "/" when a prefix is set). Never fails.
  std::string Serialize();

  // One level: key + ":" + value, or the value alone when it is exactly one of
  // the MQTT wildcards "+" and "#".
  std::string prepComp(std::string_view key, std::string_view value) const;
};

// Parses a topic text. A first level without a colon is the global prefix; every
// other level must be exactly "key:value" (an empty level, a level without a
// colon or with two colons fails with "Incorrectly formatted address"). Unknown
// keys are skipped; "ad" sets ServiceAddress once a ServiceName has been seen,
// else ResourceAddress.
[[nodiscard]] base::Result<Address> NewAddressFromString(std::string_view topic);

// A topic split where its address proper begins.
struct DetachedTopic {
  std::string prefix;  // The levels before the first level containing "pt:".
  std::string rest;    // That level and all after it.
};

// Splits `topic` in front of the first level that contains "pt:". Without such
// a level both texts are empty.
DetachedTopic DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace messaging
