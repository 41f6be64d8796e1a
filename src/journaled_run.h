// A backup's or a restore's frame: the run's journal opened before anything
// on the hub changes, the run itself, the services its record still holds as
// stopped started again, the run's record in the state file, and the journal
// closed once it holds nothing left to mend. Main thread, once per run.
#pragma once

#include <functional>
#include <string>

#include "base/env.h"
#include "exit_status.h"
#include "run_state.h"

namespace config {
struct Settings;
}

// What tells one journaled run from the other.
struct JournaledRun {
  std::string kind;  // "backup" or "restore": the journal's and the record's.
  // "Backup" or "Restore": the line "<Name> interrupted by SIGNAL<interrupted>"
  // closes a run that a signal ended short of success.
  std::string name;
  std::string interrupted;
  // Logged after the error when the journal cannot be opened; "": none.
  std::string open_failed;
  // A restore narrowed by "--only": its recovery stops only what it touched.
  bool narrowed = false;
};

// The run itself, given the env with the open journal.
using JournaledBody = std::function<Outcome(const base::Env& run_env)>;
// Fills the record's fields of this run (its archive, the components a
// narrowed restore covered) once the run has ended (also when it
// never started).
using RecordArchive = std::function<void(RunRecord& record)>;

// Runs `body` in the journal's frame and returns its outcome; a journal that
// cannot be opened fails the run before `body`. A record or a journal that
// cannot be written is logged and leaves the outcome as it is.
[[nodiscard]] Outcome RunJournaled(const config::Settings& settings, const base::Env& env,
                                   const JournaledRun& run, const JournaledBody& body,
                                   const RecordArchive& record_archive);
