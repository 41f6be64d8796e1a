#include "journaled_run.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "recover_run.h"
#include "run_journal.h"

namespace {

constexpr char kTag[] = "main";

}  // namespace

Outcome RunJournaled(const config::Settings& settings, const base::Env& env,
                     const JournaledRun& run, const JournaledBody& body,
                     const RecordArchive& record_archive) {
  const auto started = env.clock->Now();
  const uint64_t errors_before = logger::ErrorCount();
  logger::MarkFirstError();
  // Nothing on the hub changes before the record of the run is on the disk.
  RunJournal journal(settings.ChecksumFile,
                              {.kind = run.kind,
                               .started = UtcText(started),
                               .pid = static_cast<long>(::getpid()),
                               .stopped = {},
                               .components = {},
                               .packing = false,
                               .narrowed = run.narrowed});
  Outcome outcome = Outcome::kFailed;
  if (base::Error err = journal.Open(); !err.ok()) {
    logger::Error(kTag, err);
    if (!run.open_failed.empty()) logger::Error(kTag, run.open_failed);
  } else {
    base::Env run_env = env;
    run_env.journal = &journal;
    outcome = body(run_env);
    // A stop that failed, or that a signal cut short, may have left its
    // service down: the run's end starts what its record still holds.
    std::vector<std::string> started_again;
    StartLeftStopped(journal, run_env, started_again);
  }
  std::string interrupted;
  std::string cause = logger::FirstErrorLine();
  if (const int sig = base::StopSignal(); sig != 0 && outcome != Outcome::kSucceeded) {
    interrupted = base::SignalName(sig);
    logger::Error(kTag, run.name + " interrupted by " + interrupted + run.interrupted);
    cause = logger::LastErrorLine();
  }
  RunRecord record{
      .kind = run.kind,
      .started = UtcText(started),
      .ended = "",
      .exit_status = ExitStatus(outcome),
      .last_error = "",
      .archive = "",
      .archive_size = 0,
      .archive_stored = "",
      .cause = "",
      .interrupted = interrupted,
      .mended = "",
  };
  record_archive(record);
  record.ended = UtcText(env.clock->Now());
  const bool wrote_errors = logger::ErrorCount() != errors_before;
  record.last_error = wrote_errors ? logger::LastErrorLine() : "";
  record.cause = wrote_errors ? cause : "";
  // The state is a report on the run, not part of it: failing to write it
  // leaves the run's status as it is.
  if (base::Error err = RecordRun(settings.ChecksumFile, record); !err.ok()) {
    logger::Error(kTag, err);
  }
  // A service that would not start again, or a component that could not be
  // put back, keeps the record open for the recovery to try once more.
  if (journal.record().stopped.empty() && journal.record().components.empty()) {
    if (base::Error err = journal.Close(); !err.ok()) logger::Error(kTag, err);
  }
  return outcome;
}
