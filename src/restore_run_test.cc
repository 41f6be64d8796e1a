#include "restore_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/archive_lies.h"
#include "testing/fake_disk_space.h"
#include "testing/restore_doubles.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"
#include "util/checksum.h"
#include "util/run_state.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::RestoreRoot;

constexpr char kToken[] = "s3cr3t-token.zip-part";

// Records each step and answers as the test sets it up.
class FakeSteps : public RestoreSteps {
 public:
  util::Result<std::string> Download(const std::string& url, const std::string& token,
                                     const util::Env&) override {
    calls.push_back("Download " + url);
    downloaded_with = token;
    return download;
  }
  util::Error GetLocalSnapshot(const config::Settings&, bool force, const util::Env&) override {
    calls.push_back(force ? "GetLocalSnapshot(force)" : "GetLocalSnapshot");
    return snapshot;
  }
  restore::ComponentRestoreResult ZVApps(const config::Settings&, const util::RestoreList& list,
                                         const util::Env&) override {
    calls.push_back("ZVApps");
    restored = list;
    if (during_restore) during_restore();
    restore::ComponentRestoreResult result = components;
    // Unless a test says otherwise, every label stayed put back.
    if (result.attempted && result.restored.empty() && result.failed.empty()) {
      for (const auto& [label, paths] : list) result.restored.push_back(label);
    }
    return result;
  }
  util::Error SendSkyrellSync(const util::Env&) override {
    calls.push_back("SendSkyrellSync");
    return sync;
  }

  util::Result<std::string> download = util::Fail("no download expected");
  util::Error snapshot;
  restore::ComponentRestoreResult components{.attempted = true, .error = {}};
  util::Error sync;
  std::function<void()> during_restore;

  std::vector<std::string> calls;
  std::string downloaded_with;
  util::RestoreList restored;
};

class RestoreRunTest : public ::testing::Test {
 public:
  RestoreRunTest() {
    root_.settings().CloudRootURL = "https://cloud.test";
    env_.clock = &clock_;
    env_.runner = &runner_;
  }

  // Packs `files` (name -> content) and a manifest for them into `name` in the
  // storage root. `manifest` overrides the manifest's text when given.
  std::string MakeArchive(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& lines,
                          const std::string* manifest = nullptr) {
    const std::string staging = root_.root() + "/staging-" + name;
    std::filesystem::create_directories(staging);
    std::string text;
    for (const auto& [label_path, content] : lines) {
      const std::string label = label_path.substr(0, label_path.find('\t'));
      const std::string path = label_path.substr(label_path.find('\t') + 1);
      const std::string file = staging + "/" + util::StagedFileName(label, path);
      RestoreRoot::Write(file, content);
      text += label + "\t" + path + "\t" + util::checksum(file).value() + "\n";
    }
    RestoreRoot::Write(staging + "/checksum.md5", manifest ? *manifest : text);
    const std::string archive = root_.root() + "/" + name;
    const std::string command = "cd '" + staging + "' && zip -q -X '" + archive + "' *";
    EXPECT_EQ(testing_support::Shell(command).status, 0);
    std::filesystem::remove_all(staging);
    return archive;
  }
  std::string GoodArchive(const std::string& name = "zv-backup_20261215045000.zip") {
    return MakeArchive(
        name, {{"quorith\t/storage.sqlite", "database"}, {"appA\t/var/lib/a/one.db", "app data"}});
  }
  bool Logged(const std::string& line) {
    auto lines = root_.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Backup() { return RestoreRoot::Entries(root_.settings().TmpBackupPath); }
  std::vector<std::string> Snapshot() {
    return RestoreRoot::Entries(root_.settings().SnapshotFile);
  }

  RestoreRoot root_;
  testing_support::FakeCommandRunner runner_;
  testing_support::FakeClock clock_;
  util::Env env_;
  FakeSteps steps_;
};

const util::RestoreList kGoodList = {{"appA", {"/var/lib/a/one.db"}},
                                     {"quorith", {"/storage.sqlite"}}};

TEST_F(RestoreRunTest, LocalArchiveIsRestoredEndToEnd) {
  const std::string archive = GoodArchive();

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", archive}, steps_, env_)), 0);

  EXPECT_THAT(steps_.calls, ElementsAre("GetLocalSnapshot", "ZVApps", "SendSkyrellSync"));
  EXPECT_EQ(steps_.restored, kGoodList);
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(archive));  // The archive stays where it lay.
  EXPECT_THAT(root_.LogLines(),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "<main> Restoring files...", "<main> Checking application arguments...",
                  "<main> Checking checksum file...", "<main> [-r " + archive + "]",
                  "<main> " + archive, "<main> Removed all temporary files and folders",
                  "<main> Sending sync request success!"}));
}

