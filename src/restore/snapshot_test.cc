/*
 * Runs the snapshot and rollback code against fake command runners and a test folder tree, and
 * judges it by the commands run, the files left, the log lines and the returned error. The
 * fixture's timeline_ records component actions and service commands in one sequence, so tests can
 * check order as well as presence. The first test takes runRestoreScript alone, the next three
 * gather a snapshot after beginning its manifest, and the rest roll components back, several of
 * them with planted failures. State in timeline_, env_ and the folder carries over between the
 * cases of a test, so the loops reset it.
 */
#include "restore/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/restore_doubles.h"

namespace restore {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::FakeCommandRunner;

// The root side's put-back, as the runner sees it.
constexpr char kScript[] = "sudo -n /usr/libexec/stowline/stowline-root put-back";

// One app for each shape the rollback must tell apart: a systemd service with several files, files
// without a service, a daemontools service, and a service without files. The blank in "my data.db"
// and the bare "plain.txt" are there for the argument checks. Expected stop and start sequences
// below follow from this map, so a new service here changes them.
config::AppMap TestApps() {
  return {
      {"appA",
       {{"files", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}},
        {"service", {"systemd"}}}},
      {"appB", {{"files", {"/var/lib/b/my data.db", "plain.txt"}}}},
      {"appC", {{"files", {"/var/lib/c/c.conf"}}, {"service", {"daemontools"}}}},
      {"dunmire", {{"service", {"daemontools"}}}},
  };
}

// Adds the app map and the helpers for the snapshot folder to the shared restore fixture, which
// brings the runner, the settings and the timeline.
class SnapshotTest : public testing_support::RestoreFixture {
 protected:
  SnapshotTest() {
    // Replaces the whole map, so it must come before appD is added below; in the other order appD
    // would be lost.
    root_.settings().Apps = TestApps();
    // One app whose file is on this disk, for the app-data copies.
    hub_file_ = root_.root() + "/hub/d.conf";
    std::filesystem::create_directories(root_.root() + "/hub");
    testing_support::RestoreRoot::Write(hub_file_, "d settings");
    // appD has no "service" list, so it adds no stop or start command to the rollback timelines,
    // though it is a configured app.
    root_.settings().Apps["appD"]["files"] = {hub_file_};
    WriteRecords();
  }
  // The run empties the snapshot folder and begins its manifest before it
  // takes the snapshot.
  void BeginManifest() {
    // Removing the folder first keeps a file from an earlier case from satisfying a later
    // existence check. It also takes away a link left by Unwritable, since remove_all deletes
    // links without following them.
    std::filesystem::remove_all(snapshot());
    std::filesystem::create_directories(snapshot());
    testing_support::RestoreRoot::Write(snapshot() + "/checksum.md5", "");
  }
  std::string backup() { return root_.settings().TmpBackupPath; }
  std::string snapshot() { return root_.settings().SnapshotFile; }
  // The timeline's component actions, without the service commands between them.
  std::vector<std::string> Actions() {
    runner_.Flush();
    std::vector<std::string> actions;
    for (const std::string& e : timeline_) {
      // The suffix picks out calls such as "GetNVMBackup(snapshot)"; service commands and
      // "SetSnapshotPermissions(appA)" do not end this way and are dropped.
      if (e.ends_with("(snapshot)")) actions.push_back(e);
    }
    return actions;
  }
  // A link at `name` in the snapshot folder into a folder that does not exist,
  // so that creating the file fails.
  void Unwritable(const std::string& name) {
    // create_symlink fails when the name already exists, so a file of that name has to go first.
    std::filesystem::remove(snapshot() + "/" + name);
    // Opening the file for writing follows the link and fails with "No such file or directory",
    // the text the ownership case expects. Permission bits would not stop a test run as root; a
    // missing folder does. The effect lasts until BeginManifest clears the folder.
    std::filesystem::create_symlink(root_.root() + "/missing/" + name, snapshot() + "/" + name);
  }
  // Full path of appD's file. It shows up in two forms: the path itself inside app_file.info, and
  // the copy named from app and file name, "appD_d.conf".
  std::string hub_file_;
};

