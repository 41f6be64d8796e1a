/*
 * Checks the scanner on sound and damaged JSON text. The object and array tests compare the raw
 * text of each entry, so a number such as 1.50 must come back as written. They also separate two
 * outcomes that are easy to confuse: an empty list for a container without readable entries, and
 * nullopt for text that is no such container.
 */
#include "messaging/json_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace messaging {
namespace {

// Copies the views into strings, giving pairs that compare with == against the expected lists.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Member>& members) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Member& m : members) pairs.emplace_back(m.key, std::string(m.raw));
  return pairs;
}

TEST(ObjectMembers, RawTextOfEachMemberUpToTheFirstDamage) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
  } cases[] = {
      {"empty object", " { } ", std::vector<std::pair<std::string, std::string>>{}},
      {"values keep their text",
       R"({"a": 1.50, "b":"x\"y", "c": {"d": [1, "]"]}, "e": true})",
       std::vector<std::pair<std::string, std::string>>{
           {"a", "1.50"}, {"b", R"("x\"y")"}, {"c", R"({"d": [1, "]"]})"}, {"e", "true"}}},
      {"escaped key", R"({"k\u0041": null})",
       std::vector<std::pair<std::string, std::string>>{{"kA", "null"}}},
      {"damage hides only what follows", R"({"a": 1, "b": , "c": 3})",
       std::vector<std::pair<std::string, std::string>>{{"a", "1"}}},
      {"unterminated string", R"({"a": "open)", std::vector<std::pair<std::string, std::string>>{}},
      {"no object", "[1]", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<Member>> members = objectMembers(c.text);
    // Comparing the two states first ensures that c.want holds a list whenever it is dereferenced
    // below.
    ASSERT_EQ(members.has_value(), c.want.has_value());
    if (members) {
      EXPECT_EQ(Pairs(*members), *c.want);
    }
  }
}

TEST(ArrayElements, RawTextOfEachElement) {
  // The comma inside the string and the nested brackets must not split an element.
  EXPECT_EQ(arrayElements(R"([ 1, "a,b", {"x": [2]} ,[]])"),
            (std::vector<std::string_view>{"1", R"("a,b")", R"({"x": [2]})", "[]"}));
  EXPECT_EQ(arrayElements("[]"), std::vector<std::string_view>{});
  EXPECT_EQ(arrayElements("[1, , 2]"), std::vector<std::string_view>{"1"});
  EXPECT_EQ(arrayElements(R"({"a": 1})"), std::nullopt);
}

TEST(DecodeString, ResolvesEscapesAndRefusesWhatIsNoString) {
  EXPECT_EQ(decodeString(R"("a\nb\u00e9")"), std::optional<std::string>("a\nb\xc3\xa9"));
  EXPECT_EQ(decodeString("12"), std::nullopt);
  EXPECT_EQ(decodeString(R"("bad \q")"), std::nullopt);
  // The escaped quote does not end the string, and the text after the closing quote at index 5 is
  // left alone.
  EXPECT_EQ(endOfString(R"("a\"b" tail)", 0), std::optional<size_t>(6));
  EXPECT_EQ(endOfString(R"("open)", 0), std::nullopt);
}

}  // namespace
}  // namespace messaging
