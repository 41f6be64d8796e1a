/*
 * Pins the JSON writer's exact output in both escape modes. One table covers short texts, a long
 * text makes the appender's buffer grow, and a nested document goes through the whole-value
 * serializer. Some appends start from a non-empty `out`, so a writer that overwrote earlier bytes
 * would fail.
 */
#include "base/json_writer.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace base {
namespace {

TEST(AppendJsonString, EscapesAsEachModeRequires) {
  struct Case {
    const char* name;
    std::string text;
    std::string minimal;
    std::string web_safe;
  } cases[] = {
      {"plain", "abc/+=", R"("abc/+=")", R"("abc/+=")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short forms", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
      {"html", "<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"utf-8", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\"", "\"\xc3\xa9\xe2\x82\xac\""},
      {"separators", "\xe2\x80\xa8|\xe2\x80\xa9", "\"\xe2\x80\xa8|\xe2\x80\xa9\"",
       R"("\u2028|\u2029")"},
      {"broken utf-8", "a\xff\xc3", "\"a\xff\xc3\"", R"("a\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", "\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string minimal = "x";
    AppendJsonString(minimal, c.text, JsonEscape::kMinimal);
    EXPECT_EQ(minimal, "x" + c.minimal);
    std::string web_safe;
    AppendJsonString(web_safe, c.text, JsonEscape::kWebSafe);
    EXPECT_EQ(web_safe, c.web_safe);
  }
}

// A long text whose escapes outgrow the first buffer: every byte still
// arrives, in order, after what `out` held before.
TEST(AppendJsonString, LongTextWithManyEscapes) {
  std::string text;
  std::string minimal = "\"";
  std::string web_safe = "\"";
  for (int i = 0; i < 20000; ++i) {
    // The piece is 7 bytes and grows to 13 in the minimal form, so 140000 bytes of text become
    // 260002 with the quotes. That cannot fit the first room of 140016 bytes, and at least one
    // more read is needed.
    text += std::string("a\x01<\"\xe2\x80\xa8", 7);
    minimal += "a\\u0001<\\\"\xe2\x80\xa8";
    web_safe += R"(a\u0001\u003c\"\u2028)";
  }
  minimal += '"';
  web_safe += '"';
  std::string out = "[";
  AppendJsonString(out, text, JsonEscape::kMinimal);
  EXPECT_EQ(out, "[" + minimal);
  out = "[";
  AppendJsonString(out, text, JsonEscape::kWebSafe);
  EXPECT_EQ(out, "[" + web_safe);
}

TEST(SerializeJson, KeepsKeyOrderAndEscapesStringsInBothModes) {
  // The inner list becomes an array because its elements are not key and value pairs.
  boost::json::value doc = {{"z", "<b>\xff"}, {"a", {1, -2, "\n"}}, {"m", nullptr}};
  EXPECT_EQ(SerializeJson(doc, JsonEscape::kMinimal), "{\"z\":\"<b>\xff\",\"a\":[1,-2,\"\\n\"],\"m\":null}");
  EXPECT_EQ(SerializeJson(doc, JsonEscape::kWebSafe),
            R"({"z":"\u003cb\u003e\ufffd","a":[1,-2,"\n"],"m":null})");
}

}  // namespace
}  // namespace base