TEST_F(SnapshotTest, PutBackRunsOnlyForConfiguredFilesWithTheAppAndTheFileApart) {
  // `runs` and `ok` are separate because a put-back can fail in two ways: refused before any
  // command (runs false), or started and ended with a non-zero status (runs true, ok false).
  struct Case {
    const char* name;
    std::string label;
    std::string path;
    int script_status;
    bool runs;
    std::vector<std::string> args;  // When it runs.
    bool ok;
  };
  // A path counts as configured only under its own app: "/var/lib/b/my data.db" is listed for appB
  // and so is refused for appA. The climbing path starts with appA's folder, yet its three ".."
  // steps lead from /var/lib/a up to / and on to /etc/shadow, so a check on the leading folder
  // alone would let it through.
  const std::vector<Case> cases = {
      {"configured file",
       "appA",
       "/var/lib/a/one.db",
       0,
       true,
       {"-n", "/usr/libexec/stowline/stowline-root", "put-back", "FOLDER", "appA",
        "/var/lib/a/one.db"},
       true},
      {"blank in the path stays one argument",
       "appB",
       "/var/lib/b/my data.db",
       0,
       true,
       {"-n", "/usr/libexec/stowline/stowline-root", "put-back", "FOLDER", "appB",
        "/var/lib/b/my data.db"},
       true},
      {"path without a folder",
       "appB",
       "plain.txt",
       0,
       true,
       {"-n", "/usr/libexec/stowline/stowline-root", "put-back", "FOLDER", "appB", "plain.txt"},
       true},
      {"script fails",
       "appA",
       "/var/lib/a/two.db",
       1,
       true,
       {"-n", "/usr/libexec/stowline/stowline-root", "put-back", "FOLDER", "appA",
        "/var/lib/a/two.db"},
       false},
      {"label not configured", "ghost", "/var/lib/a/one.db", 0, false, {}, false},
      {"label that climbs out", "../appA", "/var/lib/a/one.db", 0, false, {}, false},
      {"path not listed", "appA", "/etc/shadow", 0, false, {}, false},
      {"path of another app", "appA", "/var/lib/b/my data.db", 0, false, {}, false},
      {"path that climbs out of a listed one",
       "appA",
       "/var/lib/a/../../../etc/shadow",
       0,
       false,
       {},
       false},
      {"app without files", "dunmire", "/var/lib/a/one.db", 0, false, {}, false},
  };
  // Every file has its digest recorded, and the root side answers with it.
  const std::string digest = "0123456789abcdef0123456789abcdef";
  // Refused cases get a line too, as label, tab, path, tab, digest. A missing record therefore
  // cannot be what refuses them; the label or the path must be.
  std::string lines;
  for (const Case& c : cases) lines += c.label + "\t" + c.path + "\t" + digest + "\n";
  const std::string manifest = root_.root() + "/recorded.md5";
  testing_support::RestoreRoot::Write(manifest, lines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeCommandRunner runner;
    // The answer carries the recorded digest even when the status is 1, so the exit status alone
    // separates the failing script from the good runs. A new runner per case keeps the call count
    // below to that case.
    runner.Push(FakeCommandRunner::Exit(c.script_status, "md5 " + digest + "\n"));
    base::Env env;
    env.clock = &clock_;
    env.runner = &runner;

    base::Error result = runRestoreScript(settings(), "FOLDER", c.label, c.path, manifest, env);

    EXPECT_EQ(result.ok(), c.ok) << result.message();
    if (!c.runs) {
      // A refusal has to come before any process is started; an error returned after the command
      // ran would not be enough.
      EXPECT_THAT(runner.calls(), IsEmpty());
      continue;
    }
    const auto calls = runner.calls();
    // Asserted rather than expected, because calls[0] is read next and would be out of range on an
    // empty list.
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    // Without a shell the arguments reach the program as separate strings, so "/var/lib/b/my
    // data.db" stays one argument and is not split at its blank.
    EXPECT_FALSE(call.shell);
    EXPECT_EQ(call.program, "sudo");
    EXPECT_EQ(call.args, c.args);
  }
}

