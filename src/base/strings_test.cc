/*
 * Pins the edge cases: empty text, doubled and trailing separators, and lists of no, one and
 * several pieces.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitText, KeepsEmptyPieces) {
  EXPECT_EQ(SplitText("", '/'), std::vector<std::string>{""});
  // Three separators give four pieces, two of them empty.
  EXPECT_EQ(SplitText("a//b/", '/'), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(JoinText, PutsTheSeparatorOnlyBetweenPieces) {
  EXPECT_EQ(JoinText({}, ", "), "");
  EXPECT_EQ(JoinText({"nvm"}, ", "), "nvm");
  EXPECT_EQ(JoinText({"nvm", "quorith", "larkbell"}, ", "), "nvm, quorith, larkbell");
  EXPECT_EQ(JoinText({"a", "b"}, "; "), "a; b");
}

}  // namespace
}  // namespace base
