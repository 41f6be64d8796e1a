#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace base {
namespace {

// EVP_DecodeBlock and EVP_EncodeBlock take int lengths; larger inputs go
// through in pieces of this many characters (a multiple of 4 and of 3).
constexpr size_t kBlockPiece = size_t{1} << 30;

// The standard alphabet as a table: checking is one lookup per character.
constexpr std::array<bool, 256> kAlphabet = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view(
           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool InAlphabet(unsigned char c) { return kAlphabet[c]; }

base::Error IllegalAt(uint64_t offset) {
  return base::Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes `text` (a multiple of 4 characters, all in the alphabet, no padding).
void DecodeClean(std::string_view text, std::string* out) {
  while (!text.empty()) {
    size_t piece = std::min(text.size(), kBlockPiece);
    size_t old = out->size();
    out->resize(old + piece / 4 * 3);
    // Cannot fail: every character was checked against the alphabet.
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data() + old),
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(piece));
    text.remove_prefix(piece);
  }
}

// Decodes `text` (a multiple of 4 characters) when every one of them is in the
// alphabet; otherwise leaves `*out` as it was and returns false. EVP_DecodeBlock
// refuses other characters inside the text and drops blanks at its ends, which
// shows in its length; but it takes "=" anywhere as zero bits, so "=" is
// looked for first.
bool DecodeIfClean(std::string_view text, std::string* out) {
  if (text.find('=') != std::string_view::npos) return false;
  size_t old = out->size();
  while (!text.empty()) {
    size_t piece = std::min(text.size(), kBlockPiece);
    size_t at = out->size();
    out->resize(at + piece / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data() + at),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(piece));
    if (n < 0 || static_cast<size_t>(n) != piece / 4 * 3) {
      out->resize(old);
      return false;
    }
    text.remove_prefix(piece);
  }
  return true;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, &out);
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // The whole text is checked first, so that a malformed one is named by its
  // first fault in reading order: its length, then a character.
  if (text.size() % 4 != 0) return std::unexpected(IllegalAt(text.size() / 4 * 4));
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!InAlphabet(static_cast<unsigned char>(text[i]))) return std::unexpected(IllegalAt(i));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64StreamDecoder decoder;
  if (Error e = decoder.Feed(text, &out); !e.ok()) return std::unexpected(e);
  if (Error e = decoder.Finish(); !e.ok()) return std::unexpected(e);
  return out;
}

void AppendBase64(std::string_view raw, std::string* out) {
  std::string& text = *out;
  size_t written = text.size();
  text.resize(written + EncodedSize(raw.size()) + 1);  // EVP_EncodeBlock adds a NUL.
  while (!raw.empty()) {
    size_t piece = std::min(raw.size(), kBlockPiece / 4 * 3);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(piece)));
    raw.remove_prefix(piece);
  }
  text.resize(written);
}

base::Error Base64StreamDecoder::decodeGroup(const char* group, std::string* out) {
  uint64_t start = consumed_ - pending_size_;
  if (padded_) return IllegalAt(start);
  char clean[4];
  int pad = 0;
  for (size_t k = 0; k < 4; ++k) {
    unsigned char c = static_cast<unsigned char>(group[k]);
    if (InAlphabet(c) && pad == 0) {
      clean[k] = group[k];
    } else if (c == '=' && k >= 2) {
      clean[k] = 'A';
      ++pad;
    } else {
      return IllegalAt(start + k);
    }
  }
  unsigned char bytes[4];
  EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(clean), 4);
  out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(3 - pad));
  padded_ = pad > 0;
  return {};
}

base::Error Base64StreamDecoder::Feed(std::string_view text, std::string* out) {
  // Complete a group left over from the previous piece.
  if (pending_size_ > 0) {
    size_t take = std::min(4 - pending_size_, text.size());
    text.copy(pending_ + pending_size_, take);
    pending_size_ += take;
    consumed_ += take;
    text.remove_prefix(take);
    if (pending_size_ < 4) return {};
    base::Error err = decodeGroup(pending_, out);
    pending_size_ = 0;
    if (!err.ok()) return err;
  }

  // Whole groups straight from the piece. The common case, a run of clean
  // groups, is decoded (and checked) by EVP_DecodeBlock alone; only when that
  // refuses does the run get scanned, to find the padding or the bad character.
  size_t whole = text.size() / 4 * 4;
  if (!padded_ && DecodeIfClean(text.substr(0, whole), out)) {
    consumed_ += whole;
    text.copy(pending_, text.size() - whole, whole);
    pending_size_ = text.size() - whole;
    consumed_ += pending_size_;
    return {};
  }
  size_t clean = whole;
  for (size_t k = 0; k < whole; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (InAlphabet(c)) continue;
    if (c != '=') return IllegalAt(consumed_ + k);
    clean = k / 4 * 4;
    break;
  }
  if (clean > 0 && padded_) return IllegalAt(consumed_);
  DecodeClean(text.substr(0, clean), out);
  consumed_ += clean;
  for (size_t k = clean; k < whole; k += 4) {
    consumed_ += 4;
    pending_size_ = 4;  // Lets decodeGroup name the group's offset.
    base::Error err = decodeGroup(text.data() + k, out);
    pending_size_ = 0;
    if (!err.ok()) return err;
  }

  // Keep the tail for the next piece.
  size_t rest = text.size() - whole;
  std::copy_n(text.data() + whole, rest, pending_);
  pending_size_ = rest;
  consumed_ += rest;
  return {};
}

base::Error Base64StreamDecoder::Finish() {
  if (pending_size_ != 0) return IllegalAt(consumed_ - pending_size_);
  return {};
}

}  // namespace base