// The form without words asks for both "quorith" and "nvm", so both actions are expected, the
// database first. Apps whose files are not on this disk do not make the snapshot fail.
TEST_F(SnapshotTest, LocalSnapshotGathersEveryComponentIntoTheSnapshotFolder) {
  BeginManifest();
  ASSERT_TRUE(GetLocalSnapshot(Snapshot(), /*force=*/true, env_).ok());
  EXPECT_THAT(Actions(), ElementsAre("GetQuorithDb(snapshot)", "GetNVMBackup(snapshot)"));
  // Hub info, app versions, ownership record and app copies beside them.
  for (const char* name : {"hub.info", "app.info", "app_file.info", "appD_d.conf",
                           "quorith_storage.sqlite", "nvm2.zip"}) {
    EXPECT_TRUE(std::filesystem::exists(snapshot() + "/" + name)) << name;
  }
  EXPECT_EQ(testing_support::ReadFile(snapshot() + "/quorith_storage.sqlite"), "hub database");
  EXPECT_THAT(testing_support::ReadFile(snapshot() + "/app_file.info"), HasSubstr(hub_file_));
  EXPECT_TRUE(Logged("<snapshot> Taking local snapshot before restore"));
}

// Two filters work together here: the words decide on the core database and the controller memory,
// while the folder's settings decide which app files are copied. Passing the words with the full
// app map would still gather every app.
TEST_F(SnapshotTest, NarrowedSnapshotSavesOnlyTheNamedComponents) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> actions;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Expected true only where the words name "nvm", since reading the controller memory is what
    // stops the Z-Wave pair.
    bool pair_stopped;
  } cases[] = {
      {"one app", {"appD"}, {}, {"appD_d.conf", "app_file.info"},
       {"quorith_storage.sqlite", "nvm2.zip"}, false},
      {"controller memory", {"nvm"}, {"GetNVMBackup(snapshot)"}, {"nvm2.zip"},
       {"quorith_storage.sqlite", "appD_d.conf"}, true},
      {"core database and an app", {"quorith", "appD"}, {"GetQuorithDb(snapshot)"},
       {"quorith_storage.sqlite", "appD_d.conf"}, {"nvm2.zip"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    std::filesystem::remove_all(snapshot());
    std::filesystem::create_directories(snapshot());
    BeginManifest();
    // The run hands a narrowed snapshot the named apps alone.
    config::Settings narrowed = settings();
    // Keeps the apps that the words name. For {"quorith", "appD"} that leaves appD alone, as
    // "quorith" is no app; for {"nvm"} the map ends up empty and no app file is copied.
    std::erase_if(narrowed.Apps, [&c](const auto& app) {
      return std::find(c.words.begin(), c.words.end(), app.first) == c.words.end();
    });

    // Only Apps differs in the narrowed copy, so the folder is still the one snapshot() names and
    // the checks below look in the right place.
    stage::StageFolder narrowed_snapshot = stage::StageFolder::Snapshot(narrowed);

    ASSERT_TRUE(GetLocalSnapshot(narrowed_snapshot, /*force=*/false, c.words, env_).ok());

    EXPECT_THAT(Actions(), ElementsAreArray(c.actions));
    for (const std::string& name : c.present) {
      EXPECT_TRUE(std::filesystem::exists(snapshot() + "/" + name)) << name;
    }
    for (const std::string& name : c.absent) {
      EXPECT_FALSE(std::filesystem::exists(snapshot() + "/" + name)) << name;
    }
    // One stop of either service counts as the pair being stopped. A case that runs no command
    // leaves the range empty, which gives false.
    const bool pair = std::any_of(timeline_.begin(), timeline_.end(), [](const std::string& e) {
      return e.find("service stop zipgateway") != std::string::npos ||
             e.find("service stop dunmire") != std::string::npos;
    });
    EXPECT_EQ(pair, c.pair_stopped);
    // The manifest lists nothing of what was not named.
    const std::string manifest = testing_support::ReadFile(snapshot() + "/checksum.md5");
    // appA is in the fixture's full map but in no case's words, so finding it in the manifest
    // would mean the full settings were used.
    EXPECT_EQ(manifest.find("appA"), std::string::npos) << manifest;
  }
}

TEST_F(SnapshotTest, LocalSnapshotStopsAtTheFirstFailingComponent) {
  struct Case {
    const char* name;
    // Called inside the loop, not while the table is built, so a fault is planted just before its
    // own case runs.
    std::function<void()> arrange;
    std::string error;                // Empty for success.
    std::string line;                 // Logged; empty for none.
    std::vector<std::string> called;  // The component actions.
    bool record_and_copies;           // The ownership record and app copies were made.
  };
  BeginManifest();
  const std::string status = root_.root() + "/no-status";
  // Order matters for the last two cases, whose failures stay armed. The database is gathered
  // before the controller memory, so the database case returns before it meets the leftover memory
  // failure; swapped, the memory case would stop at the database. The first two cases succeed
  // because the snapshot ignores errors from hub info and app versions. The ownership case shows
  // both actions but no app copies, as the record is written between them.
  const std::vector<Case> cases = {
      {"hub info cannot be created",
       [this] { Unwritable("hub.info"); },
       "",
       "",
       {"GetQuorithDb(snapshot)", "GetNVMBackup(snapshot)"},
       true},
      {"app versions cannot be read",
       [this, status] { env_.paths.dpkg_status = status; },
       "",
       "<snapshot> dpkg status file doesn't exist!",
       {"GetQuorithDb(snapshot)", "GetNVMBackup(snapshot)"},
       true},
      {"ownership record",
       [this] { Unwritable("app_file.info"); },
       "open " + snapshot() + "/app_file.info: No such file or directory",
       "<snapshot> Ownership snapshot failed",
       {"GetQuorithDb(snapshot)", "GetNVMBackup(snapshot)"},
       false},
      // Last: the hub's failures are left armed.
      {"controller memory",
       [this] { Fail("GetNVMBackup(snapshot)"); },
       "exit status 1",
       "<snapshot> NVM snapshot failed",
       {"GetQuorithDb(snapshot)", "GetNVMBackup(snapshot)"},
       false},
      {"core database",
       [this] { Fail("GetQuorithDb(snapshot)"); },
       "quorith refused to hand out its database: database busy",
       "<snapshot> Quorith snapshot failed",
       {"GetQuorithDb(snapshot)"},
       false},
      // The app-data copies log what they cannot copy and never fail the snapshot.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    c.arrange();

    base::Error result = GetLocalSnapshot(Snapshot(), /*force=*/false, env_);

    // A success is compared as an empty message, so this one check covers both outcomes.
    EXPECT_EQ(result.message(), c.error);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line));
    }
    EXPECT_EQ(Actions(), c.called);
    EXPECT_EQ(std::filesystem::exists(snapshot() + "/appD_d.conf"), c.record_and_copies);
    // Guards the read: where the snapshot stopped early, app_file.info may not be there.
    if (c.record_and_copies) {
      EXPECT_THAT(testing_support::ReadFile(snapshot() + "/app_file.info"), HasSubstr(hub_file_));
    }
    // The next case starts from a clean snapshot folder.
    BeginManifest();
    // Undoes the change made by the app versions case, which would otherwise reach the cases after
    // it.
    env_.paths.dpkg_status = base::HubPaths().dpkg_status;
  }
}

