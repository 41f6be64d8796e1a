#include "restore/component_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/command_runner.h"
#include "testing/restore_doubles.h"
#include "testing/root_side_answer.h"
#include "testing/silent_server.h"
#include "testing/ws_core_server.h"

namespace restore {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using testing_support::FakeCommandRunner;

// The root side's put-back, as the runner sees it.
constexpr char kScript[] = "sudo -n /usr/libexec/stowline/stowline-root put-back";
constexpr char kStopDunmire[] = "sudo -n /usr/libexec/stowline/stowline-root service stop dunmire";
constexpr char kStopZipgateway[] =
    "sudo -n /usr/libexec/stowline/stowline-root service stop zipgateway";
constexpr char kStartDunmire[] =
    "sudo -n /usr/libexec/stowline/stowline-root service start dunmire";
constexpr char kStartZipgateway[] =
    "sudo -n /usr/libexec/stowline/stowline-root service start zipgateway";
constexpr char kLarkspan[] = "sudo -n /usr/libexec/stowline/stowline-root service restart larkspan";
constexpr char kStopA[] = "/bin/systemctl stop appA.service";
constexpr char kStartA[] = "/bin/systemctl start appA.service";

config::AppMap TestApps() {
  return {
      {"appA",
       {{"files", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}},
        {"service", {"systemd"}}}},
      {"appB", {{"files", {"/var/lib/b/my data.db"}}}},
      {"appC", {{"files", {"/var/lib/c/c.conf"}}, {"service", {"daemontools"}}}},
      {"zeta", {{"files", {"/var/lib/z/z.db"}}}},
  };
}

class ComponentRestoreTest : public testing_support::RestoreFixture {
 protected:
  ComponentRestoreTest() {
    root_.settings().Apps = TestApps();
    WriteRecords();
  }
  // A restore-script run putting `name` back into `dir` from the archive's folder.
  // `name` is the saved copy's "<app>_<base>"; the root side gets app and file apart.
  std::string FromArchive(const std::string& dir, const std::string& name) {
    return PutBack(root_.settings().TmpBackupPath, dir, name);
  }
  std::string FromSnapshot(const std::string& dir, const std::string& name) {
    return PutBack(root_.settings().SnapshotFile, dir, name);
  }
  static std::string PutBack(const std::string& folder, const std::string& dir,
                             const std::string& name) {
    const size_t split = name.find('_');
    return std::string(kScript) + " " + folder + " " + name.substr(0, split) + " " + dir +
           name.substr(split + 1);
  }
  int Count(const std::string& event) {
    return static_cast<int>(std::count(timeline_.begin(), timeline_.end(), event));
  }
  // True when nothing is put back from the archive's folder after `event`.
  bool NoArchivePutAfter(const std::string& event) {
    auto at = std::find(timeline_.begin(), timeline_.end(), event);
    if (at != timeline_.end()) ++at;
    const std::string archive_script = std::string(kScript) + " " + settings().TmpBackupPath;
    return std::none_of(at, timeline_.end(), [&](const std::string& e) {
      return e.starts_with(archive_script) || e == "SetQuorithDb(backup)" ||
             e == "SetNVMBackup(backup)";
    });
  }
  // The restart sequence that ends every way through the restore.
  std::vector<std::string> Tail(size_t n) {
    if (timeline_.size() < n) return timeline_;
    return std::vector<std::string>(timeline_.end() - n, timeline_.end());
  }
};

TEST_F(ComponentRestoreTest, PutsEveryComponentBackBetweenStopsAndStarts) {
  const stage::RestoreList list = {{"appA", {"/var/lib/a/one.db", "/var/lib/a/two.db"}},
                                  {"appB", {"/var/lib/b/my data.db"}},
                                  {"nvm", {"/x/backup/nvm2.zip"}},
                                  {"quorith", {"/storage.sqlite"}}};

  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), list, env_);

  EXPECT_TRUE(result.attempted);
  EXPECT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_THAT(result.restored, UnorderedElementsAreArray({"appA", "appB", "nvm", "quorith"}));
  EXPECT_TRUE(result.rolled_back.empty());
  EXPECT_TRUE(RestoreOutcome(result).ok()) << RestoreOutcome(result).message();
  ASSERT_EQ(timeline_.size(), 3u + 7u + 4u);
  // Only listed apps with a service are stopped (appC is not in the list).
  EXPECT_THAT(std::vector<std::string>(timeline_.begin(), timeline_.begin() + 3),
              ElementsAre(kStopDunmire, kStopZipgateway, kStopA));
  std::vector<std::string> puts(timeline_.begin() + 3, timeline_.end() - 4);
  EXPECT_THAT(puts, UnorderedElementsAreArray(std::vector<std::string>{
                        FromArchive("/var/lib/a/", "appA_one.db"),
                        FromArchive("/var/lib/a/", "appA_two.db"), "SetPermissions(appA)",
                        FromArchive("/var/lib/b/", "appB_my data.db"), "SetPermissions(appB)",
                        "SetNVMBackup(backup)", "SetQuorithDb(backup)"}));
  // Within an app: its files in list order, then its permissions.
  auto pos = [&](const std::string& e) { return std::find(puts.begin(), puts.end(), e); };
  EXPECT_LT(pos(FromArchive("/var/lib/a/", "appA_one.db")),
            pos(FromArchive("/var/lib/a/", "appA_two.db")));
  EXPECT_LT(pos(FromArchive("/var/lib/a/", "appA_two.db")), pos("SetPermissions(appA)"));
  EXPECT_THAT(Tail(4), ElementsAre(kLarkspan, kStartA, kStartZipgateway, kStartDunmire));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(std::chrono::seconds(5), std::chrono::seconds(10)));
  EXPECT_TRUE(Logged("<restore> quorith restore"));
  EXPECT_TRUE(Logged("<restore> NVM restore"));
}

