/*
 * Runs the status command in-process against a scratch storage root and checks its exit status,
 * its text and its JSON. Tests put state on disk through RecordRun and WriteRunJournal, or as raw
 * files, then call Status() and search the captured streams. Systemd is replaced by a fake runner
 * whose replies the tests supply, so the host's own timer plays no part. Storage() ties the pieces
 * together: the configuration names it as the storage root, and the records, journals, lock and
 * archives are put there too.
 */
#include "status_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.h"
#include "exit_status.h"
#include "run_journal.h"
#include "run_lock.h"
#include "run_state.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/scratch_dir.h"

namespace {

using testing_support::FakeCommandRunner;
using testing_support::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole command line, properties and their order included. It selects the fake's reply and is
// also compared for equality with what was run, so a property added to the query must be added
// here too.
constexpr char kTimerShow[] =
    "systemctl show stowline-backup.timer -p LoadState -p UnitFileState -p ActiveState -p "
    "NextElapseUSecRealtime -p LastTriggerUSec";

// Gives each test its own scratch directory with a storage folder and a configuration naming it.
// Files and runner replies must be in place before Status() is called, since each call reads them
// anew.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(Storage());
    // checksumFile holds the storage root, a folder: the state, the journal and the lock are found
    // under it. It must be the path the tests pass to RecordRun, or the status would find nothing
    // recorded.
    dir_.Write("config.json", R"({"websocket": "127.0.0.1", "ws_port": 8080, "client": "c",
      "appname": "a", "tmpBackupPath": ")" + Storage() + R"(/backup",
      "snapshotFile": ")" + Storage() + R"(/snapshot", "checksumFile": ")" + Storage() + R"(",
      "archiveURL": "u", "archivePort": 1, "logFilePath": ")" + dir_.File("log") +
                                  R"(", "logLevel": "debug"})");
    env_.clock = &clock_;
    env_.runner = &runner_;
    env_.paths.config_file = dir_.File("config.json");
  }
  std::string Storage() const { return dir_.File("storage"); }

  // Both streams are emptied first, so out_ and err_ hold the output of the last call alone, and a
  // check that err_ is empty is not upset by an earlier call.
  int Status(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return ExitStatus(startStatus(args, env_, out_, err_));
  }

  ScratchDir dir_;
  testing_support::FakeClock clock_;
  FakeCommandRunner runner_;
  // Points at clock_ and runner_, so it stays declared after them: members are destroyed in
  // reverse order, and the pointers do not outlive their targets.
  base::Env env_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// The archive's stamp reads 03:10:00 while the run started at 02:10:00Z, because archive names
// carry local time (here an hour ahead) and records carry UTC.
RunRecord goodBackup() {
  return {.kind = "backup",
          .started = "2026-12-15T02:10:00Z",
          .ended = "2026-12-15T02:11:30Z",
          .exit_status = 0,
          .last_error = "",
          .archive = "zv-backup_20261215031000.zip",
          .archive_size = 4096,
          .archive_stored = "kept",
          .cause = "",
          .interrupted = "",
          .mended = ""};
}

// Starts a day after goodBackup() and has no archive. The angle brackets in the error line must
// survive being written as JSON and parsed back, which the JSON checks compare.
RunRecord failedBackup() {
  return {.kind = "backup",
          .started = "2026-12-16T02:10:00Z",
          .ended = "2026-12-16T02:10:05Z",
          .exit_status = 255,
          .last_error = "<main> Backup FAILED",
          .archive = "",
          .archive_size = 0,
          .archive_stored = "",
          .cause = "",
          .interrupted = "",
          .mended = ""};
}

// A restore records the path it read from, and its archive_stored is empty, so its archive line
// ends after the byte count with no "kept in" part.
RunRecord goodRestore() {
  return {.kind = "restore",
          .started = "2026-12-16T09:00:00Z",
          .ended = "2026-12-16T09:02:00Z",
          .exit_status = 0,
          .last_error = "",
          .archive = "/var/lib/zelvano/stowline/zv-backup_20261215031000.zip",
          .archive_size = 4096,
          .archive_stored = "",
          .cause = "",
          .interrupted = "",
          .mended = ""};
}

