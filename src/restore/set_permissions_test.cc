/*
 * Checks that recorded owners, groups and modes reach the root side's set-owner only after
 * validation, and that errors and log lines match what was refused. Each test writes an
 * app_file.info record into a scratch folder, calls setPermissions or setSnapshotPermissions, and
 * compares the commands a fake runner received. The fixture holds the settings and environment
 * that the tests share; table tests replace the runner, the log or the folder for each case so
 * that results do not mix.
 */
#include "restore/set_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"

namespace restore {
namespace {

constexpr char kRootSide[] = "/usr/libexec/stowline/stowline-root";

using testing_support::FakeCommandRunner;
using testing_support::WriteWholeFile;

constexpr char kPath[] = "/var/lib/zelvano/app/data.db";

// Sets up an app named "app" with two configured files and a scratch folder in the role of the
// backup folder. env_ holds pointers to clock_ and runner_, so a test that wants a runner of its
// own has to redirect env_.runner before calling the code.
class SetPermissionsTest : public ::testing::Test {
 protected:
  SetPermissionsTest() {
    settings_.TmpBackupPath = dir_.path();
    // isConfigured compares against exactly this list, so a path outside it, such as /etc/shadow
    // in the table below, is refused whatever its values are.
    settings_.Apps["app"]["files"] = {kPath, "/var/lib/zelvano/app/other.db"};
    env_.clock = &clock_;
    env_.runner = &runner_;
  }
  // Writes the record into the backup folder, replacing that of the case before, so a loop can
  // call it once per case.
  void Record(const std::string& json) { WriteWholeFile(dir_ / "app_file.info", json); }

