/*
 * Runs the command-line functions over tables of arguments and compares the Settings, errors, log
 * text and argv bytes they leave behind. The ParseArgs tests start each run from a new Settings
 * and pass IsValidWord and IsNarrowable as the two predicates, so the tables also pin which words
 * count as modes. The HideTokenArguments test feeds the same arguments to ParseArgs, to learn
 * which token the walk settles on, and then looks for that token in the blanked block. Table loops
 * open a SCOPED_TRACE with the row's name, so a failed check tells which row it belongs to.
 */
#include "command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "modes.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace {

constexpr char kRoot[] = "https://root.example";

// Values are walked again as arguments, and several rows depend on it. In {"-b", "--jwt-token",
// "--upload-path", "abc"} the token becomes "--upload-path"; the next step then meets that same
// text as an option and takes "abc" for the upload path. A walk that skipped values would leave
// UploadPath at its default and refuse {"--jwt-token", "-b"}.
TEST(ParseArgs, WalksTheCommandLine) {
  // Stands for the value Settings holds before the walk. ParseArgs has no default of its own, so a
  // row without "--upload-path" must leave this text untouched.
  const std::string default_upload = std::string(kRoot) + "/hub/backups/";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool valid;
    // The defaults let a row stop after its last interesting field; a field left out is expected
    // to be empty.
    std::string jwt = "";
    std::string href = "";
    std::string upload = "";  // empty: unchanged
  } cases[] = {
      {"nothing", {}, false},
      {"backup", {"-b"}, true},
      {"list", {"-l"}, true},
      {"restore", {"-r"}, true},
      {"forced restore", {"-rf"}, true},
      {"check of a cloud archive", {"--check", "--file-path", "hub/backups/1"}, true, "",
       "hub/backups/1"},
      {"check written otherwise", {"--Check"}, false},
      {"other accepted words", {"-f", "nvm", "--list", "quorith"}, true},
      {"each other word alone", {"quorith"}, true},
      {"capital letter", {"-B"}, false},
      {"accepted word with a blank", {"-b "}, false},
      {"unknown words", {"backup", "restore"}, false},
      {"archive alone", {"backup.zip"}, true},
      {".zip anywhere", {"x.zipper"}, true},
      {".ZIP is not .zip", {"X.ZIP"}, false},
      {"restore from cloud", {"-r", "--file-path", "cloud/a.zip"}, true, "", "cloud/a.zip"},
      {"option value counts as an archive", {"--file-path", "a.zip"}, true, "", "a.zip"},
      {"option value counts as a word", {"--jwt-token", "-b"}, true, "-b"},
      {"option names alone do not count", {"--jwt-token", "t", "--file-path", "f"}, false, "t",
       "f"},
      {"value that is an option acts as it",
       {"-b", "--jwt-token", "--upload-path", "abc"}, true, "--upload-path", "",
       std::string(kRoot) + "/abc"},
      {"last token counts", {"-b", "--jwt-token", "A", "--jwt-token", "B"}, true, "B"},
      {"upload path", {"-b", "--upload-path", "abc"}, true, "", "", std::string(kRoot) + "/abc"},
      {"option without value at the end", {"-b", "--jwt-token"}, false},
      {"file path without value at the end", {"-r", "--file-path"}, false},
      {"extra arguments pass", {"-b", "extra", "words"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings s;
    s.CloudRootURL = kRoot;
    s.UploadPath = default_upload;
    base::Error err = ParseArgs(s, c.args, IsValidWord, IsNarrowable);
    if (c.valid) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      // The text is spelled out instead of using kWrongAppParameters, so a changed constant does
      // not pass unnoticed.
      EXPECT_EQ(err, base::Error::New("wrong app parameters"));
    }
    // Checked for refused lines too. ParseArgs writes each field as it meets the option and judges
    // validity only after the walk, so {"--jwt-token", "t", "--file-path", "f"} is an error and
    // still leaves "t" and "f" behind.
    EXPECT_EQ(s.JwtToken, c.jwt);
    EXPECT_EQ(s.FileHref, c.href);
    EXPECT_EQ(s.UploadPath, c.upload.empty() ? default_upload : c.upload);
  }
}