TEST_F(ComponentRestoreTest, EmptyListStillCyclesTheZWavePairAndLarkspan) {
  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), {}, env_);
  EXPECT_TRUE(result.attempted);
  EXPECT_TRUE(result.error.ok());
  EXPECT_THAT(timeline_, ElementsAre(kStopDunmire, kStopZipgateway, kLarkspan, kStartZipgateway,
                                     kStartDunmire));
}

TEST_F(ComponentRestoreTest, CoreOrControllerFailureRollsEverythingBackOnceAndEndsTheLoop) {
  struct Case {
    std::string failing;
    std::string label;
    std::string line;  // The put-back's error, under "restore".
  };
  for (const Case& c : {Case{"SetQuorithDb(backup)", "quorith", "quorith could not be restored"},
                        Case{"SetNVMBackup(backup)", "nvm", "exit status 1"}}) {
    SCOPED_TRACE(c.failing);
    timeline_.clear();
    // Labels on both sides of the failing one in any order of visit.
    const stage::RestoreList list = {
        {c.label, {"/recorded"}}, {"appA", {"/var/lib/a/one.db"}}, {"zeta", {"/var/lib/z/z.db"}}};
    Fail(c.failing);

    ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), list, env_);

    // A rollback is an answer, not an error of the restore, but the outcome
    // tells it: everything went back, nothing stayed restored.
    EXPECT_TRUE(result.attempted);
    EXPECT_TRUE(result.error.ok());
    std::vector<std::string> all = {"appA", c.label, "zeta"};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(RestoreOutcome(result).message(),
              "Restore failed: " + c.label +
                  " could not be put back, rolled back to the pre-restore snapshot: " + all[0] +
                  ", " + all[1] + ", " + all[2] + "; nothing was restored");
    EXPECT_TRUE(Logged("<restore> " + c.line));
    // One full rollback: every listed component from the snapshot folder.
    EXPECT_EQ(Count("SetQuorithDb(snapshot)") + Count("SetNVMBackup(snapshot)"), 1);
    EXPECT_EQ(Count(FromSnapshot("/var/lib/a/", "appA_one.db")), 1);
    EXPECT_EQ(Count(FromSnapshot("/var/lib/z/", "zeta_z.db")), 1);
    // Every configured app service was stopped by the rollback, then the loop ended.
    EXPECT_THAT(timeline_,
                Contains("sudo -n /usr/libexec/stowline/stowline-root service stop appC"));
    EXPECT_TRUE(NoArchivePutAfter(c.failing));
    EXPECT_THAT(Tail(4), ElementsAre(kLarkspan, kStartA, kStartZipgateway, kStartDunmire));
  }
}

TEST_F(ComponentRestoreTest, FailedFullRollbackIsLoggedAndTheServicesStillStart) {
  struct Case {
    std::string failing;
    std::string label;
    std::string line;
  };
  for (const Case& c :
       {Case{"SetQuorithDb(backup)", "quorith", "<restore> Local snapshot could not be restored"},
        Case{"SetNVMBackup(backup)", "nvm",
             "<restore> Local snapshot of NVM could not be restored"}}) {
    SCOPED_TRACE(c.failing);
    timeline_.clear();
    // appC is not in the list: only the rollback stops its service, and that fails.
    FakeCommandRunner& fake = runner_.fake;
    fake.OnPrefix("sudo -n /usr/libexec/stowline/stowline-root service stop appC",
                  FakeCommandRunner::Exit(1));
    Fail(c.failing);

    ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), {{c.label, {"/x"}}}, env_);

    EXPECT_TRUE(result.error.ok());
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(RestoreOutcome(result).message(),
              "Restore failed and its rollback failed: could not stop appC (exit status 1), so "
              "nothing of " + c.label +
                  " was put back from the pre-restore snapshot; check these components on the "
                  "hub");
    // appA, stopped by the rollback before appC failed, runs again.
    EXPECT_THAT(timeline_, Contains(kStartA));
    EXPECT_EQ(Count("SetQuorithDb(snapshot)") + Count("SetNVMBackup(snapshot)"), 0);
    EXPECT_THAT(Tail(3), ElementsAre(kLarkspan, kStartZipgateway, kStartDunmire));
  }
}

