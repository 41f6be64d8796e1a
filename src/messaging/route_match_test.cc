#include "messaging/route_match.h"

#include <gtest/gtest.h>

namespace messaging {
namespace {

TEST(RouteIncludesTopic, Table) {
  struct Case {
    const char* route;
    const char* topic;
    bool want;
  } cases[] = {
      {"a/#", "a", true},
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "b", false},
      {"a/+", "a/b", true},
      {"a/+", "a/", true},
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"#", "a", true},
      {"#", "", true},
      {"#", "pt:j1/mt:cmd/rt:app/rn:skyrell/ad:1", true},
      {"a/#/c", "a/x/y", true},
      {"a/b+", "a/b+", true},
      {"a/b+", "a/bc", false},
      {"a/b#", "a/b/c", false},
      {"a/b", "a/b", true},
      {"a/b", "a/B", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"+/+", "x/y", true},
      {"+", "", true},
      {"", "", true},
      {"", "a", false},
      {"pt:j1/+/rt:app/#", "pt:j1/mt:cmd/rt:app/rn:s/ad:1", true},
      {"pt:j1/+/rt:dev/#", "pt:j1/mt:cmd/rt:app/rn:s/ad:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " vs " + c.topic);
    EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.want);
  }
}

TEST(Match, EmptyLists) {
  std::vector<std::string> none;
  std::vector<std::string> hash = {"#"};
  std::vector<std::string> a = {"a"};
  EXPECT_TRUE(match(none, none));
  EXPECT_FALSE(match(none, a));
  EXPECT_TRUE(match(hash, none));
  EXPECT_FALSE(match(a, none));
}

}  // namespace
}  // namespace messaging