// The debug level matters here: the option lines are written with logger::Debug, and the search
// for the token means little unless those lines are present as well.
TEST(ParseArgs, LogsOptionValuesButNeverTheToken) {
  testing_support::LogCapture log("debug");
  config::Settings s;
  s.CloudRootURL = kRoot;
  ASSERT_TRUE(ParseArgs(s, {"-r", "--jwt-token", "s3cr3t-t0ken", "--file-path", "cloud/a.zip",
                            "--upload-path", "up"},
                        IsValidWord, IsNarrowable)
                  .ok());
  std::string text = log.Raw();
  EXPECT_EQ(text.find("s3cr3t-t0ken"), std::string::npos) << text;
  // The tag itself is "<ParseArgs>--file-href " with a blank at its end, and the log line sets it
  // in angle brackets; hence the doubled "<" and the blank before ">".
  EXPECT_NE(text.find(" <<ParseArgs>--file-href > cloud/a.zip\n"), std::string::npos) << text;
  // The upload path is logged under the same tag as the file path, and as the joined URL, not as
  // the bare "up".
  EXPECT_NE(text.find(" <<ParseArgs>--file-href > https://root.example/up\n"),
            std::string::npos)
      << text;
}

// Two rows pin the order of the checks. With both token options, JwtToken is already "t" when the
// refusal comes, since the walk stored it. With a missing file but no accepted word, the answer is
// "wrong app parameters", because the file is opened only after the line has proved valid.
TEST(ParseArgs, ReadsTheTokenFromAFileBeforeAnythingRuns) {
  testing_support::ScratchDir dir;
  // The file ends in a newline while the rows expect "file-t0ken": the line end must not become
  // part of the token.
  const std::string good = dir.Write("token", "file-t0ken\n");
  // Modes are set explicitly, so the result does not hang on the umask: 0600 must be accepted and
  // 0644 refused.
  ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
  const std::string shared = dir.Write("shared", "shared-t0ken\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: valid
    std::string jwt = "";
    // Only the missing file is told apart by its kind; the other refusals keep this default.
    base::Error::Kind kind = base::Error::Kind::kOther;
  } cases[] = {
      {"backup", {"-b", "--jwt-token-file", good}, "", "file-t0ken"},
      {"cloud restore",
       {"-r", "--file-path", "hub/backups/1", "--jwt-token-file", good},
       "",
       "file-t0ken"},
      {"missing file",
       {"-b", "--jwt-token-file", dir / "none"},
       "cannot open secret file " + (dir / "none") + ": No such file or directory",
       "",
       base::Error::Kind::kNotFound},
      {"others may read",
       {"-b", "--jwt-token-file", shared},
       "secret file " + shared +
           " may be read by group or others (mode 0644); "
           "allow its owner only (chmod 600)"},
      {"both forms",
       {"-b", "--jwt-token", "t", "--jwt-token-file", good},
       "--jwt-token and --jwt-token-file cannot be given together",
       "t"},
      {"without a value", {"-b", "--jwt-token-file"}, "wrong app parameters"},
      {"the command line is checked first",
       {"--jwt-token-file", dir / "none"},
       "wrong app parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log("debug");
    config::Settings s;
    s.CloudRootURL = kRoot;
    base::Error err = ParseArgs(s, c.args, IsValidWord, IsNarrowable);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(err.kind(), c.kind);
    }
    EXPECT_EQ(s.JwtToken, c.jwt);
    // Both files' contents hold "t0ken" with a zero, while the file names "token" and "shared" do
    // not, so a logged path does not trip this check but a logged secret does.
    EXPECT_EQ(log.Raw().find("t0ken"), std::string::npos) << log.Raw();
  }
}

