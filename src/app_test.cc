/*
 * Tests the start-up at three depths: the single steps on their own, the whole of appMain against
 * files in a scratch folder, and the built binary as a separate process. In the appMain tests the
 * user lookup, the modes and the output are replaced through StartSeams, while the configuration,
 * the log file and the run lock are real files. Most of them go through AppMainTest::Run and then
 * compare the exit status, the mode that RecordingModes noted, the output, the log and what lies
 * in the storage folder. Because the log is shared by the process, it is detached after a run so
 * that later lines stay out of the folder.
 */
#include "app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/command_runner.h"
#include "logger/logging.h"
#include "logger/rotating_writer.h"
#include "run_journal.h"
#include "run_lock.h"
#include "run_state.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace {

using testing_support::FakeCommandRunner;
using testing_support::LogCapture;
using testing_support::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies the name into the lookup, which may be called after the argument is gone.
UserNameLookup NameIs(const std::string& name) {
  return [name] { return base::Result<std::string>(name); };
}

// The listing's last lines: the mode that checks an archive, and whether
// backups are encrypted (here: no key configured).
const std::string kCheckLine =
    "Check an archive without restoring it: stowline --check ARCHIVE, or stowline --check "
    "--file-path REF --jwt-token TOKEN\n"
    "Backups are not encrypted (no \"encryptionKeyFile\" in the configuration)\n";

TEST(ListApps, HeadingComponentsAndOneLinePerApp) {
  config::Settings s;
  std::ostringstream none;
  // Without any configured app the two built-in components are still listed.
  listApps(s, none);
  EXPECT_EQ(none.str(),
            "Stowline currently supports the following apps\n- quorith\n- nvm\n" + kCheckLine);

  // Added in reverse alphabetical order, so the expected text below proves that the listing
  // follows the map's order. An app without any file lists, like larkspan, gets its line too.
  s.Apps["skyrell"] = {{"files", {"/x"}}};
  s.Apps["larkspan"] = {};
  std::ostringstream two;
  listApps(s, two);
  EXPECT_EQ(two.str(),
            "Stowline currently supports the following apps\n- quorith\n- nvm\n"
            "- larkspan\n- skyrell\n" + kCheckLine);
}

// Lists twice with the same settings, first without the key file and then with it, so the state is
// seen to be read from the disk at each listing.
TEST(ListApps, LastLineSaysWhetherBackupsAreEncrypted) {
  ScratchDir dir;
  config::Settings s;
  s.EncryptionKeyFile = dir.File("archive.key");
  const std::string key = "listing-key-0123456789-abcdefghijklmnop";
  std::ostringstream missing;
  listApps(s, missing);
  EXPECT_THAT(missing.str(),
              ::testing::EndsWith("Backups are to be encrypted with the key in " +
                                  s.EncryptionKeyFile + ", which cannot be used: encryption key: "
                                  "cannot open secret file " + s.EncryptionKeyFile +
                                  ": No such file or directory\n"));
  dir.Write("archive.key", key + "\n");
  // The mode is set by hand because the one a new file gets depends on the umask, and a key file
  // that the group may read is refused.
  ASSERT_EQ(::chmod(s.EncryptionKeyFile.c_str(), 0600), 0);
  std::ostringstream usable;
  listApps(s, usable);
  EXPECT_THAT(usable.str(), ::testing::EndsWith("\nBackups are encrypted (WinZip AES-256) with "
                                                "the key in " + s.EncryptionKeyFile + "\n"));
  // Covers both listings, the one that failed to read the key and the one that read it.
  EXPECT_THAT(usable.str() + missing.str(), Not(HasSubstr(key)));
}