TEST_F(RestoreRunTest, ForceRestoresAsFullyAsRestoreAndReportsTheFlag) {
  const std::string archive = GoodArchive();

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-rf", archive}, steps_, env_)), 0);

  EXPECT_THAT(steps_.calls, ElementsAre("GetLocalSnapshot(force)", "ZVApps", "SendSkyrellSync"));
  EXPECT_EQ(steps_.restored, kGoodList);
  std::vector<std::string> lines;
  for (const std::string& line : root_.LogLines()) {
    if (line.starts_with("<main> ")) lines.push_back(line);
  }
  auto at = std::find(lines.begin(), lines.end(), "<main> " + archive);
  ASSERT_LT(at + 3, lines.end());
  // The working folder is emptied for the archive; then the force flag and the
  // component-restore flag.
  EXPECT_EQ(*(at + 1),
            "<main> Emptying the working folder " + root_.settings().TmpBackupPath + "...");
  EXPECT_EQ(*(at + 2), "<main> true");
  EXPECT_EQ(*(at + 3), "<main> true");
}

TEST_F(RestoreRunTest, CloudDownloadTakesPrecedenceOverALocalArchive) {
  steps_.download = GoodArchive("cloud.zip");
  const std::string local = MakeArchive("local.zip", {{"appB\t/b", "other"}});
  config::Settings& settings = root_.settings();
  settings.FileHref = "hub/backups/42.zip";
  settings.JwtToken = kToken;

  EXPECT_EQ(ExitStatus(runRestore(settings,
                       {"-r", "--file-path", "hub/backups/42.zip", "--jwt-token", kToken, local},
                       steps_, env_)),
            0);

  EXPECT_THAT(steps_.calls, ElementsAre("Download https://cloud.test/hub/backups/42.zip",
                                        "GetLocalSnapshot", "ZVApps", "SendSkyrellSync"));
  EXPECT_EQ(steps_.downloaded_with, kToken);
  EXPECT_EQ(steps_.restored, kGoodList);
  EXPECT_TRUE(Logged("<main> Downloading file from the cloud..."));
  EXPECT_TRUE(Logged("<main> File " + *steps_.download + " downloaded..."));
  EXPECT_THAT(root_.LogText(), Not(HasSubstr("s3cr3t")));
}

TEST_F(RestoreRunTest, ArgumentListLineNeverShowsTheToken) {
  const std::string archive = GoodArchive();
  // A token but no file reference: the local archive is used and the argument
  // list is logged. The token even contains ".zip" and must not be taken for a path.
  root_.settings().JwtToken = kToken;

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", "--jwt-token", kToken, archive}, steps_, env_)), 0);

  EXPECT_TRUE(Logged("<main> [-r --jwt-token " + archive + "]"));
  EXPECT_TRUE(Logged("<main> " + archive));
  EXPECT_THAT(root_.LogText(), Not(HasSubstr("s3cr3t")));
}