// Cuts the timeline into three parts: four stops, the put-backs, two starts. The outer parts are
// compared in order, because a file must not be replaced while its service runs.
TEST_F(SnapshotTest, FullRollbackPutsTheListBackFromTheSnapshotWithServicesStopped) {
  const stage::RestoreList list = {{"quorith", {"/storage.sqlite"}},
                                  {"nvm", {"/x/nvm2.zip"}},
                                  {"appA", {"/var/lib/a/one.db", "/var/lib/a/two.db"}}};

  ASSERT_TRUE(SetAllLocalSnapshot(Snapshot(), list, env_).ok());

  const std::string s = std::string(kScript) + " " + snapshot();
  // The Z-Wave pair and every configured app service go down first; apps come
  // from the configuration (sorted map), dunmire is never driven as an app.
  const std::vector<std::string> stops = {
      "sudo -n /usr/libexec/stowline/stowline-root service stop dunmire",
      "sudo -n /usr/libexec/stowline/stowline-root service stop zipgateway",
      "/bin/systemctl stop appA.service",
      "sudo -n /usr/libexec/stowline/stowline-root service stop appC"};
  const std::vector<std::string> starts = {
      "/bin/systemctl start appA.service",
      "sudo -n /usr/libexec/stowline/stowline-root service start appC"};
  // The slices below reach four entries from the front and two from the back; with fewer than six
  // entries they would overlap or leave the vector.
  ASSERT_GE(timeline_.size(), stops.size() + starts.size());
  EXPECT_EQ(std::vector<std::string>(timeline_.begin(), timeline_.begin() + 4), stops);
  EXPECT_EQ(std::vector<std::string>(timeline_.end() - 2, timeline_.end()), starts);
  std::vector<std::string> puts(timeline_.begin() + 4, timeline_.end() - 2);
  // Sorted on both sides, so the test leaves open the order in which components are put back.
  // Permissions appear once for appA although two files are put back.
  std::sort(puts.begin(), puts.end());
  std::vector<std::string> expected_puts = {
      "SetNVMBackup(snapshot)", "SetQuorithDb(snapshot)", "SetSnapshotPermissions(appA)",
      s + " appA /var/lib/a/one.db", s + " appA /var/lib/a/two.db"};
  std::sort(expected_puts.begin(), expected_puts.end());
  EXPECT_EQ(puts, expected_puts);
  // The Z-Wave pair is left for the caller to start.
  EXPECT_THAT(
      timeline_,
      Not(Contains("sudo -n /usr/libexec/stowline/stowline-root service start zipgateway")));
  EXPECT_TRUE(Logged("<snapshot> stop services"));
  EXPECT_TRUE(Logged("<snapshot> start services"));
  EXPECT_TRUE(Logged("<snapshot> quorith restoring local snapshot"));
  EXPECT_TRUE(Logged("<snapshot> restored appA"));
  // This tag is logged for each configured app, not for each service started: dunmire is not
  // started here and appB has no service, yet both are named.
  EXPECT_TRUE(Logged("<restoreeeeeeeeeeeeeeee> dunmire"));
  EXPECT_TRUE(Logged("<restoreeeeeeeeeeeeeeee> appB"));
}

