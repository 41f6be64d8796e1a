/*
 * Checks reading, configuring and creating a key against real files in a scratch folder, so that
 * modes, links and missing folders are judged by the kernel. A table drives ReadArchiveKey through
 * accepted and refused contents and modes; ConfiguredArchiveKey is then followed from no path,
 * through a path with no file, to a usable key. WriteNewArchiveKey is tested by giving its output
 * back to the reader, and by pointing it at names already taken. Most failures are compared by
 * their whole message, so a change of wording in the reader or in the file helpers below it shows
 * up here.
 */
#include "archive/archive_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "config/settings.h"
#include "testing/scratch_dir.h"

namespace archive {
namespace {

using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScopedUmask;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// Above the minimum of 32, so a case built from it is refused for the defect it adds and not for
// its length. Its first six characters are what the leak check below searches for.
const std::string kKey = "K3y-0f-this-hub-0123456789abcdefghijklm";  // 39 characters.

TEST(ReadArchiveKey, TakesOneLineOfAtLeast32Characters) {
  ScratchDir dir;
  // Shared by the five cases with a NUL or control character. The P stands for the file's path,
  // which is known only once the scratch folder exists.
  const std::string kControl =
      "key file P holds a NUL or another control character; a key is one line of printable "
      "characters";
  struct Case {
    const char* name;
    std::string content;
    // Set with chmod after the content is written, so the process's umask has no say in it.
    mode_t mode;
    std::string want;  // The password, or the error's text after "encryption key: ".
    bool ok;
  } cases[] = {
      {"one line with its newline", kKey + "\n", 0600, kKey, true},
      {"without a newline, owner read-only", kKey, 0400, kKey, true},
      {"exactly 32", std::string(32, 'k'), 0600, std::string(32, 'k'), true},
      {"31 characters", std::string(31, 'k') + "\n", 0600,
       "secret file P is shorter than 32 bytes", false},
      {"empty", "", 0600, "secret file P is empty", false},
      {"a newline alone", "\n", 0600, "secret file P is empty", false},
      {"two lines", kKey + "\n" + kKey + "\n", 0600, "key file P holds more than one line", false},
      {"a carriage return", kKey + "\r\n", 0600, "key file P holds more than one line", false},
      // libzip would cut the password at the NUL: 5 characters passing for 39.
      {"a NUL after five", kKey.substr(0, 5) + std::string(1, '\0') + kKey.substr(6) + "\n",
       0600, kControl, false},
      {"a NUL first", std::string(1, '\0') + kKey + "\n", 0600, kControl, false},
      {"a tab", kKey.substr(0, 10) + "\t" + kKey.substr(10), 0600, kControl, false},
      {"an escape", kKey + "\x1b", 0600, kControl, false},
      {"a DEL", "\x7f" + kKey, 0600, kControl, false},
      {"UTF-8 text is printable", kKey + "\xc3\xa9", 0600, kKey + "\xc3\xa9", true},
      {"a blank is printable", kKey + " x", 0600, kKey + " x", true},
      {"group-readable", kKey + "\n", 0640,
       "secret file P may be read by group or others (mode 0640); allow its owner only "
       "(chmod 600)",
       false},
      {"others-readable", kKey + "\n", 0604,
       "secret file P may be read by group or others (mode 0604); allow its owner only "
       "(chmod 600)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "archive.key";
    // The second case leaves the file with mode 0400, which an ordinary user cannot open for
    // writing again; removing it needs rights on the folder only. On the first pass there is
    // nothing to remove, and that is no error.
    fs::remove(path);
    ASSERT_TRUE(WriteFile(path, c.content));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    base::Result<ArchiveKey> key = ReadArchiveKey(path);
    if (c.ok) {
      ASSERT_TRUE(key) << key.error().message();
      // Built from the C string, so it ends at the first NUL, just as the password does for
      // libzip.
      EXPECT_EQ(std::string(key->password()), c.want);
      continue;
    }
    ASSERT_FALSE(key);
    std::string want = "encryption key: " + c.want;
    // The spaces on both sides keep the match to the placeholder: "secret file P is empty" becomes
    // "secret file <path> is empty". A refused case must contain " P ", or find returns npos and
    // replace throws.
    want.replace(want.find(" P "), 3, " " + path + " ");
    EXPECT_EQ(key.error().message(), want);
    // Stands apart from the exact comparison above, so the rule that no key text reaches an error
    // still holds if the wording is changed along with the table.
    EXPECT_EQ(key.error().message().find("K3y-0f"), std::string::npos);
  }
}

TEST(ReadArchiveKey, MissingFileOrLinkIsNamed) {
  ScratchDir dir;
  const std::string target = dir / "real.key";
  // The target is a good key with mode 0600, so the refusal further down can only come from the
  // link.
  ASSERT_TRUE(WriteFile(target, kKey));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, dir / "link.key");

  base::Result<ArchiveKey> missing = ReadArchiveKey(dir / "absent.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "encryption key: cannot open secret file " +
                                           (dir / "absent.key") + ": No such file or directory");
  base::Result<ArchiveKey> link = ReadArchiveKey(dir / "link.key");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "encryption key: secret file " + (dir / "link.key") + " is a symbolic link");
}

TEST(ConfiguredArchiveKey, NoneWithoutTheKeyInTheConfiguration) {
  ScratchDir dir;
  config::Settings s;
  base::Result<std::optional<ArchiveKey>> none = ConfiguredArchiveKey(s);
  // Two layers: the Result says whether the lookup worked, the optional inside it whether a key is
  // configured. No key is a success with an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  s.EncryptionKeyFile = dir / "archive.key";
  base::Result<std::optional<ArchiveKey>> missing = ConfiguredArchiveKey(s);
  ASSERT_FALSE(missing) << "a configured key file that is missing is an error, never no key";

  // The same settings now succeed: only the file and its mode have changed since the failing call.
  ASSERT_TRUE(WriteFile(s.EncryptionKeyFile, kKey + "\n"));
  ASSERT_EQ(::chmod(s.EncryptionKeyFile.c_str(), 0600), 0);
  base::Result<std::optional<ArchiveKey>> key = ConfiguredArchiveKey(s);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ(std::string((*key)->password()), kKey);
}

TEST(WriteNewArchiveKey, WritesAFreshPrivateKeyThatReadsBack) {
  ScratchDir dir;
  ScopedUmask open_mask(0);  // The mode must not come from the mask.
  const std::string one = dir / "one.key";
  const std::string two = dir / "two.key";
  ASSERT_TRUE(WriteNewArchiveKey(one).ok());
  ASSERT_TRUE(WriteNewArchiveKey(two).ok());
  EXPECT_EQ(ModeOf(one), 0600);

  const std::string text = ReadFile(one);
  // Base64 turns each 3 bytes, or part of them, into 4 characters: 32 bytes make 11 groups, so 44
  // characters, and the newline makes 45.
  ASSERT_EQ(text.size(), 45u) << "44 characters of base64 and a newline";
  EXPECT_EQ(text.back(), '\n');
  base::Result<std::string> raw = base::DecodeBase64(text.substr(0, 44));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  // Two calls must not give the same key, as a fixed or repeated source of bytes would.
  EXPECT_NE(ReadFile(two), text);

  // The writer has to satisfy the reader's own rules: owner-only mode, one line, and 44 characters
  // against a minimum of 32.
  base::Result<ArchiveKey> key = ReadArchiveKey(one);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(std::string(key->password()), text.substr(0, 44));
}

TEST(WriteNewArchiveKey, RefusesWhatIsAlreadyThere) {
  ScratchDir dir;
  const std::string existing = dir / "existing.key";
  ASSERT_TRUE(WriteFile(existing, "an older key that must survive\n"));
  const std::string victim = dir / "victim";
  ASSERT_TRUE(WriteFile(victim, "untouched"));
  // One link leads to a real file and one to nothing. Following the first would overwrite the
  // victim; following the second would create "nowhere". The checks after the loop look for both.
  fs::create_symlink(victim, dir / "link.key");
  fs::create_symlink(dir / "nowhere", dir / "dangling.key");

  base::Error e = WriteNewArchiveKey(existing);
  EXPECT_EQ(e.message(), "key file " + existing + " already exists; it is left as it is");
  EXPECT_EQ(ReadFile(existing), "an older key that must survive\n");
  for (const char* link : {"link.key", "dangling.key"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(WriteNewArchiveKey(dir / link).ok());
  }
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A missing parent folder is reported, not created.
  base::Error no_folder = WriteNewArchiveKey(dir / "absent/new.key");
  EXPECT_EQ(no_folder.message(),
            "create key file " + (dir / "absent/new.key") + ": No such file or directory");
}

}  // namespace
}  // namespace archive
