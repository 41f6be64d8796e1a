#include "base/json_writer.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needsEscape(unsigned char b, JsonEscape escape) {
  if (b < 0x20 || b == '"' || b == '\\') return true;
  return escape == JsonEscape::kWebSafe && (b == '<' || b == '>' || b == '&');
}

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

// The length of the valid UTF-8 sequence at text[i] and its code point; a
// length of 0 when the bytes there are not one.
size_t utf8Sequence(std::string_view text, size_t i, uint32_t* cp) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b >= 0xF5 || b == 0xC0 || b == 0xC1 || i + len > text.size()) return 0;
  uint32_t value = len == 4 ? (b & 0x07) : len == 3 ? (b & 0x0F) : (b & 0x1F);
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscape escape) {
  out += '"';
  size_t plain = 0;  // Start of the run of bytes that need no escape.
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80 && escape == JsonEscape::kWebSafe) {
      uint32_t cp = 0;
      size_t len = utf8Sequence(text, i, &cp);
      // Line and paragraph separators break JavaScript string literals.
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(text.data() + plain, i - plain);
      if (len == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      }
      plain = i;
      continue;
    }
    if (!needsEscape(b, escape)) {
      ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    appendEscape(out, b);
    plain = ++i;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace base