TEST_F(SnapshotTest, FullRollbackAttemptsEveryComponentDespiteFailures) {
  // appA has three files so that the failing one, two.db, sits in the middle: one.db shows what
  // happens before the failure and three.db that the rest are still tried.
  const stage::RestoreList list = {
      {"quorith", {"/storage.sqlite"}},
      {"nvm", {"/x/nvm2.zip"}},
      {"appA", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}}};
  Fail("SetQuorithDb(snapshot)");
  Fail("SetNVMBackup(snapshot)");
  Fail("SetSnapshotPermissions(appA)");
  const std::string s = std::string(kScript) + " " + snapshot();
  runner_.fake.OnPrefix(s + " appA /var/lib/a/two.db", FakeCommandRunner::Exit(1));

  // Every failed component is named; a failed chmod is only logged.
  EXPECT_EQ(SetAllLocalSnapshot(Snapshot(), list, env_).message(),
            "could not put back appA, nvm, quorith from the pre-restore snapshot");

  EXPECT_THAT(timeline_, Contains("SetQuorithDb(snapshot)"));
  EXPECT_THAT(timeline_, Contains("SetNVMBackup(snapshot)"));
  EXPECT_THAT(timeline_, Contains(s + " appA /var/lib/a/one.db"));
  EXPECT_THAT(timeline_, Contains(s + " appA /var/lib/a/three.db"));
  // Owners and modes are set even though one of the app's files failed, since the other files were
  // written.
  EXPECT_THAT(timeline_, Contains("SetSnapshotPermissions(appA)"));
  // The archive's record is never the rollback's.
  EXPECT_THAT(timeline_, Not(Contains("SetPermissions(appA)")));
  // The last command is a service start, so the failures before it did not cut the rollback short.
  EXPECT_EQ(timeline_.back(), "sudo -n /usr/libexec/stowline/stowline-root service start appC");
  EXPECT_TRUE(Logged("<snapshot> quorith could not be restored"));
  EXPECT_TRUE(Logged("<snapshot> Local snapshot of NVM could not be restored"));
  EXPECT_TRUE(Logged("<snapshot> Local snapshot could not be restored"));
  EXPECT_TRUE(Logged("<restore> could not set permission for /var/lib/a/one.db"));
}

