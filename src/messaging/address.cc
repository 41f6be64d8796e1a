/*
 * Turns an address record into topic text and back, and cuts a topic in two where its address
 * proper starts. Serialize builds each level through prepComp and joins the levels with slashes;
 * NewAddressFromString splits on the same slashes and colons and fills a record. The two are not
 * inverse for patterns: a bare wildcard after the first level has no colon, so parsing refuses it.
 */
#include "messaging/address.h"

#include <vector>

#include "base/strings.h"

namespace messaging {

std::string Address::prepComp(std::string_view key, std::string_view value) const {
  // A bare wildcard lets the same record describe a subscription pattern.
  if (value == "+" || value == "#") return std::string(value);
  std::string comp(key);
  comp += ':';
  comp += value;
  return comp;
}

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string topic;
  if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "dev") {
    topic = prepComp("pt", PayloadType) + "/" + prepComp("mt", MsgType) + "/" +
            prepComp("rt", ResourceType) + "/" + prepComp("rn", ResourceName) + "/" +
            prepComp("ad", ResourceAddress);
    // The service pair must follow the resource address, because the parser tells the two "ad"
    // levels apart by whether "sv" came before.
    if (ResourceType == "dev") {
      topic += "/" + prepComp("sv", ServiceName) + "/" + prepComp("ad", ServiceAddress);
    }
  }
  if (!GlobalPrefix.empty()) return GlobalPrefix + "/" + topic;
  return topic;
}

base::Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  std::vector<std::string> levels = base::SplitText(topic, '/');
  for (size_t i = 0; i < levels.size(); ++i) {
    std::vector<std::string> pieces = base::SplitText(levels[i], ':');
    // A prefix of several levels fails here: in home/site/pt:j1 the level "site" has no colon and
    // i is 1. Such a topic has to go through DetachGlobalPrefixFromTopic first.
    if (pieces.size() == 1 && i == 0) {
      addr.GlobalPrefix = levels[i];
      continue;
    }
    if (pieces.size() != 2) return base::Fail("Incorrectly formatted address");
    const std::string& key = pieces[0];
    std::string& value = pieces[1];
    if (key == "pt") {
      addr.PayloadType = std::move(value);
    } else if (key == "mt") {
      addr.MsgType = std::move(value);
    } else if (key == "rt") {
      addr.ResourceType = std::move(value);
    } else if (key == "rn") {
      addr.ResourceName = std::move(value);
    } else if (key == "sv") {
      addr.ServiceName = std::move(value);
    } else if (key == "ad") {
      // The same key names two members: which one depends on whether the
      // service part has begun.
      if (!addr.ServiceName.empty()) {
        addr.ServiceAddress = std::move(value);
      } else {
        addr.ResourceAddress = std::move(value);
      }
    }
  }
  return addr;
}

DetachedTopic DetachGlobalPrefixFromTopic(std::string_view topic) {
  std::vector<std::string> levels = base::SplitText(topic, '/');
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].find("pt:") == std::string::npos) continue;
    DetachedTopic out;
    for (size_t j = 0; j < levels.size(); ++j) {
      std::string& part = j < i ? out.prefix : out.rest;
      // No slash goes in front of the first level of either part, so the one at the cut is
      // dropped.
      if (j != 0 && j != i) part += '/';
      part += levels[j];
    }
    return out;
  }
  return {};
}

}  // namespace messaging