TEST_F(ComponentRestoreTest, AppFileFailureRollsBackThatAppAloneAndSkipsItsLaterFiles) {
  runner_.fake.OnPrefix(FromArchive("/var/lib/a/", "appA_two.db"), FakeCommandRunner::Exit(1));
  const stage::RestoreList list = {
      {"appA", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}}};

  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), list, env_);

  EXPECT_TRUE(result.error.ok());
  EXPECT_EQ(RestoreOutcome(result).message(),
            "Restore failed: appA could not be put back, rolled back to the pre-restore "
            "snapshot: appA; nothing was restored");
  EXPECT_THAT(
      timeline_,
      ElementsAreArray(
          {kStopDunmire, kStopZipgateway, kStopA, FromArchive("/var/lib/a/", "appA_one.db").c_str(),
           FromArchive("/var/lib/a/", "appA_two.db").c_str(),
           // No owners and modes of the archive's for a component that failed:
           // the single-app rollback, from the snapshot folder and its own record.
           kStopA, FromSnapshot("/var/lib/a/", "appA_one.db").c_str(),
           FromSnapshot("/var/lib/a/", "appA_two.db").c_str(),
           FromSnapshot("/var/lib/a/", "appA_three.db").c_str(), "SetSnapshotPermissions(appA)",
           kStartA,
           // Then the restart.
           kLarkspan, kStartA, kStartZipgateway, kStartDunmire}));
}

// The root side wrote the file, but its digest is not the one the archive
// recorded: that app is rolled back as for any failed put-back, and the line
// names the file and both digests.
TEST_F(ComponentRestoreTest, AWrittenFileWhoseDigestDiffersRollsBackThatApp) {
  const std::string wrong = "00000000000000000000000000000000";
  runner_.fake.OnPrefix(FromArchive("/var/lib/a/", "appA_two.db"),
                        FakeCommandRunner::Exit(0, "md5 " + wrong + "\n"));
  const stage::RestoreList list = {
      {"appA", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}},
      {"appB", {"/var/lib/b/my data.db"}}};

  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), list, env_);

  EXPECT_EQ(RestoreOutcome(result).message(),
            "Restore failed: appA could not be put back, rolled back to the pre-restore "
            "snapshot: appA; restored: appB");
  const std::string manifest = Archive().ManifestPath();
  const std::string recorded = *stage::RecordedDigest(manifest, "appA", "/var/lib/a/two.db");
  EXPECT_TRUE(Logged("<restore> put-back of /var/lib/a/two.db (appA) not verified: the root side "
                     "wrote md5 " + wrong + ", " + manifest + " records " + recorded));
  EXPECT_EQ(Count(FromArchive("/var/lib/a/", "appA_three.db")), 0);
  EXPECT_EQ(Count(FromSnapshot("/var/lib/a/", "appA_one.db")), 1);
  EXPECT_EQ(Count(FromSnapshot("/var/lib/a/", "appA_two.db")), 1);
  EXPECT_EQ(Count(FromSnapshot("/var/lib/a/", "appA_three.db")), 1);
  EXPECT_EQ(Count(FromSnapshot("/var/lib/b/", "appB_my data.db")), 0);
  EXPECT_EQ(result.verified_files, 1u);
}

TEST_F(ComponentRestoreTest, FailedSingleRollbackIsLoggedAndTheArchivesOwnersAreNotSet) {
  // Calls in order: the pair, appA's stop, file one, file two (fails), the
  // rollback's stop of appA (fails). A component that failed gets none of the
  // archive's owners and modes: they would change files it never wrote.
  for (int i = 0; i < 4; ++i) runner_.fake.Push({});
  runner_.fake.Push(FakeCommandRunner::Exit(1));
  runner_.fake.Push(FakeCommandRunner::Exit(1));

  ComponentRestoreResult result =
      ZVApps(Archive(), Snapshot(),
             {{"appA", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}}}, env_);

  EXPECT_TRUE(result.error.ok());
  EXPECT_TRUE(Logged("<restore> Local snapshot could not be restored"));
  EXPECT_EQ(RestoreOutcome(result).message(),
            "Restore failed and its rollback failed: could not stop appA (exit status 1), so appA "
            "was not put back from the pre-restore snapshot; check these components on the hub");
  EXPECT_EQ(Count("SetPermissions(appA)"), 0);
  EXPECT_EQ(Count(FromArchive("/var/lib/a/", "appA_three.db")), 0);
  EXPECT_THAT(Tail(4), ElementsAre(kLarkspan, kStartA, kStartZipgateway, kStartDunmire));
}

