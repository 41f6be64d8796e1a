/*
 * Runs ReadSecretFile on real files, links, a FIFO and a redirected standard input, and checks
 * both the secret returned and the full text of each refusal. writeSecret makes files with a
 * chosen mode, and StdinFrom swaps standard input for the "-" cases. The last test looks into a
 * string's storage to see that WipeSecret clears more than its size.
 */
#include "base/secret_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/file_io.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

using testing_support::ScratchDir;

// A private file holding `content`.
std::string writeSecret(const ScratchDir& dir, const std::string& name, const std::string& content,
                        mode_t mode = 0600) {
  std::string path = dir.Write(name, content);
  // An explicit chmod gives the exact mode, whatever the file was created with or the umask took
  // away.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(ReadSecretFile, DropsOneTrailingNewlineOnly) {
  ScratchDir dir;
  struct {
    const char* name;
    std::string content;
    std::string secret;
  } cases[] = {
      {"plain", "s3cr3t-token", "s3cr3t-token"},
      {"newline", "s3cr3t-token\n", "s3cr3t-token"},
      {"two newlines", "s3cr3t-token\n\n", "s3cr3t-token\n"},
      {"inner newline and spaces", " a\nb \n", " a\nb "},
      {"binary", std::string("k\0y\r", 4), std::string("k\0y\r", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A minimum of 1 keeps the length check from refusing any of these contents.
    Result<std::string> read = ReadSecretFile(writeSecret(dir, "token", c.content), 1);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.secret);
  }
}

TEST(ReadSecretFile, RefusalsNameTheFileAndNeverTheContent) {
  ScratchDir dir;
  const std::string secret = "do-not-show-me";
  // This file passes every check except a larger minimum: its 14 bytes are refused when 32 are
  // asked for. It is also the link's target, so the link case fails for being a link and not for
  // what it leads to.
  std::string file = writeSecret(dir, "token", secret);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  // The FIFO has no writer, so an open without O_NONBLOCK would wait here forever instead of
  // failing the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Each case trips one check. The large file is 65537 bytes, one over the limit, and the folder
  // opens without error, so it is refused by its type.
  struct {
    const char* name;
    std::string path;
    size_t min_length;
    std::string message;
  } cases[] = {
      {"missing", dir / "missing", 1,
       "cannot open secret file " + (dir / "missing") + ": No such file or directory"},
      {"group may read", writeSecret(dir, "group", secret, 0640), 1,
       "secret file " + (dir / "group") +
           " may be read by group or others (mode 0640); "
           "allow its owner only (chmod 600)"},
      {"others may read", writeSecret(dir, "others", secret, 0604), 1,
       "secret file " + (dir / "others") +
           " may be read by group or others (mode 0604); "
           "allow its owner only (chmod 600)"},
      {"empty", writeSecret(dir, "empty", ""), 1, "secret file " + (dir / "empty") + " is empty"},
      {"a newline only", writeSecret(dir, "newline", "\n"), 1,
       "secret file " + (dir / "newline") + " is empty"},
      {"too short", file, 32, "secret file " + file + " is shorter than 32 bytes"},
      {"too large", writeSecret(dir, "large", std::string(64 * 1024 + 1, 'x')), 1,
       "secret file " + (dir / "large") + " is larger than 65536 bytes"},
      {"link", dir / "link", 1, "secret file " + (dir / "link") + " is a symbolic link"},
      {"folder", dir.path(), 1, "secret file " + dir.path() + " is not a regular file"},
      {"fifo", dir / "fifo", 1, "secret file " + (dir / "fifo") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> read = ReadSecretFile(c.path, c.min_length);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
    // Matters for the cases whose file holds `secret`, such as the modes, the short file and the
    // link.
    EXPECT_EQ(read.error().message().find(secret), std::string::npos);
  }
}

TEST(ReadSecretFile, UnreadableFileIsAnError) {
  // Root bypasses permission bits, so the open would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a mode-0000 file";
  ScratchDir dir;
  std::string path = writeSecret(dir, "token", "secret", 0000);
  Result<std::string> read = ReadSecretFile(path, 1);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "cannot open secret file " + path + ": Permission denied");
}

// Points standard input at `fd` for one scope.
class StdinFrom {
 public:
  // The duplicate is taken before dup2 replaces descriptor 0; in the other order the original
  // input would be lost.
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) {
    EXPECT_GE(::dup2(fd, STDIN_FILENO), 0);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;
  // Runs before `saved_` is destroyed, so the duplicate is still open when it is copied back.
  ~StdinFrom() { ::dup2(saved_.get(), STDIN_FILENO); }

 private:
  // The original standard input, kept open for the destructor.
  UniqueFd saved_;
};

TEST(ReadSecretFile, DashReadsStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Nobody is reading yet, but so short a text fits in the pipe's buffer and the write does not
  // block.
  ASSERT_TRUE(WriteAll(write_end.get(), "piped-token\n", "write pipe").ok());
  // The reader stops at end of file, which a pipe reports only once its last write end is closed.
  // Left open, the read below would never return.
  ASSERT_TRUE(write_end.Close("close pipe").ok());
  StdinFrom redirect(read_end.get());
  Result<std::string> read = ReadSecretFile("-", 1);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "piped-token");
}

TEST(ReadSecretFile, DashRefusesAnOpenFileOthersMayRead) {
  ScratchDir dir;
  std::string path = writeSecret(dir, "token", "secret\n", 0644);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The file is already open here, so the refusal rests on the mode fstat reports for descriptor
  // 0, not on a path.
  StdinFrom redirect(file.get());
  Result<std::string> read = ReadSecretFile("-", 1);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "secret file standard input may be read by group or others (mode 0644); "
            "allow its owner only (chmod 600)");
}

TEST(WipeSecret, EmptiesTheString) {
  std::string secret = "a-secret-of-some-length-beyond-small-string";
  // The text has 43 bytes, so 33 of them now lie past size(), where wiping only the visible part
  // would miss them.
  secret.resize(10);  // The cut-off bytes stay in the storage until wiped.
  // clear() keeps the storage, so the view stays valid and shows what it holds.
  std::string_view storage(secret.data(), secret.capacity());
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  // The same address shows that the string did not move, so the view above still looks at the
  // storage that held the secret.
  EXPECT_EQ(storage.data(), secret.data());
  EXPECT_EQ(storage, std::string(storage.size(), '\0'));
}

}  // namespace
}  // namespace base
