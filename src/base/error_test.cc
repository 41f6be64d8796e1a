/*
 * Pins down how an error carries its cause separately from its text. The cases build errors from
 * an errno, from a kind and from plain words, then check that kind, errno and equality follow the
 * way each was built. The last test covers the value-or-error result type made on top of it.
 */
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

// Failure is a flag of its own, so an empty text must not read as success.
TEST(Error, NewIsFailureEvenWithEmptyMessage) {
  EXPECT_FALSE(Error::New("").ok());
  Error e = Error::New("boom");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "boom");
}

TEST(Error, PosixErrorNamesContextAndCause) {
  EXPECT_EQ(PosixError("/x/y", ENOENT).message(), "/x/y: No such file or directory");
}

TEST(Error, PosixErrorCarriesItsErrnoAndKind) {
  const struct {
    int err;
    Error::Kind kind;
  } cases[] = {
      {ENOENT, Error::Kind::kNotFound},
      {ENOSPC, Error::Kind::kNoSpace},
      // Near misses stay apart: a wrong folder, a quota, an I/O failure.
      {ENOTDIR, Error::Kind::kOther},
      {EDQUOT, Error::Kind::kOther},
      {EIO, Error::Kind::kOther},
      {EACCES, Error::Kind::kOther},
  };
  for (const auto& c : cases) {
    Error e = PosixError("write /x", c.err);
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.sys_errno(), c.err) << ErrnoText(c.err);
    EXPECT_EQ(e.kind(), c.kind) << ErrnoText(c.err);
    // Both predicates are checked in both directions: for EDQUOT each must be false, although a
    // full quota resembles a full disk.
    EXPECT_EQ(e.IsNotFound(), c.kind == Error::Kind::kNotFound) << ErrnoText(c.err);
    EXPECT_EQ(e.IsNoSpace(), c.kind == Error::Kind::kNoSpace) << ErrnoText(c.err);
  }
}

TEST(Error, TheCauseIsTheCodeNotTheText) {
  // A library's own words about ENOSPC are still no space.
  Error zip = Error::FromErrno(ENOSPC, "write ../a.zip: Write error: the disk is full");
  EXPECT_TRUE(zip.IsNoSpace());
  EXPECT_EQ(zip.sys_errno(), ENOSPC);
  // The errno's text alone, with no errno behind it, is not.
  Error text = Error::New("write ../a.zip: Write error: No space left on device");
  EXPECT_FALSE(text.IsNoSpace());
  EXPECT_EQ(text.kind(), Error::Kind::kOther);
  EXPECT_EQ(text.sys_errno(), 0);
  // Both sides have the same text, but only the right one carries ENOSPC and its kind, so they
  // differ.
  EXPECT_NE(text, PosixError("write ../a.zip: Write error", ENOSPC));
  EXPECT_EQ(PosixError("write /x", ENOSPC), PosixError("write /x", ENOSPC));
  // A kind without an errno: a rule of ours that stopped a write.
  Error rule = Error::OfKind(Error::Kind::kNoSpace, "not enough free space in /x");
  EXPECT_TRUE(rule.IsNoSpace());
  EXPECT_EQ(rule.sys_errno(), 0);
  // Errno 0 matches no special case and ends as kOther.
  EXPECT_FALSE(Error::FromErrno(0, "no errno").IsNoSpace());
}

TEST(Error, APrefixKeepsTheCause) {
  Error e = PosixError("write /x", ENOSPC).WithPrefix("download stopped: ");
  EXPECT_EQ(e.message(), "download stopped: write /x: No space left on device");
  EXPECT_TRUE(e.IsNoSpace());
  EXPECT_EQ(e.sys_errno(), ENOSPC);
  // Equality also compares kind and errno, so this shows that a prefix adds no cause to a plain
  // error.
  EXPECT_EQ(Error::New("b").WithPrefix("a: "), Error::New("a: b"));
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 3;
  // Fail names no value type; its unexpected side converts to whichever Result<T> is being built.
  Result<int> bad = Fail("nope");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace base