TEST_F(ComponentRestoreTest, ServicesThatCannotBeStoppedAbortBeforeAnythingIsTouched) {
  runner_.fake.OnPrefix(kStopA, FakeCommandRunner::Exit(1));

  ComponentRestoreResult result =
      ZVApps(Archive(), Snapshot(),
             {{"appA", {"/var/lib/a/one.db"}}, {"quorith", {"/storage.sqlite"}}}, env_);

  EXPECT_FALSE(result.attempted);
  EXPECT_EQ(result.error.message(), "exit status 1");
  EXPECT_TRUE(Logged("<restore> error in stopping services, aborting restore."));
  EXPECT_THAT(timeline_, ElementsAre(kStopDunmire, kStopZipgateway, kStopA, kStartA,
                                     kStartZipgateway, kStartDunmire));
}

TEST_F(ComponentRestoreTest, ServiceFailuresAroundTheWork) {
  struct Case {
    const char* name;
    std::string failing_prefix;
    int status;        // The failing command's exit status.
    std::string line;  // Logged under "restore".
    bool error;        // Returned.
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"Z-Wave pair cannot be stopped",
       kStopDunmire,
       2,
       "<restore> exit status 2",
       false,
       {FromArchive("/var/lib/a/", "appA_one.db"), "SetPermissions(appA)", kLarkspan, kStartA,
        kStartZipgateway, kStartDunmire}},
      {"larkspan cannot be restarted",
       kLarkspan,
       3,
       "<restore> could not start larkspan. App will not work.",
       false,
       {kLarkspan, kStartA, kStartZipgateway, kStartDunmire}},
      {"app service cannot be started",
       kStartA,
       4,
       "<restore> exit status 4",
       false,
       {kLarkspan, kStartA, kStartZipgateway, kStartDunmire}},
      {"zipgateway cannot be started",
       kStartZipgateway,
       5,
       "<restore> exit status 5",
       true,
       {kLarkspan, kStartA, kStartZipgateway}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> timeline;
    testing_support::TimelineRunner runner(&timeline, &settings());
    runner.fake.OnPrefix(c.failing_prefix, FakeCommandRunner::Exit(c.status));
    base::Env env;
    env.clock = &clock_;
    env.runner = &runner;

    ComponentRestoreResult result =
        ZVApps(Archive(), Snapshot(), {{"appA", {"/var/lib/a/one.db"}}}, env);

    EXPECT_TRUE(result.attempted);
    EXPECT_EQ(!result.error.ok(), c.error);
    EXPECT_TRUE(Logged(c.line));
    ASSERT_GE(timeline.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(timeline.end() - c.tail.size(), timeline.end()), c.tail);
  }
}

TEST_F(ComponentRestoreTest, PermissionFailureIsLoggedAndTheNextComponentFollows) {
  Fail("SetPermissions(appA)");
  ComponentRestoreResult result =
      ZVApps(Archive(), Snapshot(),
             {{"appA", {"/var/lib/a/one.db"}}, {"appB", {"/var/lib/b/my data.db"}}}, env_);
  EXPECT_TRUE(result.error.ok());
  EXPECT_TRUE(Logged("<restore> could not set owner and group for /var/lib/a/one.db"));
  EXPECT_THAT(timeline_, Contains(FromArchive("/var/lib/b/", "appB_my data.db")));
  EXPECT_THAT(timeline_, Contains("SetPermissions(appB)"));
}

TEST_F(ComponentRestoreTest, OutcomeNamesTheRolledBackAppsAndWhatStayedRestored) {
  runner_.fake.OnPrefix(FromArchive("/var/lib/a/", "appA_one.db"), FakeCommandRunner::Exit(1));
  runner_.fake.OnPrefix(FromArchive("/var/lib/z/", "zeta_z.db"), FakeCommandRunner::Exit(1));
  const stage::RestoreList list = {{"appA", {"/var/lib/a/one.db"}},
                                  {"appB", {"/var/lib/b/my data.db"}},
                                  {"quorith", {"/storage.sqlite"}},
                                  {"zeta", {"/var/lib/z/z.db"}}};

  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), list, env_);

  EXPECT_TRUE(result.error.ok());
  EXPECT_EQ(RestoreOutcome(result).message(),
            "Restore failed: appA, zeta could not be put back, rolled back to the pre-restore "
            "snapshot: appA, zeta; restored: appB, quorith");
}

TEST_F(ComponentRestoreTest, UnconfiguredLabelIsRefusedAndRolledBackWithoutRunningTheScript) {
  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), {{"ghost", {"/etc/shadow"}}}, env_);
  EXPECT_TRUE(result.error.ok());
  // Refused by the configuration: nothing restored, and nothing to roll back.
  EXPECT_EQ(RestoreOutcome(result).message(),
            "Restore failed: ghost could not be put back, rolled back to the pre-restore "
            "snapshot: ghost; nothing was restored");
  EXPECT_TRUE(result.rollback_failures.empty());
  const std::string script = kScript;
  EXPECT_TRUE(std::none_of(timeline_.begin(), timeline_.end(),
                           [&](const std::string& e) { return e.starts_with(script); }));
}

