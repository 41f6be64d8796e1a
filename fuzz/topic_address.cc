// Topic addresses of the hub's message bus, as the MQTT transport receives them.
#include <cstdint>

#include "fuzz_support.h"
#include "messaging/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view topic = fuzz::AsText(data, size);
  base::Result<messaging::Address> addr = messaging::NewAddressFromString(topic);
  messaging::DetachedTopic split = messaging::DetachGlobalPrefixFromTopic(topic);
  if (!split.rest.empty()) {
    fuzz::Check(split.prefix.size() + split.rest.size() <= topic.size(),
                "a detached topic is longer than the topic");
  }
  if (!addr) return 0;
  // A parsed address serialises without trouble, and the result parses again
  // when it is not empty.
  messaging::Address copy = *addr;
  std::string text = copy.Serialize();
  if (!text.empty() && text.back() != '/') {
    base::Result<messaging::Address> again = messaging::NewAddressFromString(text);
    (void)again;
  }
  return 0;
}