// Runs near misses of the expected name, one that merely starts with it and one that differs only
// in case, so a prefix or case-blind comparison would be noticed.
TEST(CheckUser, OnlyTheExactUserGoesOn) {
  struct Case {
    const char* name;
    UserNameLookup lookup;
    std::optional<Outcome> want;
    std::string want_line;
  } cases[] = {
      {"expected user", NameIs("zv-stowline"), std::nullopt, "<main> User validation successful.\n"},
      {"longer name", NameIs("zv-stowline2"), Outcome::kFailed,
       "<main> Username (zv-stowline2) not valid. Aborting program.\n"},
      {"other case", NameIs("ZV-Stowline"), Outcome::kFailed,
       "<main> Username (ZV-Stowline) not valid. Aborting program.\n"},
      {"root", NameIs("root"), Outcome::kFailed,
       "<main> Username (root) not valid. Aborting program.\n"},
      {"lookup fails", [] { return base::Result<std::string>(base::Fail("no user with id 7")); },
       Outcome::kFailed,
       "<main> Couldn't get userID of the current process. Aborting backup & restore.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line for the accepted user is written at debug level and would be missing from a capture
    // at a higher one.
    LogCapture log("debug");
    EXPECT_EQ(checkUser(c.lookup), c.want);
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr(c.want_line));
    // Exactly one line per call: a refusal must not be followed by the success line or by a second
    // reason.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(RealUserName, NamesTheUserThatRunsTheProcess) {
  // "id -un" names the effective user and RealUserName the real one; the two agree as long as the
  // tests are not run with switched ids.
  base::CommandResult id = base::RealCommandRunner().Run("id", {"-un"});
  ASSERT_TRUE(id.error.ok()) << id.error.message();
  base::Result<std::string> name = RealUserName();
  ASSERT_TRUE(name.has_value()) << name.error().message();
  // The command's output ends with a newline, which the looked-up name does not have.
  EXPECT_EQ(*name + "\n", id.output);
}

TEST(AppArguments, StopsOnAMissingOrInvalidCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<Outcome> want;
    std::string want_log;
  } cases[] = {
      {"no argument", {}, Outcome::kFailed,
       "<main> Missing application argument. Please use '-b' for backup or '-r' for restore.\n"},
      {"capital B", {"-B"}, Outcome::kFailed, "<main> wrong app parameters\n"},
      {"--only twice", {"-r", "a.zip", "--only", "nvm", "--only", "quorith"}, Outcome::kFailed,
       "<main> --only is given twice: name every component in one list (--only a,b)\n"},
      {"valid", {"-b", "--upload-path", "p"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At info level a valid command line logs nothing. At debug level ParseArgs also writes a line
    // on the upload path, which would break the check for an empty log.
    LogCapture log("info");
    config::Settings s;
    // Set directly because no hub file is read here. ParseArgs joins it with the option's word, so
    // "--upload-path p" has to give "R/p".
    s.CloudRootURL = "R";
    EXPECT_EQ(appArguments(s, c.args), c.want);
    // An empty text marks the valid case, where the parsed option is checked instead of a message.
    if (c.want_log.empty()) {
      EXPECT_EQ(log.Text(), "");
      EXPECT_EQ(s.UploadPath, "R/p");
    } else {
      EXPECT_THAT(log.Text(), ::testing::EndsWith(c.want_log));
    }
  }
}

// Checks both halves of isError: the value it returns and whether it wrote a line, since appMain
// relies on it for the message as well as for the decision.
TEST(IsError, LogsOnlyASetError) {
  LogCapture log("error");
  EXPECT_FALSE(isError(base::Error()));
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(isError(base::Error::New("zip failed")));
  EXPECT_THAT(log.Text(), ::testing::EndsWith("<main> zip failed\n"));
}

// Records which run a mode word started.
struct RecordingModes {
  // Stays empty as long as no mode has been started, which is how the tests recognise a refused
  // run. A test with several runs has to clear it in between.
  std::string ran;
  std::vector<std::string> args;
  // The lambdas hold a pointer to this object, so it has to outlive the Modes it hands out. Each
  // mode ends with a different outcome (success, failure, no good backup), so a status that is
  // swallowed or mixed up on its way through selectMode shows.
  Modes modes() {
    Modes m;
    m.backup = [this](const config::Settings&, const std::vector<std::string>& a,
                      const base::Env&) {
      ran = "backup";
      args = a;
      return Outcome::kSucceeded;
    };
    m.restore = [this](const config::Settings&, const std::vector<std::string>& a,
                       const base::Env&) {
      ran = "restore";
      args = a;
      return Outcome::kFailed;
    };
    m.check = [this](const config::Settings&, const std::vector<std::string>& a,
                     const base::Env&) {
      ran = "check";
      args = a;
      return Outcome::kNoGoodBackup;
    };
    return m;
  }
};

TEST(SelectMode, ModeWordPicksTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string want_run;
    // 255 alone does not prove a refusal, because the recorded restore fails as well. The rows for
    // "-r" and for "-f" differ only in want_run.
    int want_status;
    bool want_listing;
  } cases[] = {
      {{"-b", "--jwt-token", "t"}, "backup", 0, false},
      {{"-r", "a.zip"}, "restore", 255, false},
      {{"-rf", "a.zip"}, "restore", 255, false},
      {{"--check", "a.zip"}, "check", kExitNoGoodBackup, false},
      {{"--check", "--file-path", "hub/backups/1", "--jwt-token", "t"}, "check", kExitNoGoodBackup, false},
      {{"-l"}, "", 0, true},
      {{"a.zip", "-b"}, "", 255, false},
      {{"-f"}, "", 255, false},
      {{"quorith"}, "", 255, false},
      {{"--list"}, "", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    LogCapture log("debug");
    RecordingModes rec;
    std::ostringstream out;
    config::Settings s;
    base::Env env;
    EXPECT_EQ(ExitStatus(selectMode(s, c.args, env, rec.modes(), out)), c.want_status);
    EXPECT_EQ(rec.ran, c.want_run);
    if (!c.want_run.empty()) {
      // The mode receives the whole command line, its own word included.
      EXPECT_EQ(rec.args, c.args);
    }
    EXPECT_EQ(out.str().empty(), !c.want_listing);
    // A word that selects nothing fails silently at this level: the message about wrong parameters
    // belongs to appArguments, which appMain calls earlier.
    EXPECT_EQ(log.Text(), "");
  }
}

// A whole start-up against files in a temporary folder.
class AppMainTest : public ::testing::Test {
 protected:
  // Creates the storage folder, where the lock file goes, but neither the log folder nor a
  // configuration. A test can therefore take a missing log folder as proof that the log was never
  // opened, and a test that needs settings has to call WriteConfig.
  void SetUp() override {
    std::filesystem::create_directories(Storage());
    env_.clock = &clock_;
    env_.paths.config_file = dir_.File("config.json");
    env_.paths.hub_file = dir_.File("hub.json");
  }
  // Puts the backup and snapshot folders below the storage root, which is the "checksumFile"
  // entry. The one app, skyrell with the file /f, is relied on by the listing test and by the
  // recovery test's record.
  void WriteConfig(const std::string& level) {
    dir_.Write("config.json", R"({"apps": {"skyrell": {"files": ["/f"]}},
      "websocket": "127.0.0.1", "ws_port": 8080, "client": "c", "appname": "a",
      "tmpBackupPath": ")" + Storage() + R"(/backup", "snapshotFile": ")" + Storage() +
                              R"(/snapshot", "checksumFile": ")" + Storage() + R"(",
      "archiveURL": "u", "archivePort": 1, "logFilePath": ")" +
                              LogDir() + R"(", "logLevel": ")" + level + R"("})");
  }
  std::string LogDir() const { return dir_.File("log"); }
  // The storage root, which holds the run lock.
  std::string Storage() const { return dir_.File("storage"); }
  // The name is spelled out here, so a change of the lock file's name in the program makes these
  // tests fail.
  std::string LockFile() const { return Storage() + "/stowline-run.lock"; }
  // A directory is walked in no particular order, so the result is fit for comparing with a single
  // expected entry; several would have to be sorted first.
  std::vector<std::string> RestoreRootEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Storage())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  int ModeOfLock() const { return testing_support::ModeOf(LockFile()); }
  std::string LogText() const { return testing_support::ReadFile(LogDir() + "/log.log"); }
  // Leaves seams.err at its default, so tests of what is written there call appMain directly. The
  // status is taken before the log is detached, and LogText can still read the file afterwards.
  int Run(const std::vector<std::string>& args, UserNameLookup user) {
    StartSeams seams;
    seams.user_name = std::move(user);
    seams.modes = rec_.modes();
    seams.out = &out_;
    int status = ExitStatus(appMain(args, env_, seams));
    // Later lines must not land in this test's folder.
    LogCapture detach;
    return status;
  }

  ScratchDir dir_;
  // env_ keeps a raw pointer to the clock, which is therefore declared before it and destroyed
  // after it.
  testing_support::FakeClock clock_;
  base::Env env_;
  RecordingModes rec_;
  // Collects the output of all runs in a test; one that compares the exact text of a later run has
  // to empty it first.
  std::ostringstream out_;
};