// The hub's side of the commands, carried out on real files: the root side's
// set-owner as chown and chmod run for real (without sudo; the tests run as
// root), its put-back writes the saved copy's content over the target (an
// existing file keeps its owner and mode), the controller's backup leaves its
// file, and every other command succeeds. The put-back fails for the saved
// copies named in `failing`.
class HubFilesRunner final : public base::CommandRunner {
 public:
  // "<folder>/<saved name>": its put-back fails; "<folder>/nvm2.zip": the
  // controller memory's write-back from that folder fails.
  std::vector<std::string> failing;
  std::vector<std::string> ownership_calls;

  base::CommandResult RunShell(const std::string&) override { return {}; }
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    // sudo -n <root side> VERB ...: the root side's two file verbs, done here
    // on the real files (the tests run as root).
    if (program != "sudo" || args.size() < 3) return {};
    const std::vector<std::string> a(args.begin() + 3, args.end());
    if (args[2] == "set-owner" && a.size() == 5) {
      ownership_calls.push_back("chown " + a[2] + ":" + a[3] + " " + a[1]);
      ownership_calls.push_back("chmod " + a[4] + " " + a[1]);
      base::CommandResult r = base::RealCommandRunner().Run("chown", {a[2] + ":" + a[3], a[1]});
      if (!r.error.ok()) return r;
      return base::RealCommandRunner().Run("chmod", {a[4], a[1]});
    }
    if (args[2] == "nvm-save" && a.size() == 1) {
      testing_support::RestoreRoot::Write(a[0] + "/nvm2.zip", "controller memory");
      return {};
    }
    if (args[2] == "nvm-recover" && a.size() == 1) {
      const bool fails = std::find(failing.begin(), failing.end(), a[0] + "/nvm2.zip") !=
                         failing.end();
      return fails ? FakeCommandRunner::Exit(1) : base::CommandResult{};
    }
    if (args[2] == "put-back" && a.size() == 3) {
      const std::string saved = a[0] + "/" + a[1] + "_" + a[2].substr(a[2].rfind('/') + 1);
      if (std::find(failing.begin(), failing.end(), saved) != failing.end()) {
        return FakeCommandRunner::Exit(1);
      }
      std::ifstream in(saved, std::ios::binary);
      if (!in) return FakeCommandRunner::Exit(2);
      std::ofstream out(a[2], std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      out.close();
      return out ? FakeCommandRunner::Exit(0, testing_support::PutBackAnswer(a[2]))
                 : FakeCommandRunner::Exit(3);
    }
    return {};
  }
};

struct FileState {
  std::string content;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileState& f) {
  return os << "{" << f.content << ", " << f.uid << ":" << f.gid << ", 0" << std::oct << f.mode
            << std::dec << "}";
}

FileState StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {"missing", 0, 0, 0};
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return {content.str(), st.st_uid, st.st_gid, st.st_mode & 07777};
}

void MakeHubFile(const std::string& path, const FileState& f) {
  testing_support::RestoreRoot::Write(path, f.content);
  ASSERT_EQ(::chown(path.c_str(), f.uid, f.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), f.mode), 0) << path;
}