  testing_support::ScratchDir dir_;
  testing_support::LogCapture log_;
  testing_support::FakeClock clock_;
  FakeCommandRunner runner_;
  config::Settings settings_;
  base::Env env_;
};

// Runs one recorded entry per case through setPermissions. Owner with group and mode are judged
// apart, so a case may expect both halves, one half with "-" for the other, or no command at all.
TEST_F(SetPermissionsTest, ValidationTable) {
  struct Case {
    const char* name;
    std::string entry;  // The JSON value recorded for `path`.
    // Whether owner and group are expected to pass. They go together: one bad name turns both into
    // "-".
    bool chown;
    bool chmod;
    // The values expected in the command, used only for a half that passes. Most cases record
    // these defaults, so only differing ones are spelled out.
    std::string owner_group = "zv-user:zv.group_1";
    std::string mode = "0644";
    // Both the key in the record and the path looked for in the command and the log.
    const char* path = kPath;
  };
  // Entries with fewer than three strings, and null, fail both halves, while strings after the
  // third are ignored. Numeric ids pass because digits are allowed in names. "01755" fails on its
  // length, "0888" on its digits, and "4755" on its leading 4, although "0750" with a leading 0 is
  // accepted.
  const Case cases[] = {
      {"good values", R"(["0644","zv-user","zv.group_1"])", true, true},
      {"one octal digit", R"(["7","zv-user","zv.group_1"])", true, true, "zv-user:zv.group_1", "7"},
      {"numeric ids as a long listing shows them", R"(["0","4242","4343"])", true, true,
       "4242:4343", "0"},
      {"extra strings are ignored", R"(["0755","a","b","c",""])", true, true, "a:b", "0755"},
      {"owner starting with a hyphen", R"(["0644","-x","zv.group_1"])", false, true},
      {"group starting with a hyphen", R"(["0644","zv-user","-R"])", false, true},
      {"empty owner", R"(["0644","","zv.group_1"])", false, true},
      {"owner with a blank", R"(["0644","zv user","zv.group_1"])", false, true},
      {"owner with a colon", R"(["0644","root:root","zv.group_1"])", false, true},
      {"group with shell text", R"(["0644","zv-user","g;rm -rf /"])", false, true},
      {"owner with a slash", R"(["0644","../x","zv.group_1"])", false, true},
      {"owner not ASCII", R"(["0644","zv\u00e9","zv.group_1"])", false, true},
      {"mode with an 8", R"(["0888","zv-user","zv.group_1"])", true, false},
      {"mode with a 9", R"(["0649","zv-user","zv.group_1"])", true, false},
      {"mode of five digits", R"(["01755","zv-user","zv.group_1"])", true, false},
      {"set-user-id", R"(["4755","zv-user","zv.group_1"])", true, false},
      {"set-group-id", R"(["2755","zv-user","zv.group_1"])", true, false},
      {"sticky", R"(["1777","zv-user","zv.group_1"])", true, false},
      {"all three special bits", R"(["7777","zv-user","zv.group_1"])", true, false},
      {"four digits without special bits", R"(["0750","zv-user","zv.group_1"])", true, true,
       "zv-user:zv.group_1", "0750"},
      {"empty mode", R"(["","zv-user","zv.group_1"])", true, false},
      {"symbolic mode", R"(["u+s","zv-user","zv.group_1"])", true, false},
      {"mode with an option", R"(["-R","zv-user","zv.group_1"])", true, false},
      {"path not configured", R"(["0644","zv-user","zv.group_1"])", false, false,
       "zv-user:zv.group_1", "0644", "/etc/shadow"},
      {"two strings", R"(["0644","zv-user"])", false, false},
      {"one string", R"(["0644"])", false, false},
      {"empty array", R"([])", false, false},
      {"null", R"(null)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's role for this pass: the text searched below holds the lines of one case
    // only.
    testing_support::LogCapture log;
    FakeCommandRunner runner;
    env_.runner = &runner;
    // Another app records the same path with root as owner and group, so reading the wrong member
    // would show up as root in the command.
    Record(std::string(R"({"other":{"/var/lib/zelvano/app/data.db":["0644","root","root"]},)") +
           R"("app":{")" + c.path + R"(":)" + c.entry + "}}");

    base::Error err = setPermissions(stage::StageFolder::Backup(settings_), "app", env_);

    // One set-owner call with each valid half and "-" for a rejected one, or
    // none at all when neither half is valid.
    std::vector<FakeCommandRunner::Call> expected;
    const std::string owner_group(c.owner_group);
    // Splits at the first colon: "4242:4343" gives owner 4242 and group 4343.
    const std::string owner = owner_group.substr(0, owner_group.find(':'));
    const std::string group = owner_group.substr(owner_group.find(':') + 1);
    if (c.chown || c.chmod) {
      expected.push_back({false,
                          "",
                          "sudo",
                          {"-n", kRootSide, "set-owner", "app", c.path, c.chown ? owner : "-",
                           c.chown ? group : "-", c.chmod ? c.mode : "-"}});
    }
    std::vector<FakeCommandRunner::Call> calls = runner.calls();
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      // Recorded values must travel as separate arguments, without a shell that could interpret
      // them.
      EXPECT_FALSE(calls[i].shell);
      EXPECT_EQ(calls[i].program, expected[i].program);
      EXPECT_EQ(calls[i].args, expected[i].args);
    }

    std::string text = log.Text();
    const std::string path(c.path);
    // The runner reports success here, so this line can come only from a rejected owner or group.
    // It must be present exactly when the case expects the rejection.
    EXPECT_EQ(text.find("could not set owner and group for " + path + "\n") != std::string::npos,
              !c.chown)
        << text;
    EXPECT_EQ(text.find("could not set permission for " + path + "\n") != std::string::npos,
              !c.chmod)
        << text;
    // A special bit is named as the reason, with the path.
    const std::string mode = c.entry.substr(2, 4);
    // mode is cut from the JSON text, past the opening bracket and quote: ["4755",... gives 4755.
    // A shorter mode drags its closing quote along, as in 7",", and is ruled out by the search for
    // a quote. "01755" is cut to 0175 and is ruled out by its leading 0, as it is refused for its
    // length and not for special bits.
    const bool special = mode.size() == 4 && mode[0] >= '1' && mode[0] <= '7' &&
                         mode.find('"') == std::string::npos;
    EXPECT_EQ(text.find("<restore> refused mode " + mode + " for " + path +
                        ": set-user-id, set-group-id and sticky bits are never restored\n") !=
                  std::string::npos,
              special)
        << text;
    // One refused half is enough to make the whole entry fail, even though set-owner ran
    // successfully for the other half.
    if (c.chown && c.chmod) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_NE(text.find("<restore> set permissions, user and group for app\n"),
                std::string::npos);
      EXPECT_NE(text.find(std::string("<restore> sudo -n ") + kRootSide + " set-owner app " + path +
                          " " + owner + " " + group + " " + c.mode + "\n"),
                std::string::npos)
          << text;
    } else {
      // When both halves are refused the returned error names the permission; the owner is named
      // only if the mode was good. The log has both lines either way.
      EXPECT_EQ(err.message(),
                (c.chmod ? "could not set owner and group for " : "could not set permission for ") +
                    path);
      EXPECT_EQ(text.find("set permissions, user and group"), std::string::npos);
    }
  }
}

// Shows that setPermissions goes on after a failed set-owner and that each outcome replaces the
// one before it, so the returned error speaks for the last path alone.
TEST_F(SetPermissionsTest, FailedRunsAreLoggedAndTheLastDecides) {
  const std::string other = "/var/lib/zelvano/app/other.db";
  // Paths are handled in key order: data.db, then other.db.
  Record(std::string(R"({"app":{")") + kPath + R"(":["0600","zv","zv"],")" + other +
         R"(":["0640","zv","zv"]}})");
  struct Case {
    const char* name;
    std::vector<base::CommandResult> replies;  // set-owner of data.db, then of other.db
    const char* error;
    std::vector<std::string> log_parts;
  };
  // With exit 1 for data.db and success for other.db the call returns success and logs the closing
  // line, yet the failure of data.db stays in the log. With the replies the other way round, exit
  // status 2 is returned.
  const Case cases[] = {
      {"earlier fails, last succeeds",
       {FakeCommandRunner::Exit(1), {}},
       "",
       {"<restore> could not set owner and group for /var/lib/zelvano/app/data.db\n"
        "<restore> could not set permission for /var/lib/zelvano/app/data.db\n"
        "<restore> exit status 1\n",
        "<restore> set permissions, user and group for app\n"}},
      {"last fails",
       {{}, FakeCommandRunner::Exit(2)},
       "exit status 2",
       {"<restore> could not set permission for /var/lib/zelvano/app/other.db\n"
        "<restore> exit status 2\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    FakeCommandRunner runner;
    env_.runner = &runner;
    // Queued in path order, so the first reply answers data.db and the second other.db.
    for (const base::CommandResult& r : c.replies) runner.Push(r);
    base::Error err = setPermissions(stage::StageFolder::Backup(settings_), "app", env_);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.ok(), std::string(c.error).empty());
    // Both commands are expected in both cases, so a failure on the first path must not keep the
    // second from being tried.
    EXPECT_EQ(
        runner.texts(),
        (std::vector<std::string>{
            std::string("sudo -n ") + kRootSide + " set-owner app " + kPath + " zv zv 0600",
            std::string("sudo -n ") + kRootSide + " set-owner app " + other + " zv zv 0640"}));
    std::string text = log.Text();
    for (const std::string& part : c.log_parts) {
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
    }
  }
}