TEST_F(SnapshotTest, FullRollbackLeavesNoServiceDownWhenOneCannotBeStoppedOrStarted) {
  const stage::RestoreList list = {{"quorith", {"/storage.sqlite"}}};
  {
    SCOPED_TRACE("stop");
    // Pushed answers are used up in the order commands run, so the fourth, with status 3, meets
    // the stop of appC. Another service stopped earlier would shift the failure onto a different
    // command.
    runner_.fake.Push({});                          // dunmire
    runner_.fake.Push({});                          // zipgateway
    runner_.fake.Push({});                          // appA
    runner_.fake.Push(FakeCommandRunner::Exit(3));  // appC
    base::Error result = SetAllLocalSnapshot(Snapshot(), list, env_);
    EXPECT_EQ(result.message(),
              "could not stop appC (exit status 3), so nothing of quorith was put back from the "
              "pre-restore snapshot");
    // The early return destroys the ServiceGuard, which starts what it had stopped. That is appA
    // alone, because the stop of appC failed.
    EXPECT_THAT(timeline_, Not(Contains("SetQuorithDb(snapshot)")));
    // Nothing is put back, and appA, stopped before, runs again.
    EXPECT_THAT(std::vector<std::string>(timeline_.end() - 2, timeline_.end()),
                ElementsAre("sudo -n /usr/libexec/stowline/stowline-root service stop appC",
                            "/bin/systemctl start appA.service"));
    EXPECT_TRUE(Logged("<snapshot> exit status 3"));
  }
  {
    SCOPED_TRACE("start");
    timeline_.clear();
    // Matched by prefix rather than by position, so it hits the start of appA however many
    // commands come before it.
    runner_.fake.OnPrefix("/bin/systemctl start appA.service", FakeCommandRunner::Exit(4));
    base::Error result = SetAllLocalSnapshot(Snapshot(), list, env_);
    // The message has no "could not put back" part, because the database went back before the
    // start failed.
    EXPECT_EQ(result.message(), "could not start the service of appA again");
    EXPECT_THAT(timeline_, Contains("SetQuorithDb(snapshot)"));
    // appC comes after appA and is still started.
    EXPECT_EQ(timeline_.back(), "sudo -n /usr/libexec/stowline/stowline-root service start appC");
    EXPECT_TRUE(Logged("<snapshot> exit status 4"));
  }
}

