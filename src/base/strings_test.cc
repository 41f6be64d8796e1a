/*
 * Pins that empty pieces are kept: the three separators in "a//b/" give four pieces.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitText, KeepsEmptyPieces) {
  EXPECT_EQ(SplitText("", '/'), std::vector<std::string>{""});
  EXPECT_EQ(SplitText("a//b/", '/'), (std::vector<std::string>{"a", "", "b", ""}));
}

}  // namespace
}  // namespace base