// A record that lacks the app is not an error: the loop never runs, the result stays at success,
// and the closing line is logged although no command was sent.
TEST_F(SetPermissionsTest, AppWithoutMemberChangesNothing) {
  Record(R"({"other":{"/x":["0644","a","b"]}})");
  EXPECT_TRUE(setPermissions(stage::StageFolder::Backup(settings_), "app", env_).ok());
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(log_.Text(), "<restore> set permissions, user and group for app\n");
}

// Covers a record that cannot be used at all. The call has to return before any entry is applied,
// with the error both logged and handed back.
TEST_F(SetPermissionsTest, RecordFailures) {
  struct Case {
    const char* name;
    bool folder;           // app_file.info is a folder: it exists but cannot be read.
    const char* content;   // nullptr: no record at all.
    const char* log_head;  // The first log line.
    const char* error_part;
  };
  // A missing record and an unreadable one have separate log lines. The last two cases can be read
  // but not decoded: one is cut off, the other has a plain string where the array of values
  // belongs.
  const Case cases[] = {
      {"missing", false, nullptr, "<restore> app file info doesn't exist!\n",
       "No such file or directory"},
      {"unreadable", true, nullptr, "<restore> couldn't read app file info\n", "Is a directory"},
      {"not JSON", false, "{\"app\":", "<restore> app_file.info: ", "app_file.info: "},
      {"wrong shape", false, "{\"app\":{\"/x\":\"0644\"}}",
       "<restore> app_file.info: ", "app_file.info: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each pass, so a record or a directory made by one case cannot be found by
    // the next.
    testing_support::ScratchDir dir;
    testing_support::LogCapture log;
    settings_.TmpBackupPath = dir.path();
    // Opening a directory to read its content fails with "Is a directory", not with "not found",
    // which leads readRecord into its second branch.
    if (c.folder) ::mkdir((dir / "app_file.info").c_str(), 0755);
    if (c.content != nullptr) WriteWholeFile(dir / "app_file.info", c.content);
    base::Error err = setPermissions(stage::StageFolder::Backup(settings_), "app", env_);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    // Compares only the start of the log, since the rest of a decoding error is detail the test
    // does not fix.
    EXPECT_TRUE(log.Text().starts_with(c.log_head)) << log.Text();
  }
  // env_ still points at the fixture's runner in this test, so this one check covers all four
  // cases.
  EXPECT_TRUE(runner_.calls().empty());
}

// The rollback's form reads the snapshot's own record, never the archive's,
// and only for the paths being put back.
// The root side's set-owner line for `path` with the snapshot's hubuser:hubgrp.
std::string SetOwner(const std::string& path, const std::string& mode) {
  return std::string("sudo -n ") + kRootSide + " set-owner app " + path + " hubuser hubgrp " + mode;
}

// Compares setSnapshotPermissions with the list of paths it is given: it follows that list and not
// the record, and a path without an entry is passed over instead of failing the call.
TEST_F(SetPermissionsTest, SnapshotFormTable) {
  const std::string other = "/var/lib/zelvano/app/other.db";
  // Holds entries for both paths. The cases keep pointers into this string, so it must stay alive
  // and unchanged until the loop is done.
  const std::string both = std::string(R"({"app":{")") + kPath + R"(":["0600","hubuser","hubgrp"],")" +
                           other + R"(":["0640","hubuser","hubgrp"]}})";
  struct Case {
    const char* name;
    const char* snapshot_record;  // nullptr: none.
    std::vector<std::string> paths;
    std::vector<std::string> commands;
    std::vector<std::string> log_parts;
    const char* error_part;  // "" for success.
  };
  // The tail shared by the lines about a missing entry; the cases put the path and a comma in
  // front of it.
  const std::string kept = " left as they are\n";
  // A path without an entry leaves the result as it was, so an app with no entries at all still
  // ends in success with no command run. In the case with "0999" and "-R" both halves are refused,
  // so no command runs and the permission error is returned.
  const Case cases[] = {
      {"both paths from the snapshot's record",
       both.c_str(),
       {kPath, other},
       {SetOwner(kPath, "0600"), SetOwner(other, "0640")},
       {"<restore> set permissions, user and group for app\n"},
       ""},
      {"only the paths put back", both.c_str(), {other}, {SetOwner(other, "0640")}, {}, ""},
      {"a path without an entry keeps its owner and mode",
       R"({"app":{"/var/lib/zelvano/app/other.db":["0640","hubuser","hubgrp"]}})",
       {kPath, other},
       {SetOwner(other, "0640")},
       {"<restore> no snapshot owner and mode for " + std::string(kPath) + "," + kept},
       ""},
      {"an app without a member keeps them all",
       R"({"another":{"/var/lib/zelvano/app/data.db":["0600","hubuser","hubgrp"]}})",
       {kPath, other},
       {},
       {"<restore> no snapshot owner and mode for " + std::string(kPath) + "," + kept,
        "<restore> no snapshot owner and mode for " + other + "," + kept},
       ""},
      {"the snapshot's entries are checked like the archive's",
       R"({"app":{"/var/lib/zelvano/app/data.db":["0999","-R","hubgrp"]}})",
       {kPath},
       {},
       {"<restore> could not set owner and group for " + std::string(kPath) + "\n",
        "<restore> could not set permission for " + std::string(kPath) + "\n"},
       "could not set permission for"},
      {"no snapshot record: nothing changes, though the archive's exists",
       nullptr,
       {kPath, other},
       {},
       {"<restore> app file info doesn't exist!\n"},
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir snapshot;
    testing_support::LogCapture log;
    FakeCommandRunner runner;
    // Set anew for each pass, because the runner it points to lives only as long as the pass.
    env_.runner = &runner;
    // The snapshot has a folder of its own, while Record writes to the backup folder, so the two
    // records can be told apart by their owners.
    settings_.SnapshotFile = snapshot.path();
    // The archive's record, with other owners and modes, lies beside it.
    Record(std::string(R"({"app":{")") + kPath + R"(":["0666","archuser","archgrp"],")" + other +
           R"(":["0666","archuser","archgrp"]}})");
    if (c.snapshot_record != nullptr) WriteWholeFile(snapshot / "app_file.info", c.snapshot_record);

    base::Error err =
        setSnapshotPermissions(stage::StageFolder::Snapshot(settings_), "app", c.paths, env_);

    // An exact comparison: it fails if the archive's 0666 or archuser gets into a command, if a
    // path that was not asked for is touched, or if the order changes.
    EXPECT_EQ(runner.texts(), c.commands);
    for (const FakeCommandRunner::Call& call : runner.calls()) EXPECT_FALSE(call.shell);
    if (std::string(c.error_part).empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    }
    const std::string text = log.Text();
    for (const std::string& part : c.log_parts) {
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
    }
    // The archive's owner must not turn up in the log either, even in the case where the snapshot
    // has no record to read.
    EXPECT_EQ(text.find("archuser"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace restore