// The exit status follows the last backup alone. A good backup followed by a failed one is no
// success, a restore after a good backup changes nothing, and a restore without any backup still
// gives kExitNoGoodBackup.
TEST_F(StatusTest, ReportsTheRecordedRunsAsTextAndAsJson) {
  struct Case {
    const char* name;
    std::vector<RunRecord> recorded;  // in this order
    int want_status;
    std::vector<std::string> want_text;  // parts of the text form
    const char* want_backup_exit;        // "" when no backup is recorded
    // When true, the restore must be the last of `recorded`, because the index of the expected
    // backup is worked out from that.
    bool want_restore;
  } cases[] = {
      {"no state file", {}, kExitNoGoodBackup,
       {"Last backup: none recorded\n", "Last restore: none recorded\n"}, "", false},
      {"good backup", {goodBackup()}, kExitSuccess,
       {"Last backup: succeeded (exit status 0), 2026-12-15T02:10:00Z to 2026-12-15T02:11:30Z\n",
        "  archive: zv-backup_20261215031000.zip, 4096 bytes, kept in ",
        "Last restore: none recorded\n"},
       "0", false},
      {"failed backup after a good one", {goodBackup(), failedBackup()}, kExitNoGoodBackup,
       {"Last backup: FAILED (exit status 255), 2026-12-16T02:10:00Z",
        "  last error: <main> Backup FAILED\n"},
       "255", false},
      {"after a restore", {goodBackup(), goodRestore()}, kExitSuccess,
       {"Last backup: succeeded", "Last restore: succeeded (exit status 0), 2026-12-16T09:00:00Z",
        "  archive: /var/lib/zelvano/stowline/zv-backup_20261215031000.zip, 4096 bytes\n"},
       "0", true},
      {"restore only", {goodRestore()}, kExitNoGoodBackup,
       {"Last backup: none recorded\n", "Last restore: succeeded"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RecordRun merges into the state already on disk, so each case must start without one.
    // Otherwise "restore only" would still find the backup recorded by "after a restore" and would
    // not report "none recorded".
    std::filesystem::remove(Storage() + "/" + kRunStateFile);
    // A later record replaces the earlier one of its kind: after the good and the failed backup
    // only the failed one, with status 255, is left to report.
    for (const RunRecord& r : c.recorded) ASSERT_TRUE(RecordRun(Storage(), r).ok());

    EXPECT_EQ(Status({"--status"}), c.want_status);
    for (const std::string& part : c.want_text) EXPECT_THAT(out_.str(), HasSubstr(part));
    EXPECT_EQ(err_.str(), "");

    EXPECT_EQ(Status({"--status", "--json"}), c.want_status);
    EXPECT_EQ(err_.str(), "");
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(out_.str(), ec);
    ASSERT_FALSE(ec) << out_.str();
    const boost::json::object& o = parsed.as_object();
    // With no backup recorded the key is still present and holds null, so a reader of the JSON can
    // rely on finding it.
    if (std::string(c.want_backup_exit).empty()) {
      EXPECT_TRUE(o.at("lastBackup").is_null());
    } else {
      const boost::json::object& b = o.at("lastBackup").as_object();
      EXPECT_EQ(std::to_string(b.at("exitStatus").as_int64()), c.want_backup_exit);
      // Finds the last backup in the list. Two records ending in a restore give index 2 - 2 = 0; a
      // good and a failed backup give 2 - 1 = 1. "restore only" must not get here, as 1 - 2 would
      // wrap around; its empty want_backup_exit keeps it in the branch above.
      const RunRecord& last = c.recorded[c.recorded.size() - (c.want_restore ? 2 : 1)];
      EXPECT_EQ(b.at("started").as_string(), last.started);
      EXPECT_EQ(b.at("ended").as_string(), last.ended);
      EXPECT_EQ(b.at("lastError").as_string(), last.last_error);
      EXPECT_EQ(b.at("archive").as_string(), last.archive);
      EXPECT_EQ(b.at("archiveSize").as_int64(), static_cast<int64_t>(last.archive_size));
      EXPECT_EQ(b.at("archiveStored").as_string(), last.archive_stored);
    }
    EXPECT_EQ(o.at("lastRestore").is_object(), c.want_restore);
    if (c.want_restore) {
      EXPECT_EQ(o.at("lastRestore").at("kind").as_string(), "restore");
      EXPECT_EQ(o.at("lastRestore").at("archive").as_string(), goodRestore().archive);
    }
    EXPECT_EQ(o.at("storageRoot").as_string(), Storage());
  }
}

TEST_F(StatusTest, CountsOnlyBackupArchivesAndTakesTheTimerFromSystemd) {
  // These two are the archives that count: 5 bytes and 3 bytes make the "2, 8 bytes" expected
  // below.
  testing_support::WriteWholeFile(Storage() + "/zv-backup_20261214031000.zip", "12345");
  testing_support::WriteWholeFile(Storage() + "/zv-backup_20261215031000.zip", "123");
  // Neither of the next two may count. This one lacks the backup prefix; the other has the prefix
  // and 14 digits, but they give day 99 of December, so the stamp must be checked as a date and
  // not just as digits.
  testing_support::WriteWholeFile(Storage() + "/1765791000123456789.zip", "downloaded");
  testing_support::WriteWholeFile(Storage() + "/zv-backup_20261299031000.zip", "bad time");
  // Needed for the exit status, not for the counts: the archives on disk do not make up for a
  // missing backup record.
  ASSERT_TRUE(RecordRun(Storage(), goodBackup()).ok());
  runner_.OnPrefix(kTimerShow, FakeCommandRunner::Exit(
                                   0,
                                   "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n"
                                   "NextElapseUSecRealtime=Thu 2026-12-17 02:31:07 UTC\n"
                                   "LastTriggerUSec=Wed 2026-12-16 02:12:41 UTC\n"));

  EXPECT_EQ(Status({"--status"}), kExitSuccess);
  EXPECT_THAT(out_.str(), HasSubstr("Timer stowline-backup.timer: enabled, active, next run Thu "
                                    "2026-12-17 02:31:07 UTC, last run Wed 2026-12-16 02:12:41 "
                                    "UTC\n"));
  EXPECT_THAT(out_.str(), HasSubstr("Local archives in " + Storage() + ": 2, 8 bytes\n"));
  // Checked before the JSON call, while the list covers the text report alone: that report may run
  // this one command and no other.
  EXPECT_EQ(runner_.texts(), std::vector<std::string>{kTimerShow});

  EXPECT_EQ(Status({"--status", "--json"}), kExitSuccess);
  boost::json::value parsed = boost::json::parse(out_.str());
  EXPECT_EQ(parsed.at("localArchives").at("count").as_int64(), 2);
  EXPECT_EQ(parsed.at("localArchives").at("bytes").as_int64(), 8);
  // The JSON keeps systemd's own property names as keys, unlike the text form, which puts the
  // values into a sentence.
  EXPECT_EQ(parsed.at("timer").at("UnitFileState").as_string(), "enabled");
  EXPECT_EQ(parsed.at("timer").at("NextElapseUSecRealtime").as_string(),
            "Thu 2026-12-17 02:31:07 UTC");
}

// The timer is extra information: whatever systemctl answers, a good backup still ends with
// success. A failed start and a non-zero exit both read as "unknown", while a missing unit answers
// with exit 0 and is told apart by LoadState=not-found.
TEST_F(StatusTest, ToleratesAMachineWithoutSystemd) {
  struct Case {
    const char* name;
    base::CommandResult reply;
    std::string want_line;
  } cases[] = {
      {"systemctl missing", {"", base::Error::New("spawn systemctl: No such file or directory")},
       "Timer stowline-backup.timer: unknown (systemd is not available)\n"},
      {"not the init system", FakeCommandRunner::Exit(1),
       "Timer stowline-backup.timer: unknown (systemd is not available)\n"},
      {"unit not installed",
       FakeCommandRunner::Exit(0, "LoadState=not-found\nUnitFileState=\nActiveState=inactive\n"),
       "Timer stowline-backup.timer: not installed\n"},
  };
  // Recorded once for all cases, since the status only reads the state; without it each call would
  // end with kExitNoGoodBackup.
  ASSERT_TRUE(RecordRun(Storage(), goodBackup()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues the reply for the next command, so it has to come before the Status() call that uses
    // it.
    runner_.Push(c.reply);
    EXPECT_EQ(Status({"--status"}), kExitSuccess);
    EXPECT_THAT(out_.str(), HasSubstr(c.want_line));
  }
  runner_.Push(FakeCommandRunner::Exit(1));
  EXPECT_EQ(Status({"--status", "--json"}), kExitSuccess);
  // JSON has no wording for an unknown timer: the value is null, and the key stays.
  EXPECT_TRUE(boost::json::parse(out_.str()).at("timer").is_null());
}

TEST_F(StatusTest, WhatCannotBeReadEndsWith255) {
  // An unknown argument is refused with the usage line on the error stream, and no part of a
  // report reaches the output.
  EXPECT_EQ(Status({"--status", "--verbose"}), kExitFailure);
  EXPECT_EQ(err_.str(), "usage: stowline --status [--json]\n");
  EXPECT_EQ(out_.str(), "");

  // The closing brace is missing, so parsing fails. Unlike an absent state file, which means that
  // no run is recorded, a damaged one has to end in failure.
  testing_support::WriteWholeFile(Storage() + "/" + kRunStateFile, "{\"backup\": 3");
  EXPECT_EQ(Status({"--status"}), kExitFailure);
  EXPECT_EQ(err_.str(), "stowline --status: state file " + Storage() + "/" +
                            kRunStateFile + " is not a run state\n");
  EXPECT_EQ(out_.str(), "");

  // Comes last because the calls above need the real configuration, both to find the state file
  // and to name the log path checked below.
  env_.paths.config_file = dir_.File("missing.json");
  EXPECT_EQ(Status({"--status"}), kExitFailure);
  EXPECT_THAT(err_.str(), HasSubstr("<functions> configuration file " + dir_.File("missing.json")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("log"))) << "the status writes no log";
}

}  // namespace

namespace {

// An interrupted run is never reported as a success, whether it ended in order
// on a signal, was killed and mended, or was killed and not mended yet; a
// failure names its cause beside its closing line.
TEST_F(StatusTest, InterruptedRunsAndCausesAreShown) {
  // The variants start from goodBackup() and change only what marks the interruption or failure,
  // so the archive fields stay filled and cannot be what tells them apart.
  RunRecord on_signal = goodBackup();
  on_signal.exit_status = 255;
  on_signal.interrupted = "SIGTERM";
  on_signal.cause = "<main> Backup interrupted by SIGTERM: the services it stopped were started "
                    "again and no archive was kept";
  RunRecord killed = goodBackup();
  // A killed run never reached its end, so it has no end time, and -1 stands in for the exit
  // status. The text must say "no exit status" and not show the -1.
  killed.exit_status = -1;
  killed.ended = "";
  killed.interrupted = "killed";
  killed.cause = "<recover> the run was killed before its end";
  killed.mended = "2026-12-15T02:20:00Z: started zipgateway, started dunmire";
  RunRecord failed = goodBackup();
  failed.exit_status = 255;
  failed.cause = "<backup2> NVM2 backup2 command could not be executed";
  failed.last_error = "<main> Backup FAILED";
  struct Case {
    const char* name;
    RunRecord recorded;
    bool open_record;  // A killed backup's record, not mended yet.
    std::vector<std::string> want_text;
  } cases[] = {
      {"orderly end on a signal", on_signal, false,
       {"Last backup: INTERRUPTED by SIGTERM (exit status 255)", "  cause: <main> Backup "
                                                                 "interrupted by SIGTERM"}},
      {"killed, then mended", killed, false,
       {"Last backup: INTERRUPTED (killed before its end, no exit status)",
        "  mended: 2026-12-15T02:20:00Z: started zipgateway, started dunmire\n"}},
      {"killed, not mended yet", goodBackup(), true,
       {"Interrupted: the backup started 2027-01-02T08:00:00Z was killed before its end and is "
        "not mended yet (stowline --recover mends it; if it cannot, stowline --recover --accept "
        "closes it as the hub is, once you have checked the hub)\n"}},
      {"failed", failed, false,
       {"  cause: <backup2> NVM2 backup2 command could not be executed\n",
        "  last error: <main> Backup FAILED\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RecordRun(Storage(), c.recorded).ok());
    // Removes the journal left by the case before. Without this, "failed" would still find the one
    // written for "killed, not mended yet", and its interruptedNotMended would not be null.
    std::filesystem::remove(Storage() + "/" + kRunJournalFile);
    if (c.open_record) {
      // Nobody holds the run lock here, so the open journal means a killed run, although process 1
      // exists: a live pid in the journal is not enough to count as running.
      ASSERT_TRUE(WriteRunJournal(Storage(), {.kind = "backup",
                                                       .started = "2027-01-02T08:00:00Z",
                                                       .pid = 1,
                                                       .stopped = {{"dunmire", "daemontools"}},
                                                       .components = {},
                                                       .packing = false})
                      .ok());
    }
    // Holds for the not mended case too, where the recorded backup itself succeeded: an open
    // backup journal alone takes the success away.
    EXPECT_EQ(Status({"--status"}), kExitNoGoodBackup);
    for (const std::string& part : c.want_text) EXPECT_THAT(out_.str(), HasSubstr(part));
    EXPECT_EQ(Status({"--status", "--json"}), kExitNoGoodBackup);
    boost::json::value doc = boost::json::parse(out_.str());
    EXPECT_EQ(doc.at("lastBackup").at("interrupted").as_string(), c.recorded.interrupted);
    EXPECT_EQ(doc.at("lastBackup").at("cause").as_string(), c.recorded.cause);
    EXPECT_EQ(doc.at("interruptedNotMended").is_null(), !c.open_record);
    if (c.open_record) {
      EXPECT_EQ(doc.at("interruptedNotMended").at("accept").as_string(),
                "stowline --recover --accept");
    }
  }
}

// A journal that cannot even be read (here a pipe where it stands) is shown
// with the command that closes it, and the report does not wait on it.
TEST_F(StatusTest, AnUnreadableJournalIsShownWithTheWayOut) {
  ASSERT_TRUE(RecordRun(Storage(), goodBackup()).ok());
  const std::string journal = Storage() + "/" + kRunJournalFile;
  // mkfifo() fails when the name already exists, so the place is cleared first.
  std::filesystem::remove(journal);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. A status
  // that opened the journal without care would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  (void)Status({"--status"});
  EXPECT_THAT(out_.str(), HasSubstr("Interrupted: a run journal is open but cannot be read (run "
                                    "journal " + journal + " is not a regular file: not read); "
                                    "stowline --recover --accept closes it"));
  (void)Status({"--status", "--json"});
  boost::json::value doc = boost::json::parse(out_.str());
  EXPECT_EQ(doc.at("interruptedNotMended").at("accept").as_string(),
            "stowline --recover --accept");
  std::filesystem::remove(journal);
}

TEST_F(StatusTest, ANarrowedRestoreShowsWhatItCovered) {
  RunRecord restore = goodBackup();
  restore.kind = "restore";
  restore.archive = "/x/a.zip";
  // Cleared because goodBackup() sets "kept", and the expected archive line must end right after
  // the byte count.
  restore.archive_stored = "";
  restore.components = "appA";
  ASSERT_TRUE(RecordRun(Storage(), restore).ok());
  Status({"--status"});
  EXPECT_THAT(out_.str(), HasSubstr("  archive: /x/a.zip, 4096 bytes\n  only: appA\n"));
  Status({"--status", "--json"});
  boost::json::value doc = boost::json::parse(out_.str());
  EXPECT_EQ(doc.at("lastRestore").at("components").as_string(), "appA");
  // A full restore shows no such line.
  restore.components = "";
  // Replaces the narrowed restore, so the report that follows can show only the full one.
  ASSERT_TRUE(RecordRun(Storage(), restore).ok());
  Status({"--status"});
  EXPECT_THAT(out_.str(), Not(HasSubstr("only:")));
}

// A backup that left out configured files it could not read ends as before;
// the status names what its archive lacks.
TEST_F(StatusTest, TheFilesABackupLeftOutAreNamed) {
  RunRecord backup = goodBackup();
  backup.left_out = {"/var/lib/a/one.db", "/var/lib/a/two.db"};
  ASSERT_TRUE(RecordRun(Storage(), backup).ok());
  Status({"--status"});
  // The match runs on into "Last restore", which pins the line as the last of the backup's block
  // and the two paths as joined by a comma.
  EXPECT_THAT(out_.str(), HasSubstr("\n  left out (the archive lacks them): /var/lib/a/one.db, "
                                    "/var/lib/a/two.db\nLast restore"));
  EXPECT_THAT(out_.str(), HasSubstr("Last backup: succeeded (exit status 0)"));
  Status({"--status", "--json"});
  boost::json::value doc = boost::json::parse(out_.str());
  // In JSON the paths stay separate array elements, so a path that contains a comma is not
  // ambiguous.
  EXPECT_EQ(doc.at("lastBackup").at("leftOut"),
            (boost::json::array{"/var/lib/a/one.db", "/var/lib/a/two.db"}));
  EXPECT_EQ(doc.at("lastBackup").at("exitStatus"), 0);
  backup.left_out.clear();
  ASSERT_TRUE(RecordRun(Storage(), backup).ok());
  Status({"--status"});
  EXPECT_THAT(out_.str(), Not(HasSubstr("left out")));
}

// The run lock's holder, as the kernel lists it, is reported as running.
TEST_F(StatusTest, ARunHoldingTheLockIsShownAsRunning) {
  config::Settings settings;
  // The only setting AcquireRunLock reads: it builds the lock file's path from it.
  settings.ChecksumFile = Storage();
  // Must stay in scope to the end of the test. The lock goes when its descriptor is closed, and
  // the journal below would then read as an interrupted run.
  base::Result<RunLock> lock = AcquireRunLock(settings);
  ASSERT_TRUE(lock) << lock.error().message();
  // Names this process, the one that holds the lock, so the journal and the lock agree on who is
  // running.
  ASSERT_TRUE(WriteRunJournal(Storage(), {.kind = "restore",
                                                   .started = "2027-01-02T08:00:00Z",
                                                   .pid = ::getpid(),
                                                   .stopped = {},
                                                   .components = {},
                                                   .packing = false})
                  .ok());
  Status({"--status"});
  EXPECT_THAT(out_.str(), HasSubstr("Running now: a restore started 2027-01-02T08:00:00Z (process " +
                                    std::to_string(::getpid()) + ")\n"));
  // The same kind of open journal is reported as interrupted when nobody holds the lock; a run
  // must appear under one heading, not both.
  EXPECT_THAT(out_.str(), Not(HasSubstr("Interrupted:")));
  Status({"--status", "--json"});
  boost::json::value doc = boost::json::parse(out_.str());
  EXPECT_EQ(doc.at("running").at("pid").as_int64(), ::getpid());
  EXPECT_TRUE(doc.at("interruptedNotMended").is_null());
}

}  // namespace
