/*
 * Runs RunJournaled against a scratch directory, a fake clock and a fake command runner, with a
 * lambda in place of the real backup. The first test follows a run that succeeds and one that
 * fails: the body looks at the journal from inside, then the test reads the state file back and
 * compares the record. The second points the settings at a directory that does not exist, so
 * opening the journal fails and the body must not be entered.
 */
#include "journaled_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "logger/logging.h"
#include "run_journal.h"
#include "run_state.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

const JournaledRun kBackup{.kind = "backup",
                           .name = "Backup",
                           .interrupted = ": nothing kept",
                           .open_failed = "Backup FAILED"};

// The frame of a run, with the run itself a stand-in: the journal is open
// while it runs and closed after, and the record tells what the run did.
TEST(RunJournaled, FramesTheRunWithItsJournalAndRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;  // Lines the run writes, under "<x>".
    Outcome outcome;
    // With "first" then "second" logged, cause keeps the line that came first after MarkFirstError
    // and last_error the latest one; with no new errors both are stored empty.
    std::string last_error, cause;
  } cases[] = {
      {"success", {}, Outcome::kSucceeded, "", ""},
      {"failure", {"first", "second"}, Outcome::kFailed, "<x> second", "<x> first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A new directory for each case keeps one case's state file from being read by the next.
    testing_support::ScratchDir root;
    testing_support::FakeClock clock;
    testing_support::FakeCommandRunner runner;
    base::Env env;
    env.clock = &clock;
    env.runner = &runner;
    config::Settings settings;
    settings.ChecksumFile = root.path();
    const std::string journal_file = root.path() + "/" + kRunJournalFile;
    // Taken before the run, because the body moves the clock on.
    const std::string started = UtcText(clock.Now());
    bool ran = false;

    Outcome outcome = RunJournaled(
        settings, env, kBackup,
        [&](const base::Env& run_env) {
          ran = true;
          EXPECT_NE(run_env.journal, nullptr);
          EXPECT_TRUE(fs::exists(journal_file));
          // Puts the end 90 seconds after the start, so a record that used one time for both would
          // fail.
          clock.Advance(std::chrono::seconds(90));
          for (const std::string& e : c.errors) logger::Error("x", e);
          return c.outcome;
        },
        [](RunRecord& record) { record.archive = "zv-backup_1.zip"; });

    EXPECT_TRUE(ran);
    EXPECT_EQ(outcome, c.outcome);
    // The journal is closed because the body left no stopped service or component in it.
    EXPECT_FALSE(fs::exists(journal_file));
    base::Result<RunState> state = ReadRunState(root.path());
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->backup.has_value());
    EXPECT_FALSE(state->restore.has_value());
    const RunRecord& r = *state->backup;
    EXPECT_EQ(r.kind, "backup");
    EXPECT_EQ(r.started, started);
    EXPECT_EQ(r.ended, UtcText(clock.Now()));
    EXPECT_EQ(r.exit_status, ExitStatus(c.outcome));
    EXPECT_EQ(r.archive, "zv-backup_1.zip");
    EXPECT_EQ(r.last_error, c.last_error);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.interrupted, "");
    // No service was recorded as stopped, so there is nothing to start again.
    EXPECT_TRUE(runner.calls().empty());
  }
}

// Without its journal on the disk the run changes nothing: it does not start.
TEST(RunJournaled, AJournalThatCannotBeOpenedFailsTheRunBeforeItStarts) {
  LogCapture log;
  testing_support::ScratchDir dir;
  testing_support::FakeClock clock;
  testing_support::FakeCommandRunner runner;
  base::Env env;
  env.clock = &clock;
  env.runner = &runner;
  config::Settings settings;
  settings.ChecksumFile = dir.path() + "/absent";
  bool ran = false;
  bool recorded = false;

  Outcome outcome = RunJournaled(
      settings, env, kBackup,
      [&](const base::Env&) {
        ran = true;
        return Outcome::kSucceeded;
      },
      [&](RunRecord&) { recorded = true; });

  EXPECT_EQ(outcome, Outcome::kFailed);
  EXPECT_FALSE(ran);
  // The archive callback runs even though the body did not.
  EXPECT_TRUE(recorded);
  std::vector<std::string> lines = log.Lines();
  // Guards the indexing below; more lines may follow, since writing the record to the same absent
  // directory can log its own error.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("<main> ")) << lines[0];
  EXPECT_NE(lines[0].find(settings.ChecksumFile), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "<main> Backup FAILED");
  EXPECT_FALSE(fs::exists(settings.ChecksumFile));
}

}  // namespace
