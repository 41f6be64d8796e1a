#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace util {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The test vectors of RFC 4648, section 10.
  struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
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
  std::mt19937 rng(7);
  for (char& b : bytes) b = static_cast<char>(rng());
  std::string text = EncodeBase64(bytes);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = DecodeBase64(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace util