TEST_F(AppMainTest, ListingRunsAfterConfigurationUserAndArguments) {
  WriteConfig("debug");
  EXPECT_EQ(Run({"-l"}, NameIs("zv-stowline")), 0);
  EXPECT_EQ(out_.str(), "Stowline currently supports the following apps\n- quorith\n- nvm\n"
                        "- skyrell\n" + kCheckLine);
  std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("<main> Reading configuration...\n"));
  EXPECT_THAT(text, HasSubstr("<main> User validation successful.\n"));
}

// The status answers for any user, beside a run that holds the lock, and
// writes nothing: no log, no lock file, no mode run.
TEST_F(AppMainTest, StatusTakesNoLockChecksNoUserAndLogsNothing) {
  WriteConfig("debug");
  testing_support::FakeCommandRunner runner;
  // The report asks systemctl about the system; a failing answer from the fake keeps the test
  // independent of the machine it runs on.
  runner.OnPrefix("systemctl", testing_support::FakeCommandRunner::Exit(1));
  env_.runner = &runner;
  // An flock belongs to the open file, not to the process, so this descriptor stands in for a
  // second process: an attempt by appMain to take the lock would be refused.
  base::UniqueFd held(::open(LockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  bool asked = false;

  EXPECT_EQ(Run({"--status"}, [&asked] {
              asked = true;
              return base::Result<std::string>("pi");
            }),
            kExitNoGoodBackup);

  EXPECT_FALSE(asked);
  EXPECT_EQ(rec_.ran, "");
  EXPECT_THAT(out_.str(), HasSubstr("Last backup: none recorded\n"));
  // The run left no trace: there is no log folder, and the only entry in the storage root is the
  // lock file that the test itself created.
  EXPECT_FALSE(std::filesystem::exists(LogDir()));
  EXPECT_EQ(RestoreRootEntries(), std::vector<std::string>{"stowline-run.lock"});
}

TEST_F(AppMainTest, WrongUserStopsBeforeTheCommandLineIsExamined) {
  WriteConfig("debug");
  // Both the user and the word are wrong, so the message that appears shows which check comes
  // first.
  EXPECT_EQ(Run({"-B"}, NameIs("pi")), 255);
  std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("<main> Username (pi) not valid. Aborting program.\n"));
  EXPECT_THAT(text, Not(HasSubstr("wrong app parameters")));
  // The two lines are "Reading configuration..." and the refusal of the user name.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(rec_.ran, "");
}

TEST_F(AppMainTest, ConfigurationErrorStopsBeforeAnythingElse) {
  bool asked = false;
  // No configuration was written, so opening it is the first thing to fail. The name the lookup
  // would give is the right one, so only the configuration can be what stops this run.
  EXPECT_EQ(Run({"-b"}, [&asked] {
              asked = true;
              return base::Result<std::string>("zv-stowline");
            }),
            255);
  // The log is not set up at this point, so the message has to arrive on the output stream.
  EXPECT_THAT(out_.str(), HasSubstr("<functions> open " + env_.paths.config_file));
  EXPECT_FALSE(asked);
  EXPECT_EQ(rec_.ran, "");
  EXPECT_FALSE(std::filesystem::exists(LogDir()));
}

TEST_F(AppMainTest, BackupGetsTheCommandLineAndTheTokenIsNeverLogged) {
  // Debug is the level at which the upload path is logged, so a token written next to it would
  // show up in this log.
  WriteConfig("debug");
  dir_.Write("hub.json", R"({"cloud_api_root_url": "https://hub.example"})");
  const std::vector<std::string> args = {"-b", "--jwt-token", "tok-9f8e7d", "--upload-path",
                                         "x"};
  config::Settings seen;
  StartSeams seams;
  seams.user_name = NameIs("zv-stowline");
  seams.out = &out_;
  seams.modes.backup = [&seen](const config::Settings& s, const std::vector<std::string>&,
                               const base::Env&) {
    // Copied, because the settings live inside appMain and are gone when it returns.
    seen = s;
    return Outcome::kSucceeded;
  };
  EXPECT_EQ(ExitStatus(appMain(args, env_, seams)), 0);
  LogCapture detach;
  EXPECT_EQ(seen.JwtToken, "tok-9f8e7d");
  // The root from the hub file and the option's word "x" joined by a slash.
  EXPECT_EQ(seen.UploadPath, "https://hub.example/x");
  EXPECT_EQ(seen.CloudRootURL, "https://hub.example");
  EXPECT_THAT(LogText(), HasSubstr("<<ParseArgs>--file-href > https://hub.example/x\n"));
  EXPECT_THAT(LogText(), Not(HasSubstr("tok-9f8e7d")));
  EXPECT_EQ(out_.str(), "");
}

// The run's commands go to a runner built with the configured limit, and
// nothing is set on the process; what answers before the configuration
// (the status) keeps the runner it was given.
TEST_F(AppMainTest, TheRunGetsARunnerWithTheConfiguredLimit) {
  WriteConfig("debug");
  std::string config = testing_support::ReadFile(env_.paths.config_file);
  // Replaces zero characters, that is, inserts the setting in front of "logLevel". If that key
  // were ever missing, replace would throw and the test would fail instead of running without the
  // setting.
  config.replace(config.find("\"logLevel\""), 0, "\"commandTimeoutSeconds\": 42, ");
  dir_.Write("config.json", config);
  testing_support::FakeCommandRunner before;
  before.OnPrefix("systemctl", testing_support::FakeCommandRunner::Exit(1));
  env_.runner = &before;
  std::vector<std::chrono::milliseconds> limits;
  const base::CommandRunner* made = nullptr;
  const base::CommandRunner* used = nullptr;
  StartSeams seams;
  seams.user_name = NameIs("zv-stowline");
  seams.out = &out_;
  seams.configured_runner = [&](std::chrono::milliseconds limit) {
    limits.push_back(limit);
    auto runner = std::make_unique<testing_support::FakeCommandRunner>();
    // Kept only for its address. appMain owns the runner and destroys it on return, so neither
    // this pointer nor `used` may be followed afterwards.
    made = runner.get();
    return std::unique_ptr<base::CommandRunner>(std::move(runner));
  };
  seams.modes.backup = [&used](const config::Settings&, const std::vector<std::string>&,
                               const base::Env& env) {
    used = env.runner;
    return Outcome::kSucceeded;
  };

  EXPECT_EQ(ExitStatus(appMain({"--status"}, env_, seams)), kExitNoGoodBackup);
  // The status returns before the configuration is read, so there is no limit yet and nothing is
  // built; its commands went to the runner in env_.
  EXPECT_TRUE(limits.empty());
  EXPECT_FALSE(before.calls().empty());

  EXPECT_EQ(ExitStatus(appMain({"-b"}, env_, seams)), 0);
  LogCapture detach;
  // One entry means that the runner was built once for the whole run. The durations compare by
  // value, so 42 s equals the 42000 ms that were passed.
  EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(42)});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(used, made);
}

