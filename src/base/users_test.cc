#include "base/users.h"

#include <gtest/gtest.h>

#include <functional>

namespace base {
namespace {

// Id 0 is root in both databases on every Linux system; the large id is in
// neither here.
TEST(UserAndGroupNames, NameKnownIdsAndSayWhichIsMissing) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(unsigned)> look_up;
    std::string missing;
  } cases[] = {
      {"user", [](unsigned id) { return UserName(id); }, "no user with id 3999999999"},
      {"group", [](unsigned id) { return GroupName(id); }, "no group with id 3999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> root = c.look_up(0);
    ASSERT_TRUE(root.has_value()) << root.error().message();
    EXPECT_EQ(*root, "root");
    Result<std::string> none = c.look_up(3999999999u);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), c.missing);
  }
}

}  // namespace
}  // namespace base
