// The message envelope, read from an MQTT payload as the transport does.
#include <cstdint>

#include "fuzz_support.h"
#include "messaging/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  messaging::ReadMessage read = messaging::NewMessageFromBytes(fuzz::AsText(data, size));
  if (!read.error.ok()) return 0;
  // A message read whole is written again; floats that read back are finite,
  // so the writer cannot refuse it, and the written text reads back.
  base::Result<std::string> text = messaging::EncodeMessage(read.msg);
  fuzz::Check(text.has_value(), "a message read without error cannot be written");
  messaging::ReadMessage again = messaging::NewMessageFromBytes(*text);
  fuzz::Check(again.error.ok(), "a written message does not read back");
  // The writer puts U+FFFD in place of bytes that are not UTF-8, on purpose;
  // texts stay the same only when every byte and escape was plain ASCII.
  std::string_view input = fuzz::AsText(data, size);
  for (unsigned char c : input) {
    if (c >= 0x80) return 0;
  }
  if (input.find("\\u") != std::string_view::npos) return 0;
  fuzz::Check(again.msg.Type == read.msg.Type && again.msg.Service == read.msg.Service &&
                  again.msg.ValueType == read.msg.ValueType,
              "type, service or value type changed on the way round");
  fuzz::Check(again.msg.Value == read.msg.Value, "the value changed on the way round");
  return 0;
}