// A configured key file that cannot be used stops every mode that packs or
// unpacks before it runs; the listing still answers, and names the problem.
TEST_F(AppMainTest, UnusableKeyFileStopsTheRunBeforeItStarts) {
  const std::string key_file = dir_.File("archive.key");
  const std::string key = "app-main-key-0123456789-abcdefghijklmn";
  WriteConfig("debug");
  std::string config = testing_support::ReadFile(env_.paths.config_file);
  // Inserted before the last closing brace, which is the one that ends the whole JSON object.
  config.insert(config.rfind('}'), ", \"encryptionKeyFile\": \"" + key_file + "\"");
  dir_.Write("config.json", config);
  dir_.Write("archive.key", key + "\n");

  // The refused mode comes first, then the accepted one, with the same file content and the same
  // command lines, so only the permission can make the difference.
  for (mode_t mode : {0640, 0600}) {
    ASSERT_EQ(::chmod(key_file.c_str(), mode), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-b"}, {"-r", "a.zip"}, {"--check", "a.zip"}}) {
      // The trace prints the mode in decimal: 0640 shows as 416 and 0600 as 384.
      SCOPED_TRACE(args[0] + " with mode " + std::to_string(mode));
      rec_.ran.clear();
      // The log keeps growing from run to run, so its length is noted here and only the part
      // behind it is searched.
      const size_t before = LogText().size();
      const int status = Run(args, NameIs("zv-stowline"));
      // The status is not compared here, because each recorded mode ends with its own; it is
      // enough that one was started.
      if (mode == 0600) {
        EXPECT_NE(rec_.ran, "") << "a usable key file lets the mode run";
        continue;
      }
      EXPECT_EQ(status, 255);
      EXPECT_EQ(rec_.ran, "");
      EXPECT_THAT(LogText().substr(before),
                  HasSubstr("<main> encryption key: secret file " + key_file +
                            " may be read by group or others (mode 0640); allow its owner only "
                            "(chmod 600)\n"));
    }
  }
  EXPECT_THAT(LogText() + out_.str(), Not(HasSubstr(key)));
}