TEST_F(RestoreRunTest, FileReferenceWithoutATokenIsTakenAsALocalArchive) {
  const std::string archive = GoodArchive();
  root_.settings().FileHref = archive;

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", "--file-path", archive}, steps_, env_)), 0);

  EXPECT_THAT(steps_.calls, ElementsAre("GetLocalSnapshot", "ZVApps", "SendSkyrellSync"));
  EXPECT_EQ(steps_.restored, kGoodList);
}

TEST_F(RestoreRunTest, FailedDownloadEndsTheRunAtOnce) {
  steps_.download = util::Fail("GET failed: 503");
  root_.settings().FileHref = "x.zip";
  root_.settings().JwtToken = kToken;

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", "--file-path", "x.zip", "--jwt-token", kToken},
                       steps_, env_)),
            255);

  EXPECT_THAT(steps_.calls, ElementsAre("Download https://cloud.test/x.zip"));
  // The snapshot folder and its manifest stay; the error is written once.
  EXPECT_THAT(Snapshot(), ElementsAre("checksum.md5"));
  auto lines = root_.LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "<main> GET failed: 503"), 1);
}

// Each failing step: the exit status, the steps that ran, the lines written,
// and both working folders emptied.
TEST_F(RestoreRunTest, FailingStepsEndWith255AndNoSiteSync) {
  struct Case {
    const char* name;
    std::function<std::string(RestoreRunTest&)> archive;  // Empty for no archive argument.
    std::function<void(FakeSteps&, RestoreRunTest&)> arrange;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    bool emptied;
  };
  const std::string bad_manifest = "appA\t/var/lib/a/one.db\t00000000000000000000000000000000\n";
  const std::string empty_manifest;
  const std::vector<Case> cases = {
      {"no archive", nullptr, nullptr, {}, {"<main> Restoring files..."}, true},
      {"bad checksum",
       [&](RestoreRunTest& t) {
         return t.MakeArchive("bad.zip", {{"appA\t/var/lib/a/one.db", "x"}}, &bad_manifest);
       },
       nullptr,
       {"GetLocalSnapshot"},
       {"<main> Wrong checksum and hence, aborting restore!"},
       true},
      {"archive names nothing",
       [&](RestoreRunTest& t) { return t.MakeArchive("empty.zip", {}, &empty_manifest); },
       nullptr,
       {"GetLocalSnapshot"},
       {"<main> Nothing to restore in the archive, aborting restore!"},
       true},
      {"snapshot fails",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](FakeSteps& s, RestoreRunTest&) { s.snapshot = util::Error::New("quorith silent"); },
       {"GetLocalSnapshot"},
       {"<main> Services local snapshot failed", "<main> quorith silent"},
       true},
      {"services cannot be stopped",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](FakeSteps& s, RestoreRunTest&) {
         s.components = {.attempted = false, .error = util::Error::New("exit status 1")};
       },
       {"GetLocalSnapshot", "ZVApps"},
       {"<main> exit status 1"},
       true},
      {"final cleanup fails",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](FakeSteps& s, RestoreRunTest& t) {
         const std::string backup = t.root_.settings().TmpBackupPath;
         s.during_restore = [backup] { std::filesystem::remove_all(backup); };
       },
       {"GetLocalSnapshot", "ZVApps"},
       {"<main> could not remove all temporary files"},
       false},
      {"site sync fails",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](FakeSteps& s, RestoreRunTest&) { s.sync = util::Error::New("broker unreachable"); },
       {"GetLocalSnapshot", "ZVApps", "SendSkyrellSync"},
       {"<main> broker unreachable"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRunTest& t = *this;
    std::filesystem::create_directories(root_.settings().TmpBackupPath);
    FakeSteps steps;
    if (c.arrange) c.arrange(steps, t);
    std::vector<std::string> args = {"-r"};
    if (c.archive) args.push_back(c.archive(t));
    const size_t earlier_lines = root_.LogLines().size();

    EXPECT_EQ(ExitStatus(runRestore(root_.settings(), args, steps, env_)), 255);

    EXPECT_EQ(steps.calls, c.calls);
    const std::vector<std::string> all = root_.LogLines();
    const std::vector<std::string> lines(all.begin() + earlier_lines, all.end());
    EXPECT_THAT(lines, ::testing::IsSupersetOf(c.lines));
    EXPECT_THAT(lines, Not(Contains("<main> Sending sync request success!")));
    if (c.emptied) {
      EXPECT_THAT(Backup(), IsEmpty());
      EXPECT_THAT(Snapshot(), IsEmpty());
    }
  }
}