// A file whose owner and mode on the hub differ from the archive's record: the
// snapshot records the hub's own, the component restore applies the archive's,
// and a rollback, single-app or full, leaves each file with its old content,
// owner and mode.
TEST_F(ComponentRestoreTest, RollbackPutsBackTheHubsOwnOwnersAndModesNotTheArchives) {
  ASSERT_EQ(::geteuid(), 0u) << "this test changes owners and runs as root";
  struct Case {
    const char* name;
    bool full;  // The controller memory fails after appA is restored.
  };
  for (const Case& c : {Case{"single-app rollback", false}, Case{"full rollback", true}}) {
    SCOPED_TRACE(c.name);
    testing_support::RestoreRoot root;
    config::Settings& settings = root.settings();
    const std::string one = root.root() + "/hub/one.db";
    const std::string two = root.root() + "/hub/two.db";
    settings.Apps = {{"appA", {{"files", {one, two}}, {"service", {"systemd"}}}}};
    std::filesystem::create_directories(root.root() + "/hub");
    const FileState hub_one{"hub one", 4242, 4343, 0640};
    const FileState hub_two{"hub two", 4244, 4345, 0600};
    MakeHubFile(one, hub_one);
    MakeHubFile(two, hub_two);
    // The unpacked archive: other content, owners and modes.
    const std::string backup = settings.TmpBackupPath;
    testing_support::RestoreRoot::Write(backup + "/appA_one.db", "archive one");
    testing_support::RestoreRoot::Write(backup + "/appA_two.db", "archive two");
    testing_support::RestoreRoot::Write(
        backup + "/app_file.info",
        "{\"appA\":{\"" + one + "\":[\"0666\",\"5151\",\"5252\"],\"" + two +
            "\":[\"0604\",\"5151\",\"5252\"]}}");
    const std::string manifest = backup + "/checksum.md5";
    ASSERT_TRUE(stage::CreateChecksumFile(manifest).ok());
    ASSERT_TRUE(stage::WriteChecksumStr(manifest, "appA", one, backup + "/appA_one.db").ok());
    ASSERT_TRUE(stage::WriteChecksumStr(manifest, "appA", two, backup + "/appA_two.db").ok());

    testing_support::WsCoreServer core;
    settings.Websocket = "127.0.0.1";
    settings.WsPort = core.port();
    HubFilesRunner runner;
    base::Env env;
    env.clock = &clock_;
    env.runner = &runner;
    env.paths.dpkg_status = root.root() + "/no-status";
    // The run begins the snapshot's manifest before it takes the snapshot.
    testing_support::RestoreRoot::Write(settings.SnapshotFile + "/checksum.md5", "");
    stage::StageFolder snapshot_folder = stage::StageFolder::Snapshot(settings);
    ASSERT_TRUE(GetLocalSnapshot(snapshot_folder, /*force=*/false, env).ok());

    stage::RestoreList list = {{"appA", {one, two}}};
    if (c.full) {
      list["nvm"] = {backup + "/nvm2.zip"};
      runner.failing = {backup + "/nvm2.zip"};
    } else {
      runner.failing = {backup + "/appA_two.db"};
    }
    ComponentRestoreResult result =
        ZVApps(stage::StageFolder::Backup(settings), snapshot_folder, list, env);

    EXPECT_TRUE(result.error.ok()) << result.error.message();
    EXPECT_EQ(StateOf(one), hub_one);
    EXPECT_EQ(StateOf(two), hub_two);
    auto at = [&](const std::string& call) {
      return std::find(runner.ownership_calls.begin(), runner.ownership_calls.end(), call) -
             runner.ownership_calls.begin();
    };
    const auto end = static_cast<long>(runner.ownership_calls.size());
    if (c.full) {
      // The component restore itself applied the archive's record first.
      EXPECT_LT(at("chown 5151:5252 " + one), at("chown 4242:4343 " + one));
      EXPECT_LT(at("chmod 0666 " + one), at("chmod 0640 " + one));
      EXPECT_LT(at("chmod 0640 " + one), end);
      EXPECT_LT(at("chmod 0600 " + two), end);
    } else {
      // A component that failed gets none of the archive's owners; the file
      // it wrote goes back with its own, the one it never wrote is left alone.
      EXPECT_EQ(at("chown 5151:5252 " + one), end);
      EXPECT_LT(at("chmod 0640 " + one), end);
      EXPECT_EQ(at("chmod 0600 " + two), end);
    }
  }
}

// The controller memory's write-back: the archive's copy first, and the
// rollback's from the snapshot folder, never the archive's again.
TEST_F(ComponentRestoreTest, RollbackWritesTheControllerMemoryFromTheSnapshotFolder) {
  Fail("SetNVMBackup(backup)");

  ComponentRestoreResult result =
      ZVApps(Archive(), Snapshot(), {{"nvm", {settings().TmpBackupPath + "/nvm2.zip"}}}, env_);

  EXPECT_TRUE(result.error.ok());
  std::vector<std::string> recovers;
  std::copy_if(timeline_.begin(), timeline_.end(), std::back_inserter(recovers),
               [&](const std::string& e) { return e.starts_with("SetNVMBackup("); });
  EXPECT_THAT(recovers, ElementsAre("SetNVMBackup(backup)", "SetNVMBackup(snapshot)"));
  const std::vector<std::string> calls = runner_.fake.texts();
  const std::string recover = "sudo -n /usr/libexec/stowline/stowline-root nvm-recover ";
  EXPECT_THAT(calls, Contains(recover + settings().TmpBackupPath));
  EXPECT_THAT(calls, Contains(recover + settings().SnapshotFile));
  EXPECT_TRUE(Logged("<restore> exit status 1"));
}

// The core database's hand-back to a loopback core service that refuses the
// edit: the rollback sends the snapshot folder's database.
TEST_F(ComponentRestoreTest, RollbackHandsBackTheSnapshotsDatabaseNeverTheArchives) {
  testing_support::WsCoreServer& core = core_;
  core.SetEditSuccess(false);

  ComponentRestoreResult result =
      ZVApps(Archive(), Snapshot(), {{"quorith", {"/storage.sqlite"}}}, env_);

  EXPECT_TRUE(result.error.ok());
  const auto frames = core.Received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_THAT(frames[0].data, HasSubstr(base::EncodeBase64("archive database")));
  EXPECT_THAT(frames[1].data, HasSubstr(base::EncodeBase64("snapshot database")));
  EXPECT_EQ(core.EditedDatabase(), "snapshot database");
  EXPECT_TRUE(Logged("<restore> quorith could not be restored"));
}

