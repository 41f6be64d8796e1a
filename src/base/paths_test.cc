/*
 * Checks path splitting against a table, and folder listing on a scratch folder with real files,
 * folders and a link. Both forms of ListFolder are covered: the one that opens a path itself,
 * whose failures start with "open", and the one that takes a descriptor, whose failures start with
 * the caller's context.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/scratch_dir.h"

namespace base {
namespace {

using testing_support::ScratchDir;
using testing_support::WriteFile;

TEST(SplitPath, FolderAndLastComponent) {
  static const struct {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", ""},
      {"name", ".", "name"},
      {".", ".", "."},
      {"/", "/", ""},
      {"/a", "/", "a"},
      {"//a", "/", "a"},
      {"/a/b", "/a", "b"},
      {"a/b", "a", "b"},
      {"a/b/", "a/b", ""},  // A trailing slash is not skipped.
      {"/a/", "/a", ""},
      {"a//b", "a/", "b"},
      {"./x.log", ".", "x.log"},
      {"/var/log/app.log", "/var/log", "app.log"},
  };
  for (const auto& c : cases) {
    PathSplit split = SplitPath(c.path);
    EXPECT_EQ(split.dir, c.dir) << "\"" << c.path << "\"";
    EXPECT_EQ(split.base, c.base) << "\"" << c.path << "\"";
  }
}

TEST(ListFolder, NamesWithoutDotsOrFailuresNamingThePath) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir / "b", "b"));
  ASSERT_TRUE(WriteFile(dir / ".hidden", ""));
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
  // The target is relative to the folder that holds the link. The listing must show the link under
  // its own name, as one more entry.
  ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);

  Result<std::vector<std::string>> names = ListFolder(dir.path());
  ASSERT_TRUE(names) << names.error().message();
  // A folder lists its names in no promised order, so they are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b", "empty", "link", "sub"}));

  Result<std::vector<std::string>> empty = ListFolder(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // All three fail in the open, before any reading. "b" is a regular file, which O_DIRECTORY
  // refuses; the slash in "b/" demands a folder by itself.
  static const struct {
    const char* name;
    const char* want;
  } failures[] = {
      {"missing", "No such file or directory"},
      {"b", "Not a directory"},
      {"b/", "Not a directory"},
  };
  for (const auto& f : failures) {
    Result<std::vector<std::string>> failed = ListFolder(dir / f.name);
    ASSERT_FALSE(failed) << f.name;
    EXPECT_EQ(failed.error().message(), "open " + (dir / f.name) + ": " + f.want);
  }
}

TEST(ListFolder, ReadsAFolderOpenedWithoutFollowingLinks) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(dir / "sub/x", "x"));

  // O_NOFOLLOW is what the path form does not use, and the reason for a form that takes a
  // descriptor.
  UniqueFd sub(::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(sub.valid());
  Result<std::vector<std::string>> names = ListFolder(std::move(sub), "readdirent sub");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{"x"});

  // A descriptor that is no folder fails with the caller's context.
  UniqueFd file(::open((dir / "sub/x").c_str(), O_RDONLY | O_CLOEXEC));
  // Without O_DIRECTORY the open of a regular file succeeds, so the refusal below has to come from
  // fdopendir.
  ASSERT_TRUE(file.valid());
  Result<std::vector<std::string>> failed = ListFolder(std::move(file), "readdirent x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "readdirent x: Not a directory");
}

}  // namespace
}  // namespace base