TEST_F(RestoreRunTest, ComponentRestoreErrorAfterTheWorkIsLoggedAndTheRunSucceeds) {
  steps_.components = {.attempted = true, .error = util::Error::New("zipgateway down")};
  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", GoodArchive()}, steps_, env_)), 0);
  EXPECT_THAT(steps_.calls, ElementsAre("GetLocalSnapshot", "ZVApps", "SendSkyrellSync"));
  EXPECT_TRUE(Logged("<main> zipgateway down"));
}

// A restore that rolled back or restored nothing still restarts, cleans up and
// syncs as a good one does, then ends with 255 and the outcome as its last line.
TEST_F(RestoreRunTest, RolledBackOrEmptyRestoreSyncsAndThenEndsWith255) {
  struct Case {
    const char* name;
    restore::ComponentRestoreResult components;
    util::Error sync;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"full rollback",
       {.attempted = true,
        .failed = {"quorith"},
        .rolled_back = {"appA", "quorith"}},
       {},
       "<main> Restore failed: quorith could not be put back, rolled back to the pre-restore "
       "snapshot: appA, quorith; nothing was restored"},
      {"single app rolled back",
       {.attempted = true, .restored = {"quorith"}, .failed = {"appA"}, .rolled_back = {"appA"}},
       {},
       "<main> Restore failed: appA could not be put back, rolled back to the pre-restore "
       "snapshot: appA; restored: quorith"},
      {"rollback failed",
       {.attempted = true,
        .failed = {"quorith"},
        .rolled_back = {"appA", "quorith"},
        .rollback_failures = {"could not put back quorith from the pre-restore snapshot"}},
       {},
       "<main> Restore failed and its rollback failed: could not put back quorith from the "
       "pre-restore snapshot; check these components on the hub"},
      {"rolled back and the sync fails",
       {.attempted = true, .failed = {"appA"}, .rolled_back = {"appA"}},
       util::Error::New("broker unreachable"),
       "<main> Restore failed: appA could not be put back, rolled back to the pre-restore "
       "snapshot: appA; nothing was restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSteps steps;
    steps.components = c.components;
    steps.sync = c.sync;
    const size_t earlier_lines = root_.LogLines().size();

    EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", GoodArchive()}, steps, env_)), 255);

    EXPECT_THAT(steps.calls, ElementsAre("GetLocalSnapshot", "ZVApps", "SendSkyrellSync"));
    EXPECT_THAT(Backup(), IsEmpty());
    EXPECT_THAT(Snapshot(), IsEmpty());
    const std::vector<std::string> all = root_.LogLines();
    const std::vector<std::string> lines(all.begin() + earlier_lines, all.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_THAT(lines, Contains("<main> Removed all temporary files and folders"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<main> Sending sync request success!"),
              c.sync.ok() ? 1 : 0);
  }
}

// A rolled-back restore restarted the services, so a cleanup that then fails
// hides neither the rollback nor the site-sync: both lines, rollback first.
TEST_F(RestoreRunTest, CleanupFailureAfterARollbackStillReportsTheRollbackAndSyncs) {
  steps_.components = {.attempted = true, .failed = {"appA"}, .rolled_back = {"appA"}};
  const std::string backup = root_.settings().TmpBackupPath;
  steps_.during_restore = [backup] { std::filesystem::remove_all(backup); };

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", GoodArchive()}, steps_, env_)), 255);

  EXPECT_THAT(steps_.calls, ElementsAre("GetLocalSnapshot", "ZVApps", "SendSkyrellSync"));
  const std::vector<std::string> lines = root_.LogLines();
  ASSERT_GE(lines.size(), 3u);
  const std::string rollback =
      "<main> Restore failed: appA could not be put back, rolled back to the pre-restore "
      "snapshot: appA; nothing was restored";
  EXPECT_EQ(lines[lines.size() - 2], rollback);
  EXPECT_THAT(lines.back(), ::testing::StartsWith("<main> "));
  EXPECT_THAT(lines.back(), HasSubstr(backup));
  EXPECT_THAT(lines, Contains("<main> could not remove all temporary files"));
  EXPECT_THAT(lines, Contains("<main> Sending sync request success!"));
}

// An archive inside either working folder is refused before anything is
// emptied, and stays where it lies.
TEST_F(RestoreRunTest, ArchiveInsideEitherWorkingFolderIsRefusedBeforeAnythingIsEmptied) {
  const std::string archive = GoodArchive();
  for (const std::string& folder :
       {root_.settings().TmpBackupPath, root_.settings().SnapshotFile}) {
    SCOPED_TRACE(folder);
    std::filesystem::create_directories(folder);
    const std::string kept = folder + "/keep.zip";
    const std::string other = folder + "/other-file";
    std::filesystem::copy_file(archive, kept, std::filesystem::copy_options::overwrite_existing);
    RestoreRoot::Write(other, "x");
    FakeSteps steps;

    EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", kept}, steps, env_)), 255);

    EXPECT_THAT(steps.calls, IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(Logged("<main> archive " + kept + " lies inside the working folder " + folder +
                       "; move it elsewhere to restore it"));
    std::filesystem::remove(kept);
    std::filesystem::remove(other);
  }
}

TEST_F(RestoreRunTest, LeftoversOfAnEarlierRunAreEmptiedBeforeTheArchiveIsUnpacked) {
  const std::string archive = GoodArchive();
  const config::Settings& settings = root_.settings();
  // An earlier run that ended early: a staged file the archive does not hold, a
  // manifest line for it, and a snapshot with its own manifest.
  RestoreRoot::Write(settings.TmpBackupPath + "/checksum.md5",
                     "appB\t/var/lib/b/stale.db\td41d8cd98f00b204e9800998ecf8427e\n");
  RestoreRoot::Write(settings.TmpBackupPath + "/appB_stale.db", "");
  RestoreRoot::Write(settings.SnapshotFile + "/checksum.md5", "old snapshot line\n");
  std::vector<std::string> backup_seen;
  std::string snapshot_manifest_seen;
  steps_.during_restore = [&] {
    backup_seen = Backup();
    snapshot_manifest_seen = testing_support::ReadFile(settings.SnapshotFile + "/checksum.md5");
  };

  EXPECT_EQ(ExitStatus(runRestore(settings, {"-r", archive}, steps_, env_)), 0);

  // Only the archive's own files were verified and restored.
  EXPECT_EQ(steps_.restored, kGoodList);
  EXPECT_THAT(backup_seen, Not(Contains("appB_stale.db")));
  EXPECT_EQ(snapshot_manifest_seen, "");
  EXPECT_TRUE(Logged("<main> Emptying the working folder " + settings.TmpBackupPath + "..."));
  EXPECT_TRUE(Logged("<main> Emptying the working folder " + settings.SnapshotFile + "..."));
}

TEST_F(RestoreRunTest, ArchiveInsideTheWorkingFolderIsRefusedAndKept) {
  const std::string archive = GoodArchive();
  const std::string inside = root_.settings().TmpBackupPath + "/x/../inside.zip";
  std::filesystem::copy_file(archive, root_.settings().TmpBackupPath + "/inside.zip");

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", inside}, steps_, env_)), 255);

  EXPECT_THAT(steps_.calls, IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(root_.settings().TmpBackupPath + "/inside.zip"));
  EXPECT_TRUE(Logged("<main> archive " + inside + " lies inside the working folder " +
                     root_.settings().TmpBackupPath + "; move it elsewhere to restore it"));
}

TEST_F(RestoreRunTest, CommandWithoutARestoreFlagRestoresNothingAndFails) {
  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {GoodArchive()}, steps_, env_)), 255);
  EXPECT_THAT(steps_.calls, IsEmpty());
  EXPECT_THAT(Backup(), IsEmpty());
}