// The arguments laid out as the kernel lays them out for a process: one block,
// each argument ended by a NUL, argv pointing into it.
class ArgumentBlock {
 public:
  explicit ArgumentBlock(const std::vector<std::string>& args) {
    // Adding the character '\0' stores a real NUL byte in the string, which a "\0" literal would
    // not do.
    for (const std::string& a : args) block_ += a + '\0';
    // Pointers are taken only once the block is complete, because appending may move its storage.
    // For {"s", "-b"} the block has 5 bytes: the starts are 0 and 2, and the NUL at 4 gives 5,
    // which ends the loop. An empty argument still gets its own pointer, to its NUL.
    for (size_t at = 0; at < block_.size(); at = block_.find('\0', at) + 1) {
      argv_.push_back(block_.data() + at);
    }
    // As for main, argv[argc] is null; argc() leaves this entry out of its count.
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv_.size()) - 1; }
  char** argv() { return argv_.data(); }
  // What /proc/PID/cmdline would show.
  const std::string& cmdline() const { return block_; }

 private:
  // The pointers in argv_ lead into this string. Writes made through argv() therefore show in
  // cmdline(), and the string must not grow once the constructor is done.
  std::string block_;
  std::vector<char*> argv_;
};

// Builds the same layout as ArgumentBlock, NULs included, so the comparison also catches a changed
// length or an overwritten terminator.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += a + '\0';
  return text;
}

// In {"s", "-b", "--jwt-token", "--jwt-token", "secret"} the option name stands at 2 and 3, so the
// values are 3 and 4: 11 and 6 characters of 'x'.
TEST(HideTokenArguments, BlanksEveryValueThatCanBeTheToken) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // argv, the program path first.
    std::vector<std::string> shown;
  } cases[] = {
      {"backup with a token",
       {"/usr/bin/stowline", "-b", "--jwt-token", "eyJhbGciOi.J9.x-y_z"},
       {"/usr/bin/stowline", "-b", "--jwt-token", "xxxxxxxxxxxxxxxxxxx"}},
      {"restore from the cloud",
       {"stowline", "-r", "--file-path", "hub/backups/1", "--jwt-token", "T0k3n", "-f"},
       {"stowline", "-r", "--file-path", "hub/backups/1", "--jwt-token", "xxxxx", "-f"}},
      {"given twice", {"s", "-b", "--jwt-token", "A1", "--jwt-token", "B22"},
       {"s", "-b", "--jwt-token", "xx", "--jwt-token", "xxx"}},
      {"a value that is the option name again",
       {"s", "-b", "--jwt-token", "--jwt-token", "secret"},
       {"s", "-b", "--jwt-token", "xxxxxxxxxxx", "xxxxxx"}},
      {"a value that is another option", {"s", "--jwt-token", "--upload-path", "up"},
       {"s", "--jwt-token", "xxxxxxxxxxxxx", "up"}},
      {"option last, without a value", {"s", "-b", "--jwt-token"}, {"s", "-b", "--jwt-token"}},
      {"empty value", {"s", "-b", "--jwt-token", "", "-x"}, {"s", "-b", "--jwt-token", "", "-x"}},
      {"no token", {"s", "-r", "a.zip"}, {"s", "-r", "a.zip"}},
      {"the program path is never a value", {"--jwt-token", "-b"}, {"--jwt-token", "-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentBlock block(c.args);
    // Validity does not matter here, only the token the walk settles on.
    config::Settings parsed;
    // The program path is dropped because ParseArgs takes only what follows it. A refused line
    // still serves, as the token is stored during the walk. The arguments come from the table, not
    // from the block, so the token is known unblanked.
    base::IgnoreError(ParseArgs(parsed, std::vector<std::string>(c.args.begin() + 1, c.args.end()),
                                IsValidWord, IsNarrowable));

    HideTokenArguments(block.argc(), block.argv());

    EXPECT_EQ(block.cmdline(), Joined(c.shown));
    // An empty text is found in every string, so rows that yield no token must skip the search.
    if (!parsed.JwtToken.empty()) {
      EXPECT_EQ(block.cmdline().find(parsed.JwtToken), std::string::npos) << parsed.JwtToken;
    }
  }
}

// A token or its file named ".zip" is never taken for the archive.
TEST(ArchiveArgument, TakesTheFirstZipThatIsNoTokenValue) {
  // Only token values and the value of "--only" are passed over. The row "none" is empty because
  // "hub/backups/1" holds no ".zip", not because it follows "--file-path".
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"plain", {"-r", "a.zip"}, "a.zip"},
      {"none", {"-r", "--file-path", "hub/backups/1"}, ""},
      {"token named like an archive", {"-r", "--jwt-token", "t.zip", "b.zip"}, "b.zip"},
      {"token file named like an archive", {"-r", "--jwt-token-file", "t.zip"}, ""},
      {"first of two", {"--check", "a.zip", "b.zip"}, "a.zip"},
      {"option without its value", {"-r", "a.zip", "--jwt-token"}, "a.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArchiveArgument(c.args), c.want);
  }
}

