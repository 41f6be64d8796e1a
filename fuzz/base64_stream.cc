// The streaming base64 decoder of downloads, fed in pieces of varying size and
// compared with the whole-buffer decoder: the same bytes, or both fail.
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece sizes, so cuts fall at every position.
  const size_t step = 1 + data[0] % 7;
  std::string_view text = fuzz::AsText(data + 1, size - 1);

  base::Base64StreamDecoder decoder;
  std::string streamed;
  bool stream_ok = true;
  size_t at = 0;
  for (size_t piece = step; at < text.size(); piece = piece % 13 + step) {
    std::string_view part = text.substr(at, piece);
    at += part.size();
    if (!decoder.Feed(part, &streamed).ok()) {
      stream_ok = false;
      break;
    }
  }
  if (stream_ok) {
    fuzz::Check(decoder.consumed() == text.size(), "the decoder lost count of its input");
    stream_ok = decoder.Finish().ok();
  }

  base::Result<std::string> whole = base::DecodeBase64(text);
  fuzz::Check(stream_ok == whole.has_value(), "the decoders disagree on validity");
  if (stream_ok) fuzz::Check(streamed == *whole, "the decoders give different bytes");
  return 0;
}