TEST_F(RestoreRunTest, RecordsItsOutcomeBesideTheLastBackup) {
  util::RunRecord backup;
  backup.kind = "backup";
  backup.archive = "zv-backup_x.zip";
  ASSERT_TRUE(util::RecordRun(root_.settings().ChecksumFile, backup).ok());
  const std::string archive = GoodArchive();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_last_error;
  } cases[] = {
      {"restored", {"-r", archive}, 0, ""},
      {"no restore flag", {archive}, 255, "<main> no restore mode given, nothing restored"},
      {"token never recorded", {"-r", "--jwt-token", "secret.zip", archive}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(runRestore(root_.settings(), c.args, steps_, env_)), c.want_status);
    util::Result<util::RunState> state = util::ReadRunState(root_.settings().ChecksumFile);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->restore && state->backup);
    EXPECT_EQ(state->restore->kind, "restore");
    EXPECT_EQ(state->restore->exit_status, c.want_status);
    EXPECT_EQ(state->restore->last_error, c.want_last_error);
    EXPECT_EQ(state->restore->archive, archive);
    EXPECT_EQ(state->restore->archive_size, std::filesystem::file_size(archive));
    EXPECT_EQ(state->backup->archive, "zv-backup_x.zip") << "the backup's entry stays";
  }
}

