#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace util {
namespace {

// EVP_EncodeBlock and EVP_DecodeBlock take an int length: large inputs go
// through in whole groups of this many.
constexpr size_t kEncodeChunk = 3 * (1 << 20);
constexpr size_t kDecodeChunk = 4 * (1 << 20);

bool inAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kEncodeChunk) {
    size_t n = std::min(kEncodeChunk, bytes.size() - at);
    // The NUL written after each chunk lands on the next chunk's first byte or,
    // at the end, on the string's own terminator.
    int got = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                              reinterpret_cast<const unsigned char*>(bytes.data() + at),
                              static_cast<int>(n));
    written += static_cast<size_t>(got);
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // EVP_DecodeBlock passes over blanks at either end and counts "=" as zero
  // bits, so the text is checked here and the padding taken off afterwards.
  if (text.size() % 4 != 0) {
    return Fail("illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4));
  }
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!inAlphabet(static_cast<unsigned char>(text[i]))) {
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
  }
  std::string out(3 * (text.size() / 4), '\0');
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kDecodeChunk) {
    size_t n = std::min(kDecodeChunk, text.size() - at);
    int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                              reinterpret_cast<const unsigned char*>(text.data() + at),
                              static_cast<int>(n));
    if (got < 0) return Fail("illegal base64 data at input byte " + std::to_string(at));
    written += static_cast<size_t>(got);
  }
  out.resize(written - padding);
  return out;
}

}  // namespace util