// The hand-back, with a core service that is gone (or never answers a
// handshake) by the time the rollback hands the snapshot's database back.
TEST_F(ComponentRestoreTest, CoreServiceOutOfReachStillGetsEveryServiceStartedWithinTheLimit) {
  enum class Core { kNothingListens, kNeverAnswersTheHandshake, kVanishesAfterRefusingTheEdit };
  struct Case {
    const char* name;
    Core core;
    std::chrono::milliseconds limit;
    std::string rollback_failure;  // How the rollback's hand-back failed.
  } cases[] = {
      {"nothing listens", Core::kNothingListens, std::chrono::seconds(60), "refused"},
      {"never answers the handshake", Core::kNeverAnswersTheHandshake,
       std::chrono::milliseconds(1500), "timed out before the handshake completed"},
      {"vanishes after refusing the edit", Core::kVanishesAfterRefusingTheEdit,
       std::chrono::seconds(60), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    testing_support::RestoreRoot root;
    root.settings().Apps = TestApps();
    root.settings().Websocket = "127.0.0.1";
    testing_support::RestoreRoot::Write(root.settings().TmpBackupPath + "/quorith_storage.sqlite",
                                        "archive database");
    testing_support::RestoreRoot::Write(root.settings().SnapshotFile + "/quorith_storage.sqlite",
                                        "snapshot database");
    std::unique_ptr<testing_support::WsCoreServer> vanishing;
    std::unique_ptr<testing_support::SilentServer> silent;
    if (c.core == Core::kNothingListens) {
      testing_support::WsCoreServer gone;  // Takes a free port and gives it back.
      root.settings().WsPort = gone.port();
    } else if (c.core == Core::kNeverAnswersTheHandshake) {
      silent = std::make_unique<testing_support::SilentServer>();
      root.settings().WsPort = silent->port();
    } else {
      vanishing = std::make_unique<testing_support::WsCoreServer>();
      vanishing->SetEditSuccess(false);
      root.settings().WsPort = vanishing->port();
      // Gone once the rollback stops the services, before its hand-back.
      runner_.before_command = [&vanishing](const std::string& command) {
        if (command == "sudo -n /usr/libexec/stowline/stowline-root service stop appC") {
          vanishing.reset();
        }
      };
    }
    env_.paths.core_connect_limit = c.limit;
    const std::string endpoint = "ws://127.0.0.1:" +
                                 std::to_string(static_cast<int>(root.settings().WsPort)) + "/ws";

    auto start = std::chrono::steady_clock::now();
    ComponentRestoreResult result = ZVApps(stage::StageFolder::Backup(root.settings()),
                                           stage::StageFolder::Snapshot(root.settings()),
                                           {{"quorith", {"/storage.sqlite"}}}, env_);
    auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(result.attempted);
    EXPECT_TRUE(result.error.ok()) << result.error.message();
    // Two bounded connects at most: the restore's hand-back and the rollback's.
    if (c.core == Core::kNeverAnswersTheHandshake) {
      EXPECT_LT(took, 2 * c.limit + std::chrono::seconds(8));
    } else {
      EXPECT_LT(took, std::chrono::seconds(8));
    }
    // The rollback logged the database it could not hand back and went on.
    std::vector<std::string> lines = root.LogLines();
    const std::string prefix =
        "<snapshot> quorith database not handed back: no connection to " + endpoint + " within ";
    auto logged = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.find(c.rollback_failure) != std::string::npos;
    });
    EXPECT_NE(logged, lines.end()) << root.LogText();
    // Every service stopped on the way was started again after it.
    for (const auto& [stop, start_again] :
         {std::pair<std::string, std::string>{kStopA, kStartA},
          {"sudo -n /usr/libexec/stowline/stowline-root service stop appC",
           "sudo -n /usr/libexec/stowline/stowline-root service start appC"},
          {kStopDunmire, kStartDunmire},
          {kStopZipgateway, kStartZipgateway}}) {
      auto stopped = std::find(timeline_.begin(), timeline_.end(), stop);
      ASSERT_NE(stopped, timeline_.end()) << stop;
      EXPECT_NE(std::find(stopped, timeline_.end(), start_again), timeline_.end()) << start_again;
    }
    EXPECT_THAT(Tail(3), ElementsAre(kLarkspan, kStartZipgateway, kStartDunmire));
  }
}