TEST_F(RestoreRunTest, ShortOfSpaceStopsBeforeTheSnapshotAndAnyService) {
  const std::string archive = MakeArchive(
      "zv-backup_20261215045000.zip",
      {{"quorith\t/storage.sqlite", std::string(300000, 'q')}, {"appA\t/var/lib/a/one.db", "x"}});
  testing_support::FakeDiskSpace disk;
  // Room for the reserve and a little more, not for 300 kB unpacked.
  disk.Mount(root_.root(), util::kStorageReserve + 100000);
  env_.disk = &disk;

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", archive}, steps_, env_)), 255);

  EXPECT_THAT(steps_.calls, IsEmpty());
  EXPECT_THAT(runner_.calls(), IsEmpty());
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_GE(disk.queries(), 1);
  auto lines = root_.LogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.starts_with("<main> not enough free space in " +
                                                 root_.settings().TmpBackupPath);
                          }),
            2);  // From the run's step, then from its end.
}

// An archive whose directory understates an entry passes the space rule; the
// unpack counts what it writes and stops at the lie, before the snapshot and
// before any service.
TEST_F(RestoreRunTest, ArchiveThatLiesAboutASizeStopsBeforeAnyService) {
  const std::string archive = MakeArchive(
      "zv-backup_20261215045000.zip",
      {{"quorith\t/storage.sqlite", std::string(300000, 'q')}, {"appA\t/var/lib/a/one.db", "x"}});
  testing_support::DeclareEntrySize(archive, "quorith_storage.sqlite", 10);
  testing_support::FakeDiskSpace disk;
  disk.Mount(root_.root(), util::kStorageReserve + 100000);
  env_.disk = &disk;

  EXPECT_EQ(ExitStatus(runRestore(root_.settings(), {"-r", archive}, steps_, env_)), 255);

  EXPECT_THAT(steps_.calls, IsEmpty());
  EXPECT_THAT(runner_.calls(), IsEmpty());
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(archive));
  EXPECT_TRUE(Logged("<util> unzip unsuccessful!"));
  EXPECT_TRUE(Logged("<util> archive entry \"quorith_storage.sqlite\" holds more than the 10 "
                     "bytes its directory declares"));
}

}  // namespace