// A hub file that names another scheme than https stops every run that would
// send the token, before it starts; the runs that stay on the hub go on.
TEST_F(AppMainTest, CloudRootOtherThanHttpsStopsTheRunsThatTalkToTheCloud) {
  const std::string token = "tok-plain-4711";
  const std::string token_file = dir_.File("token");
  dir_.Write("token", token + "\n");
  ASSERT_EQ(::chmod(token_file.c_str(), 0600), 0);
  WriteConfig("debug");
  const std::string plain_config = testing_support::ReadFile(env_.paths.config_file);
  std::string with_token_file = plain_config;
  // Makes a bare "-b" a run that talks to the cloud, which is what the second case needs: its
  // command line is the same as that of the local backup.
  with_token_file.insert(with_token_file.rfind('}'), ", \"jwtTokenFile\": \"" + token_file + "\"");
  dir_.Write("hub.json", R"({"cloud_api_root_url": "http://127.0.0.1:8099"})");
  const std::string refusal = "<main> hub file " + env_.paths.hub_file +
                              ": \"cloud_api_root_url\" is \"http://127.0.0.1:8099\", not an "
                              "https:// URL; the cloud is reached over TLS only\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool token_file_configured;
    std::string want_run;  // Empty: refused.
  } cases[] = {
      {"backup with a token", {"-b", "--jwt-token", token}, false, ""},
      {"backup with a token file", {"-b"}, true, ""},
      {"backup with --jwt-token-file", {"-b", "--jwt-token-file", token_file},
       false, ""},
      {"cloud restore", {"-r", "--file-path", "hub/backups/1", "--jwt-token", token}, false, ""},
      {"cloud check", {"--check", "--file-path", "hub/backups/1", "--jwt-token", token}, false,
       ""},
      {"local backup", {"-b"}, false, "backup"},
      {"local restore", {"-r", "a.zip"}, false, "restore"},
      {"local check", {"--check", "a.zip"}, false, "check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so no case inherits the token file of the one before.
    dir_.Write("config.json", c.token_file_configured ? with_token_file : plain_config);
    rec_.ran.clear();
    const size_t before = LogText().size();
    const int status = Run(c.args, NameIs("zv-stowline"));
    EXPECT_EQ(rec_.ran, c.want_run);
    if (c.want_run.empty()) {
      EXPECT_EQ(status, 255);
      // The refusal has to be the very last line: nothing may be logged, and so nothing started,
      // after it.
      EXPECT_THAT(LogText().substr(before), ::testing::EndsWith(refusal));
    } else {
      // A run that stays on the hub does not even mention the address, since the check is skipped
      // for it altogether.
      EXPECT_THAT(LogText().substr(before), Not(HasSubstr("cloud_api_root_url")));
    }
  }
  EXPECT_THAT(LogText() + out_.str(), Not(HasSubstr(token)));
}

// --new-key needs no configuration and no service user, and never shows the key.
TEST_F(AppMainTest, NewKeyWritesTheFileAndSaysWhereItIs) {
  const std::string key_file = dir_.File("new.key");
  std::ostringstream err;
  StartSeams seams;
  // A user who would fail checkUser, with no configuration file present either: success shows that
  // neither is consulted.
  seams.user_name = NameIs("pi");
  seams.out = &out_;
  seams.err = &err;
  EXPECT_EQ(ExitStatus(appMain({"--new-key", key_file}, env_, seams)), 0);
  const std::string key = testing_support::ReadFile(key_file);
  ASSERT_EQ(key.size(), 45u);
  EXPECT_EQ(testing_support::ModeOf(key_file), 0600);
  EXPECT_EQ(out_.str(),
            "A new archive encryption key is in " + key_file +
                " (mode 0600, readable by its owner only).\n"
                "Keep a copy of it off the hub: an encrypted archive cannot be restored without "
                "it.\n"
                "To encrypt every backup from now on, set \"encryptionKeyFile\": \"" +
                key_file + "\" in " + env_.paths.config_file +
                "; the file must belong to zv-stowline.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(std::filesystem::exists(LogDir()));

  // The refusals: a file that already exists, no path, and one word too many. Their word counts
  // are 2, 1 and 3, so the count in the trace is enough to tell them apart.
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  } cases[] = {
      {{"--new-key", key_file},
       "stowline: key file " + key_file + " already exists; it is left as it is\n"},
      {{"--new-key"}, "stowline: --new-key takes one word, the new key file's path\n"},
      {{"--new-key", "a", "b"}, "stowline: --new-key takes one word, the new key file's path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    out_.str("");
    err.str("");
    EXPECT_EQ(ExitStatus(appMain(c.args, env_, seams)), 255);
    EXPECT_EQ(err.str(), c.want_err);
    EXPECT_EQ(out_.str(), "");
  }
  // Read again after the repeated call with the same path, because overwriting this file would
  // make archives encrypted with its key unreadable.
  EXPECT_EQ(testing_support::ReadFile(key_file), key) << "the existing key is kept";
}

// Another run's lock: its own open file, as a second process would have.
class HeldLock {
 public:
  // Opens the file anew, so the lock conflicts with the one appMain tries to take although both
  // are in one process. The destructor closes the descriptor and thereby frees the lock.
  explicit HeldLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // EXPECT and not ASSERT, because an ASSERT returns from the function, which googletest does
    // not allow in a constructor.
    EXPECT_GE(fd_, 0) << path;
    // With LOCK_NB a lock that is already taken makes the test fail at once instead of hanging.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

// Covers each mode word that takes the lock for changing something, "--recover" included, since
// mending beside a running backup would touch the same folders.
TEST_F(AppMainTest, SecondRunEndsAtOnceWhileAnotherHoldsTheLock) {
  WriteConfig("debug");
  HeldLock other(LockFile());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-b"}, {"-r", "a.zip"}, {"-rf", "a.zip"}, {"--recover"}}) {
    SCOPED_TRACE(args[0]);
    rec_.ran.clear();
    const size_t before = LogText().size();
    EXPECT_EQ(Run(args, NameIs("zv-stowline")), 255);
    EXPECT_EQ(rec_.ran, "");
    // One line after the start-up's own, and nothing else written.
    const std::string text = LogText().substr(before);
    EXPECT_THAT(text, HasSubstr("<main> another backup or restore is running (" + LockFile() +
                                " is locked); this run stopped without touching anything\n"));
    // The three lines are the one on reading the configuration, the one on the accepted user and
    // the refusal.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_EQ(RestoreRootEntries(), std::vector<std::string>{"stowline-run.lock"});
  }
}

// A full log: a run refused by the lock appends its lines and moves nothing
// under the run that holds it; the holder rotates as before.
TEST_F(AppMainTest, OnlyTheLockHolderRotatesTheLog) {
  WriteConfig("debug");
  std::filesystem::create_directories(LogDir());
  // Ten bytes short of the limit, so the first line of any run no longer fits and would set off a
  // rotation if it were allowed.
  const std::string full(logger::RotatingWriter::kDefaultMaxSize - 10, 'x');
  testing_support::WriteFile(LogDir() + "/log.log", full);
  auto log_files = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(LogDir())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  {
    HeldLock other(LockFile());
    EXPECT_EQ(Run({"-b"}, NameIs("zv-stowline")), 255);
    // The listing is not refused, but as it never takes the lock it may not rotate the log either.
    EXPECT_EQ(Run({"-l"}, NameIs("zv-stowline")), 0);
    EXPECT_EQ(log_files(), std::vector<std::string>{"log.log"});
    const std::string text = LogText();
    EXPECT_TRUE(text.starts_with(full));
    EXPECT_THAT(text, HasSubstr("<main> another backup or restore is running (" + LockFile() +
                                " is locked); this run stopped without touching anything\n"));
  }
  StartSeams seams;
  seams.user_name = NameIs("zv-stowline");
  seams.out = &out_;
  seams.modes.backup = [](const config::Settings&, const std::vector<std::string>&,
                          const base::Env&) {
    logger::Info("main", "a line of the run that holds the lock");
    return Outcome::kSucceeded;
  };
  EXPECT_EQ(ExitStatus(appMain({"-b"}, env_, seams)), 0);
  LogCapture detach;
  // The current log and the one that was moved aside.
  EXPECT_EQ(log_files().size(), 2u);
  // Skips whatever stands before the first tag. The lines on the configuration and the user were
  // written before the lock was taken, so they went to the old file; the first line after
  // AllowLogRotation starts the new one and is alone in it.
  EXPECT_EQ(LogText().substr(LogText().find('<')),
            "<main> a line of the run that holds the lock\n");
}

TEST_F(AppMainTest, ListingTakesNoLock) {
  WriteConfig("debug");
  {
    HeldLock other(LockFile());
    EXPECT_EQ(Run({"-l"}, NameIs("zv-stowline")), 0);
  }
  // Removed so that the second listing would be caught creating the file, not just locking it.
  std::filesystem::remove(LockFile());
  EXPECT_EQ(Run({"-l"}, NameIs("zv-stowline")), 0);
  EXPECT_FALSE(std::filesystem::exists(LockFile()));
}

TEST_F(AppMainTest, RunHoldsTheLockUntilItEndsAndReleasesItAfter) {
  WriteConfig("debug");
  // The lock file's place follows from the storage root, so this one field is enough for
  // AcquireRunLock to meet the same lock as the run.
  config::Settings storage;
  storage.ChecksumFile = Storage();
  bool held_during_run = false;
  StartSeams seams;
  seams.user_name = NameIs("zv-stowline");
  seams.out = &out_;
  seams.modes.restore = [&](const config::Settings&, const std::vector<std::string>&,
                            const base::Env&) {
    // Tried from inside the mode, where the lock taken by appMain has to be in force; an attempt
    // that is refused is the proof.
    held_during_run = !AcquireRunLock(storage).has_value();
    return Outcome::kSucceeded;
  };
  EXPECT_EQ(ExitStatus(appMain({"-r", "a.zip"}, env_, seams)), 0);
  LogCapture detach;
  EXPECT_TRUE(held_during_run);
  // Releasing the lock does not delete its file, which stays behind readable and writable by its
  // owner only.
  EXPECT_EQ(ModeOfLock(), 0600);
  // The next run finds the lock free.
  EXPECT_TRUE(AcquireRunLock(storage).has_value());
}

// --help, -h and --version answer before anything is read or checked: no
// configuration file, a user that is not the service user, no log line.
TEST_F(AppMainTest, HelpAndVersionAnswerWithoutConfigurationUserOrLog) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--help"}, usageText(env_.paths)},
      {{"-h"}, usageText(env_.paths)},
      {{"--version"}, versionText()},
      {{"--help", "-b"}, usageText(env_.paths)},
      {{"--version", "--jwt-token", "t"}, versionText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " words");
    out_.str("");
    bool asked = false;
    EXPECT_EQ(Run(c.args,
                  [&asked] {
                    asked = true;
                    return base::Result<std::string>("pi");
                  }),
              0);
    // Shows only that the right text is printed, because the expected value comes from the same
    // function. The fragments checked after the loop look at what the text says.
    EXPECT_EQ(out_.str(), c.want);
    EXPECT_FALSE(asked);
    EXPECT_EQ(rec_.ran, "");
    EXPECT_FALSE(std::filesystem::exists(LogDir()));
  }
  EXPECT_EQ(versionText(), std::string("stowline ") + STOWLINE_VERSION + "\n");
  // The version comes from the build; three numbers with dots between them are required, not a
  // particular value.
  EXPECT_THAT(STOWLINE_VERSION, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  const std::string usage = usageText(env_.paths);
  for (const std::string& part : {std::string("-b "), std::string("-r ARCHIVE.zip"),
                                  std::string("-l "), std::string("--jwt-token TOKEN"),
                                  std::string("--jwt-token-file FILE"),
                                  std::string("--file-path REF"), std::string("--upload-path PATH"),
                                  std::string("--only WORD[,WORD...]"),
                                  std::string("After a bad update of an app"),
                                  std::string(" stowline -r ARCHIVE.zip --only APP\n"),
                                  env_.paths.config_file, env_.paths.hub_file,
                                  std::string("<logFilePath>/log.log"),
                                  std::string("Exit status: 0 on success, 255 on any failure.")}) {
    EXPECT_THAT(usage, HasSubstr(part));
  }
}

// Only the first word asks for help or the version; everything else keeps
// its meaning, a misspelling included.
TEST_F(AppMainTest, HelpWordsElsewhereKeepTheirMeaning) {
  WriteConfig("debug");
  EXPECT_EQ(Run({"-b", "--help"}, NameIs("zv-stowline")), 0);
  EXPECT_EQ(rec_.ran, "backup");
  // Both words reach the backup unchanged, so a help word in second place is neither answered nor
  // taken off the command line.
  EXPECT_EQ(rec_.args, (std::vector<std::string>{"-b", "--help"}));
  EXPECT_EQ(out_.str(), "");

  rec_.ran.clear();
  EXPECT_EQ(Run({"--hlep"}, NameIs("zv-stowline")), 255);
  EXPECT_EQ(rec_.ran, "");
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(LogText(), HasSubstr("<main> wrong app parameters\n"));

  // The service user's check still comes first for every other word.
  EXPECT_EQ(Run({"--hlep"}, NameIs("pi")), 255);
  EXPECT_THAT(LogText(), HasSubstr("<main> Username (pi) not valid. Aborting program.\n"));
}

// The real program as another user (the tests run as root) on a machine
// without its configuration file.
TEST(Binary, HelpAndVersionEndWith0WithoutConfiguration) {
  // On a machine that is set up, the misspelt word below would get past the configuration and act
  // on real files, so the test is skipped there.
  if (std::filesystem::exists(base::DefaultHubPaths().config_file)) {
    GTEST_SKIP() << "this machine has a configuration file";
  }
  struct Case {
    const char* word;
    std::string want;
  } cases[] = {{"--help", usageText(base::DefaultHubPaths())},
               {"-h", usageText(base::DefaultHubPaths())},
               {"--version", versionText()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    base::CommandResult r = base::RealCommandRunner().Run(STOWLINE_BINARY, {c.word});
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.output, c.want);
  }
  // The contrast to the cases above: a word that is not answered early goes on to the
  // configuration, whose absence ends the run before the word itself is judged.
  base::CommandResult misspelt = base::RealCommandRunner().Run(STOWLINE_BINARY, {"--hlep"});
  EXPECT_EQ(misspelt.error.message(), "exit status 255");
  // With no log set up yet, the message is found in the output captured from the process.
  EXPECT_THAT(misspelt.output, ::testing::StartsWith("<functions> open "));
}

TEST(Binary, StopsWith255WhenTheConfigurationIsMissing) {
  if (std::filesystem::exists(base::DefaultHubPaths().config_file)) {
    GTEST_SKIP() << "this machine has a configuration file";
  }
  base::CommandResult r = base::RealCommandRunner().Run(STOWLINE_BINARY, {"-l"});
  EXPECT_EQ(r.error.message(), "exit status 255");
  EXPECT_THAT(r.output, ::testing::StartsWith("<functions> open " +
                                              base::DefaultHubPaths().config_file +
                                              ": No such file or directory\n"));
}

}  // namespace