TEST_F(ComponentRestoreTest, NarrowedRestoreStopsOnlyWhatItsComponentsNeed) {
  const std::string stop_c = "sudo -n /usr/libexec/stowline/stowline-root service stop appC";
  const std::string start_c = "sudo -n /usr/libexec/stowline/stowline-root service start appC";
  struct Case {
    const char* name;
    stage::RestoreList list;
    std::vector<std::string> stops;   // In order, before the first put-back.
    std::vector<std::string> starts;  // In order, after larkspan.
  } cases[] = {
      {"one app with a service", {{"appA", {"/var/lib/a/one.db"}}}, {kStopA}, {kStartA}},
      {"one app without a service", {{"appB", {"/var/lib/b/my data.db"}}}, {}, {}},
      {"a daemontools app", {{"appC", {"/var/lib/c/c.conf"}}}, {stop_c}, {start_c}},
      {"core database alone", {{"quorith", {"/storage.sqlite"}}}, {}, {}},
      {"controller memory alone",
       {{"nvm", {"/x/backup/nvm2.zip"}}},
       {kStopDunmire, kStopZipgateway},
       {kStartZipgateway, kStartDunmire}},
      {"controller memory and an app",
       {{"nvm", {"/x/backup/nvm2.zip"}}, {"appA", {"/var/lib/a/one.db"}}},
       {kStopDunmire, kStopZipgateway, kStopA},
       {kStartA, kStartZipgateway, kStartDunmire}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();

    ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), c.list, Scope::kNamed, env_);

    EXPECT_TRUE(result.attempted);
    EXPECT_TRUE(result.error.ok()) << result.error.message();
    EXPECT_TRUE(RestoreOutcome(result).ok()) << RestoreOutcome(result).message();
    ASSERT_GE(timeline_.size(), c.stops.size() + 1 + c.starts.size());
    EXPECT_THAT(std::vector<std::string>(timeline_.begin(), timeline_.begin() + c.stops.size()),
                ElementsAreArray(c.stops));
    auto larkspan = std::find(timeline_.begin(), timeline_.end(), kLarkspan);
    ASSERT_NE(larkspan, timeline_.end());
    EXPECT_THAT(std::vector<std::string>(larkspan + 1, timeline_.end()),
                ElementsAreArray(c.starts));
    // Nothing between the stops and larkspan stops or starts a service.
    for (auto it = timeline_.begin() + c.stops.size(); it != larkspan; ++it) {
      EXPECT_EQ(it->find(" service "), std::string::npos) << *it;
      EXPECT_EQ(it->find("systemctl"), std::string::npos) << *it;
    }
  }
}

TEST_F(ComponentRestoreTest, NarrowedRollbackPutsBackOnlyTheNamedComponents) {
  // The core database fails: the rollback reaches the list's app, never appC,
  // zeta or the Z-Wave pair.
  Fail("SetQuorithDb(backup)");
  const stage::RestoreList list = {{"quorith", {"/storage.sqlite"}},
                                     {"appA", {"/var/lib/a/one.db"}}};

  ComponentRestoreResult result = ZVApps(Archive(), Snapshot(), list, Scope::kNamed, env_);

  EXPECT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_THAT(result.rolled_back, UnorderedElementsAreArray({"appA", "quorith"}));
  EXPECT_EQ(RestoreOutcome(result).message(),
            "Restore failed: quorith could not be put back, rolled back to the pre-restore "
            "snapshot: appA, quorith; nothing was restored");
  EXPECT_EQ(Count("SetQuorithDb(snapshot)"), 1);
  EXPECT_EQ(Count(FromSnapshot("/var/lib/a/", "appA_one.db")), 1);
  EXPECT_EQ(Count(FromSnapshot("/var/lib/z/", "zeta_z.db")), 0);
  for (const std::string& e : timeline_) {
    EXPECT_EQ(e.find("appC"), std::string::npos) << e;
    EXPECT_EQ(e.find("dunmire"), std::string::npos) << e;
    EXPECT_EQ(e.find("zipgateway"), std::string::npos) << e;
  }
  EXPECT_THAT(Tail(2), ElementsAre(kLarkspan, kStartA));
  // The rollback's lines name only the apps it started again.
  EXPECT_TRUE(Logged("<restoreeeeeeeeeeeeeeee> appA"));
  EXPECT_FALSE(Logged("<restoreeeeeeeeeeeeeeee> appC"));
}

TEST_F(ComponentRestoreTest, NarrowedControllerFailureRollsBackWithThePairStillDown) {
  Fail("SetNVMBackup(backup)");

  ComponentRestoreResult result =
      ZVApps(Archive(), Snapshot(), {{"nvm", {"/x/backup/nvm2.zip"}}}, Scope::kNamed, env_);

  EXPECT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_EQ(Count("SetNVMBackup(snapshot)"), 1);
  // The pair stays down from the restore's stop through the rollback (which
  // stops it once more, as the full one does) and is started once, at the end.
  EXPECT_EQ(Count(kStartZipgateway), 1);
  EXPECT_EQ(Count(kStopA), 0);
  EXPECT_THAT(Tail(3), ElementsAre(kLarkspan, kStartZipgateway, kStartDunmire));
}

}  // namespace
}  // namespace restore
