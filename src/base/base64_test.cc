/*
 * Pins the encoder and both ways to decode: whole texts through DecodeBase64, and pieces through a
 * Base64StreamDecoder, fed until the text runs out and then closed with Finish. Good input must
 * come back byte for byte. Bad input must give the exact message, and for the stream its offset
 * must not depend on how the text was cut.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace base {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The test vectors of RFC 4648, section 10.
  struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  // Lengths 0 to 6 meet each remainder of 3: "f" ends in two "=", "fo" in one and "foo" in none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    Result<std::string> back = DecodeBase64(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, RoundTripsLargeBinaryAcrossChunkBorders) {
  // Longer than one encode and one decode chunk, and not a multiple of 3.
  std::string bytes(9 * (1 << 20) + 2, '\0');
  std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): the same input on every run.
  for (char& b : bytes) b = static_cast<char>(rng());
  std::string text = EncodeBase64(bytes);
  // 9437186 bytes are 3145728 triples and 2 bytes over, so 3145729 groups or 12582916 characters.
  EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  Result<std::string> back = DecodeBase64(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == bytes);
}

TEST(Base64, RefusesMalformedText) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v Zg==", "illegal base64 data at input byte 8"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {" Zg=", "illegal base64 data at input byte 0"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},
  };
  // The length is tested before the characters: "Zm9v Zg==" has 9, so byte 8 is named, the end of
  // its last whole group, and not the blank at 4. "Zg=a" does not end in "=", so its "=" counts as
  // a bad character, at byte 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = DecodeBase64(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}


// Decodes `text` fed in pieces of `piece` characters (0 = all at once).
base::Result<std::string> DecodeInPieces(std::string_view text, size_t piece) {
  Base64StreamDecoder decoder;
  std::string out;
  // One more than the size keeps the step above zero for an empty text, which then skips Feed and
  // goes straight to Finish.
  if (piece == 0) piece = text.size() + 1;
  for (size_t i = 0; i < text.size(); i += piece) {
    base::Error err = decoder.Feed(text.substr(i, piece), &out);
    if (!err.ok()) return std::unexpected(err);
  }
  base::Error err = decoder.Finish();
  if (!err.ok()) return std::unexpected(err);
  return out;
}

TEST(Base64StreamDecoder, DecodesAcrossEveryPieceBoundary) {
  struct Case {
    const char* text;
    // Carries its own length, since one expected value holds NUL bytes and a C string would end at
    // the first.
    std::string raw;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"AP8A/w==", std::string("\0\xff\0\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
  };
  for (const Case& c : cases) {
    // Pieces of 1 to 3 send every group through the decoder's pending characters, and 4 never
    // leaves any waiting. With 5, "QUJDRA==" decodes "QUJD" at once and holds "R" until "A=="
    // completes it.
    for (size_t piece : {0, 1, 2, 3, 4, 5, 7}) {
      SCOPED_TRACE(std::string(c.text) + " in pieces of " + std::to_string(piece));
      auto got = DecodeInPieces(c.text, piece);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.raw);
    }
  }
}

TEST(Base64StreamDecoder, RefusesWhatIsNotBase64) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"error\":\"unauthorized\"}", "illegal base64 data at input byte 0"},
      {"QUJ", "illegal base64 data at input byte 0"},
      {"QUJDR", "illegal base64 data at input byte 4"},
      {"QUJD\n", "illegal base64 data at input byte 4"},
      {"QU JD", "illegal base64 data at input byte 2"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"QQ=A", "illegal base64 data at input byte 3"},
      {"====", "illegal base64 data at input byte 0"},
      {"QQ==QUJD", "illegal base64 data at input byte 4"},
      {"QQ==Q", "illegal base64 data at input byte 4"},
      {"QUJD-_8=", "illegal base64 data at input byte 4"},
      {"QU=DQUJD", "illegal base64 data at input byte 3"},
      {"QUI=QUJD", "illegal base64 data at input byte 4"},
      {"QUJDQUJD    ", "illegal base64 data at input byte 8"},
      {" QUJDQUJ", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    // A group cut by pieces of 1 or 3 must name the same byte as one seen whole. In "QQ=A" that is
    // 3, the letter after the padding; in "QUJDR" Finish names 4, where the unfinished group
    // starts.
    for (size_t piece : {0, 1, 3}) {
      SCOPED_TRACE(std::string(c.text) + " in pieces of " + std::to_string(piece));
      auto got = DecodeInPieces(c.text, piece);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Base64StreamDecoder, RoundTripsRandomDataInRandomPieces) {
  std::mt19937 rng(42);  // NOLINT(cert-msc51-cpp): the same pieces on every run.
  for (size_t size : {1u, 2u, 3u, 1000u, 65537u, 300001u}) {
    SCOPED_TRACE(size);
    std::string raw(size, '\0');
    for (char& b : raw) b = static_cast<char>(rng());
    std::string text = "prefix";
    // The text already in the string must survive, as the encoder appends.
    AppendBase64(raw, &text);
    ASSERT_EQ(text.substr(0, 6), "prefix");
    text.erase(0, 6);
    ASSERT_EQ(text.size(), EncodedSize(size));

    Base64StreamDecoder decoder;
    std::string out;
    for (size_t i = 0; i < text.size();) {
      size_t piece = rng() % 20000 + 1;
      // The last piece may reach past the end; substr cuts it there.
      ASSERT_TRUE(decoder.Feed(std::string_view(text).substr(i, piece), &out).ok());
      i += piece;
    }
    ASSERT_TRUE(decoder.Finish().ok());
    EXPECT_EQ(out, raw);
  }
}

}  // namespace
}  // namespace base
