#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, EmptyIsSuccessAndCarriesNoMessage) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
}

TEST(Error, NewIsFailureEvenWithEmptyMessage) {
  EXPECT_FALSE(Error::New("").ok());
  Error e = Error::New("boom");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "boom");
}

TEST(Error, PosixErrorNamesContextAndCause) {
  EXPECT_EQ(PosixError("/x/y", ENOENT).message(), "/x/y: No such file or directory");
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Fail("nope");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace base