namespace {

// The open record of a killed run is mended by --recover and, first of all,
// by every run that takes the lock; one that cannot be mended refuses the run
// and keeps the record (and the snapshot it needs).
TEST_F(AppMainTest, RecoverAndEveryLockingRunMendAnOpenRecordFirst) {
  WriteConfig("debug");
  FakeCommandRunner runner;
  env_.runner = &runner;
  const std::string journal = Storage() + "/" + kRunJournalFile;

  // With no open record there is nothing to mend: the mode succeeds and runs no command.
  EXPECT_EQ(Run({"--recover"}, NameIs("zv-stowline")), 0);
  EXPECT_TRUE(runner.texts().empty());
  // "-b" is a valid mode word but not a valid second word here, so it is refused and no backup
  // starts.
  EXPECT_EQ(Run({"--recover", "-b"}, NameIs("zv-stowline")), 255);

  // Plays a backup that was killed after it had stopped two services, dunmire first and zipgateway
  // second, and before it started them again.
  ASSERT_TRUE(WriteRunJournal(Storage(), {.kind = "backup",
                                                   .started = "2027-01-02T08:00:00Z",
                                                   .pid = 7,
                                                   .stopped = {{"dunmire", "daemontools"},
                                                               {"zipgateway", "daemontools"}},
                                                   .components = {},
                                                   .packing = false})
                  .ok());
  EXPECT_EQ(Run({"-b"}, NameIs("zv-stowline")), 0);
  EXPECT_EQ(rec_.ran, "backup");
  // The services are started in the reverse of the order in which they were stopped. No other
  // command is in the list, so these two come from the mending alone.
  EXPECT_EQ(runner.texts(),
            (std::vector<std::string>{
                "sudo -n /usr/libexec/stowline/stowline-root service start zipgateway",
                "sudo -n /usr/libexec/stowline/stowline-root service start dunmire"}));
  // The wait of ten seconds is asked of the fake clock, so the test does not really wait.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10)});
  // A mended record is removed; otherwise the next run would start the same services again.
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_THAT(LogText(), HasSubstr("<recover> started zipgateway, which the backup of "
                                   "2027-01-02T08:00:00Z had left stopped\n"));
  base::Result<RunState> state = ReadRunState(Storage());
  ASSERT_TRUE(state && state->backup);
  // The outcome outlives the record: the run state keeps that the backup was killed and what was
  // done about it.
  EXPECT_EQ(state->backup->interrupted, "killed");
  EXPECT_THAT(state->backup->mended, HasSubstr(": started zipgateway, started dunmire"));

  rec_.ran.clear();
  // From here on putting files back fails, so a record with a half-written component cannot be
  // mended.
  runner.OnPrefix("sudo -n /usr/libexec/stowline/stowline-root put-back",
                  FakeCommandRunner::Exit(1));
  ASSERT_TRUE(WriteRunJournal(
                  Storage(), {.kind = "restore",
                              .started = "2027-01-02T09:00:00Z",
                              .pid = 8,
                              .stopped = {},
                              // It had begun to write /f, of which the
                              // snapshot holds no copy.
                              .components = {{"skyrell", {"/f"}, kComponentChanging, {"/f"}}},
                              .packing = false})
                  .ok());
  EXPECT_EQ(Run({"-r", "a.zip"}, NameIs("zv-stowline")), 255);
  // This, and not the status, proves the refusal, because the recorded restore would end with 255
  // as well.
  EXPECT_EQ(rec_.ran, "");
  EXPECT_TRUE(std::filesystem::exists(journal));
  // The line names the cause and the way out.
  EXPECT_THAT(LogText(), HasSubstr("<main> the interrupted restore of 2027-01-02T09:00:00Z could "
                                   "not be mended: skyrell still to do (<restore> restore "
                                   "refused: "));
  EXPECT_THAT(LogText(), HasSubstr("; its record and the pre-restore snapshot are kept; once the "
                                   "hub is checked, stowline --recover --accept closes the "
                                   "record as it is\n"));
  // Without "--accept" the mode meets the same obstacle as the restore did and keeps the record
  // too.
  EXPECT_EQ(Run({"--recover"}, NameIs("zv-stowline")), 255);
  EXPECT_TRUE(std::filesystem::exists(journal));

  // The way out: the record is closed as it is, the snapshot set aside, and
  // the next run goes ahead.
  std::filesystem::create_directories(Storage() + "/snapshot");
  // A marker whose content is looked for below, to show that the snapshot was moved aside whole
  // and not deleted or made anew.
  testing_support::WriteWholeFile(Storage() + "/snapshot/skyrell_g", "kept");
  EXPECT_EQ(Run({"--recover", "--accept"}, NameIs("zv-stowline")), 0);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_THAT(LogText(), HasSubstr("<recover> closed the record of the interrupted restore of "
                                   "2027-01-02T09:00:00Z: accepted as it is (skyrell left as "
                                   "they are); the pre-restore snapshot is kept in " +
                                   Storage() + "/snapshot.accepted-"));
  state = ReadRunState(Storage());
  ASSERT_TRUE(state && state->restore);
  EXPECT_EQ(state->restore->interrupted, "killed");
  EXPECT_THAT(state->restore->mended, HasSubstr(": accepted as it is"));
  bool set_aside = false;
  // The folder's name ends in a part that the test does not know, so it is found by its beginning.
  for (const auto& entry : std::filesystem::directory_iterator(Storage())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("snapshot.accepted-")) {
      set_aside = testing_support::ReadFile(entry.path().string() + "/skyrell_g") == "kept";
    }
  }
  EXPECT_TRUE(set_aside);
  // The same kind of run that the open record would have refused now reaches its mode again.
  EXPECT_EQ(Run({"-b"}, NameIs("zv-stowline")), 0);
  EXPECT_EQ(rec_.ran, "backup");
  // Any other word after --recover is refused, as before.
  EXPECT_EQ(Run({"--recover", "--now"}, NameIs("zv-stowline")), 255);
}

}  // namespace
