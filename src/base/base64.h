// Base64 after RFC 4648: the standard alphabet, "=" padding to a whole group of
// four, no line breaks. Whole texts (EncodeBase64, DecodeBase64) and, for
// archives too large to hold in memory, streams: EncodedSize gives the encoded
// length ahead of the encoding, AppendBase64 encodes piece by piece and
// Base64StreamDecoder decodes text that arrives in pieces of any size. The
// functions are stateless and safe from any thread; a decoder belongs to one
// transfer and one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string EncodeBase64(std::string_view bytes);

// Strict: the text's length is a multiple of four, every character is of the
// alphabet, and "=" stands only as the last one or two. The empty text gives
// no bytes.
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

// The length of the base64 text of `raw_size` bytes.
constexpr uint64_t EncodedSize(uint64_t raw_size) { return (raw_size + 2) / 3 * 4; }

// Appends the base64 text of `raw` to `*out`. A stream is encoded in pieces of
// a multiple of 3 bytes; only the last piece may be shorter, and its padding
// ends the text.
void AppendBase64(std::string_view raw, std::string* out);

class Base64StreamDecoder {
 public:
  // Decodes `text`, a piece of the whole, and appends the bytes that are
  // complete to `*out`. Up to three characters wait for the next piece.
  // An error (a character outside the alphabet, text after the padding) is final.
  [[nodiscard]] base::Error Feed(std::string_view text, std::string* out);
  // Checks that the text ended on a whole group of four characters.
  [[nodiscard]] base::Error Finish();
  // Characters consumed so far, including those still waiting.
  uint64_t consumed() const { return consumed_; }

 private:
  [[nodiscard]] base::Error decodeGroup(const char* group, std::string* out);

  char pending_[4] = {};
  size_t pending_size_ = 0;
  bool padded_ = false;  // A group with "=" has ended the text.
  uint64_t consumed_ = 0;
};

}  // namespace base