// The expected errors follow the order of checks: a missing value or a second "--only" stops the
// walk, then comes the accepted word, then the first argument, and last the list itself. So
// {"--only", "nvm"} is "wrong app parameters" rather than the narrowing error, and {"a.zip", "-r",
// ...} fails since "-r" is not first.
TEST(ParseArgs, OnlyNarrowsARestoreOrACheckAndItsValueIsNoWord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // Empty: valid.
    std::string archive = "";
  } cases[] = {
      {"restore of one app", {"-r", "a.zip", "--only", "appA"}, "", "a.zip"},
      {"forced restore", {"-rf", "--only", "nvm,quorith", "a.zip"}, "", "a.zip"},
      {"check", {"--check", "a.zip", "--only", "quorith"}, "", "a.zip"},
      {"cloud restore", {"-r", "--file-path", "f", "--only", "appA"}, ""},
      // The old words "nvm" and "quorith" are no mode once they are its value.
      {"the value alone", {"--only", "nvm"}, "wrong app parameters"},
      {"the value alone, quorith", {"--only", "quorith"}, "wrong app parameters"},
      {"no value", {"-r", "a.zip", "--only"}, "wrong app parameters"},
      {"with a backup", {"-b", "--only", "appA"},
       "--only narrows a restore or a check: give it with -r, -rf or --check"},
      {"with the listing", {"-l", "--only", "nvm"},
       "--only narrows a restore or a check: give it with -r, -rf or --check"},
      {"mode after it", {"a.zip", "-r", "--only", "appA"},
       "--only narrows a restore or a check: give it with -r, -rf or --check"},
      {"unknown word", {"-r", "a.zip", "--only", "appZ"},
       "--only appZ: no such component here (quorith, nvm or a configured app; stowline -l "
       "lists them)"},
      {"empty list", {"-r", "a.zip", "--only", ""},
       "--only needs a list of components: quorith, nvm or an app (stowline -l lists them)"},
      {"empty word", {"-r", "a.zip", "--only", "nvm,"},
       "--only nvm,: an empty word in the list of components"},
      {"given twice", {"-r", "a.zip", "--only", "appA", "--only", "nvm"},
       "--only is given twice: name every component in one list (--only a,b)"},
      {"given twice, the same list", {"--check", "--only", "nvm", "a.zip", "--only", "nvm"},
       "--only is given twice: name every component in one list (--only a,b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings s;
    s.CloudRootURL = kRoot;
    // Makes "appA" a configured app, and thus a word the list may hold; "appZ" stays unknown.
    s.Apps["appA"]["files"] = {"/var/lib/a/one.db"};
    base::Error err = ParseArgs(s, c.args, IsValidWord, IsNarrowable);
    // A valid row expects the empty message of a successful result.
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(ArchiveArgument(c.args), c.archive);
    }
  }
}

// "app.zip" stands before "real.zip" and would win as the first match if the value of "--only"
// were not skipped.
TEST(ArchiveArgument, PassesOverTheValueOfOnly) {
  EXPECT_EQ(ArchiveArgument({"-r", "--only", "app.zip", "real.zip"}), "real.zip");
  EXPECT_EQ(ArchiveArgument({"-r", "--only", "app.zip"}), "");
}

}  // namespace