// The error tells the caller what is left changed on the hub. A refused label or path was not
// touched, so naming it would report damage that does not exist.
TEST_F(SnapshotTest, RollbackNamesWhatItCouldNotPutBackButNotWhatWasRefused) {
  const std::string s = std::string(kScript) + " " + snapshot();
  struct Case {
    const char* name;
    std::string label;
    std::vector<std::string> paths;
    std::string failing;  // Prefix of a restore-script run that exits 1; empty for none.
    std::string error;
  };
  // appB has no service of its own, so no stop or start of its own can add to the error. The
  // failing prefix ends at the folder and so matches any appB file below it.
  const std::vector<Case> cases = {
      {"all put back", "appB", {"/var/lib/b/my data.db"}, "", ""},
      {"script fails",
       "appB",
       {"/var/lib/b/my data.db"},
       s + " appB /var/lib/b/",
       "could not put back appB from the pre-restore snapshot"},
      // The restore refused these too, so nothing of them was changed.
      {"unconfigured app", "ghost", {"/etc/shadow"}, "", ""},
      {"unconfigured path", "appB", {"/etc/shadow"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure set with OnPrefix stays with its runner, so each case gets a new one. The timeline
    // is declared first because the runner keeps a pointer to it.
    std::vector<std::string> timeline;
    testing_support::TimelineRunner runner(&timeline, &settings());
    if (!c.failing.empty()) runner.fake.OnPrefix(c.failing, FakeCommandRunner::Exit(1));
    base::Env env = env_;
    env.runner = &runner;
    // Both rollbacks must report the same text for a single component, though the full one also
    // stops the Z-Wave pair and the other configured services around it.
    EXPECT_EQ(SetSingleLocalSnapshot(Snapshot(), c.label, c.paths, env).message(), c.error);
    EXPECT_EQ(SetAllLocalSnapshot(Snapshot(), {{c.label, c.paths}}, env).message(), c.error);
  }
}

TEST_F(SnapshotTest, SingleRollbackStopsOnlyTheAppsOwnService) {
  const std::string s = std::string(kScript) + " " + snapshot();
  {
    SCOPED_TRACE("app with a service");
    ASSERT_TRUE(SetSingleLocalSnapshot(Snapshot(), "appA", {"/var/lib/a/one.db"}, env_).ok());
    // ElementsAre matches the whole timeline, so this also proves that the Z-Wave pair and appC
    // are left alone, and that permissions are set after the file is back and before the service
    // starts.
    EXPECT_THAT(timeline_,
                ElementsAre("/bin/systemctl stop appA.service", s + " appA /var/lib/a/one.db",
                            "SetSnapshotPermissions(appA)", "/bin/systemctl start appA.service"));
    EXPECT_TRUE(Logged("<snapshot> stop service"));
    EXPECT_TRUE(Logged("<snapshot> start service"));
  }
  {
    SCOPED_TRACE("app without a service");
    timeline_.clear();
    ASSERT_TRUE(SetSingleLocalSnapshot(Snapshot(), "appB", {"/var/lib/b/my data.db"}, env_).ok());
    // With no service to stop, the put-back runs without any service command around it.
    EXPECT_THAT(timeline_,
                ElementsAre(s + " appB /var/lib/b/my data.db", "SetSnapshotPermissions(appB)"));
  }
  {
    SCOPED_TRACE("service cannot be stopped");
    timeline_.clear();
    runner_.fake.OnPrefix("/bin/systemctl stop appA.service", FakeCommandRunner::Exit(1));
    base::Error result = SetSingleLocalSnapshot(Snapshot(), "appA", {"/var/lib/a/one.db"}, env_);
    EXPECT_EQ(result.message(),
              "could not stop appA (exit status 1), so appA was not put back from the "
              "pre-restore snapshot");
    // The failed stop is the only command: no file is touched, and no start follows because the
    // guard has stopped nothing that it would have to start again.
    EXPECT_THAT(timeline_, ElementsAre("/bin/systemctl stop appA.service"));
  }
}

}  // namespace
}  // namespace restore
