/*
 * Gathers the state file, the lock holder, the run journal, the timer's properties and the archive
 * listing into plain structs, then renders them as JSON or as text. Gathering and rendering are
 * kept apart, so both formats describe the same readings. A configuration or state file that
 * cannot be read ends the report, while trouble with the journal, timer or listing is shown inside
 * it. The outcome depends on the last backup alone, not on the format.
 */
#include "status_run.h"

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>

#include <boost/json/value.hpp>

#include "archive/local_archives.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "config/settings.h"
#include "exit_status.h"
#include "recover_run.h"
#include "run_journal.h"
#include "run_lock.h"
#include "run_state.h"

namespace {

// The timer's properties as systemd reports them; empty when systemd could not
// be asked (not installed, or not running as the init system).
struct TimerState {
  std::map<std::string, std::string> properties;
  bool Known() const { return !properties.empty(); }
  // A property that was not reported reads as empty text, the same as one reported without a
  // value, so callers need no separate check for a missing key.
  std::string Get(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? "" : it->second;
  }
};

// Serves both as the query to systemctl and as the keys of the JSON timer object. The text report
// looks the same names up by hand, so one removed here would read as empty there.
constexpr const char* kTimerProperties[] = {"LoadState", "UnitFileState", "ActiveState",
                                            "NextElapseUSecRealtime", "LastTriggerUSec"};

TimerState readTimer(const base::Env& env) {
  std::vector<std::string> args = {"show", kBackupTimerUnit};
  for (const char* p : kTimerProperties) {
    args.push_back("-p");
    args.push_back(p);
  }
  // Asks for the listed properties by name, which makes systemctl print one "Name=value" line for
  // each. On a failed command the output is ignored and the map stays empty, which Known reports
  // as false.
  base::CommandResult shown = env.runner->Run("systemctl", args);
  TimerState timer;
  if (!shown.error.ok()) return timer;
  std::istringstream lines(shown.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first equals sign, so a value may contain more of them: "LoadState=loaded"
    // becomes LoadState and loaded. "LastTriggerUSec=" is kept with an empty value, and a line
    // without the sign is skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) timer.properties[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return timer;
}

// With problem set, the two totals stay 0 but mean nothing; both renderers look at problem first,
// so an unreadable root is not shown as an empty one.
struct Archives {
  std::optional<std::string> problem;  // Set when the storage root cannot be listed.
  uint64_t count = 0;
  uint64_t bytes = 0;
};

Archives countArchives(const std::string& root) {
  Archives archives;
  base::Result<std::vector<archive::LocalArchive>> listed = archive::ListBackupArchives(root);
  if (!listed) {
    archives.problem = listed.error().message();
    return archives;
  }
  for (const archive::LocalArchive& a : *listed) {
    ++archives.count;
    archives.bytes += a.size;
  }
  return archives;
}

// A run in progress, or one that was killed and not mended yet, from the run
// journal and the lock's holder.
struct RunNow {
  // Read the fields in this order: a holder means a run is in progress, and without one an open or
  // unreadable journal means a run that was cut short. A holder with no open record is possible
  // too, and is reported without kind and start time.
  std::optional<long> holder;                   // The process holding the run lock.
  std::optional<JournalRecord> open;  // The open record, if any.
  std::optional<std::string> unreadable;  // Why a journal that is there cannot be read.
};

// The top-level keys are the same in every report; what is unknown or absent becomes null, so a
// reader can tell "no timer information" from an empty value. At most one of "running" and
// "interruptedNotMended" is an object, since the first needs a lock holder and the second needs
// there to be none.
std::string statusJson(const RunState& state, const TimerState& timer,
                       const Archives& archives, const std::string& root, const RunNow& now) {
  namespace json = boost::json;
  auto record = [](const std::optional<RunRecord>& r) {
    return r ? json::value(RunRecordJson(*r)) : json::value(nullptr);
  };
  json::value doc(json::object_kind);
  json::object& out = doc.get_object();
  out.emplace("lastBackup", record(state.backup));
  out.emplace("lastRestore", record(state.restore));
  json::value timer_json = nullptr;
  if (timer.Known()) {
    // Turns the null into an object and fills it through a reference, so the move into the
    // document has to come after the loop.
    json::object& t = timer_json.emplace_object();
    t.emplace("unit", kBackupTimerUnit);
    for (const char* p : kTimerProperties) t.emplace(p, timer.Get(p));
  }
  out.emplace("timer", std::move(timer_json));
  out.emplace("storageRoot", root);
  json::value local = nullptr;
  if (!archives.problem) local = {{"count", archives.count}, {"bytes", archives.bytes}};
  out.emplace("localArchives", std::move(local));
  json::value running = nullptr;
  if (now.holder) {
    json::object& r = running.emplace_object();
    r.emplace("pid", *now.holder);
    r.emplace("kind", now.open ? now.open->kind : "");
    r.emplace("started", now.open ? now.open->started : "");
  }
  out.emplace("running", std::move(running));
  json::value unmended = nullptr;
  if (!now.holder && now.open) {
    // A record that was read names both commands, the one that mends and the one that accepts the
    // hub as it is. The branch for an unreadable journal has a "problem" text in place of "mend",
    // with kind and start time left empty.
    unmended = {{"kind", now.open->kind},
                {"started", now.open->started},
                {"mend", "stowline --recover"},
                {"accept", kAcceptCommand}};
  } else if (!now.holder && now.unreadable) {
    unmended = {{"kind", ""},
                {"started", ""},
                {"problem", *now.unreadable},
                {"accept", kAcceptCommand}};
  }
  out.emplace("interruptedNotMended", std::move(unmended));
  return base::SerializeJson(doc, base::JsonEscape::kWebSafe) + "\n";
}

// The result word of a record: an interrupted run is never a success.
std::string resultText(const RunRecord& r) {
  // Returns before the exit status and end time are touched, because a killed run recorded
  // neither.
  if (r.interrupted == "killed") {
    return "INTERRUPTED (killed before its end, no exit status), " + r.started + " to an unknown end";
  }
  // The word is chosen in two steps. A run with exit status 0 and a non-empty interrupted first
  // gets "FAILED" and is then renamed "INTERRUPTED by ...", so the zero cannot make it read as
  // succeeded.
  std::string word = r.exit_status == 0 && r.interrupted.empty() ? "succeeded" : "FAILED";
  if (!r.interrupted.empty()) word = "INTERRUPTED by " + r.interrupted;
  return word + " (exit status " + std::to_string(r.exit_status) + "), " + r.started + " to " +
         r.ended;
}

// Puts the result on the first line and adds an indented line only for details the record holds.
// The root is needed just to say where a kept archive lies.
std::string recordText(const char* title, const std::optional<RunRecord>& record,
                       const std::string& root) {
  if (!record) return std::string(title) + ": none recorded\n";
  const RunRecord& r = *record;
  std::string text = std::string(title) + ": " + resultText(r) + "\n";
  if (!r.archive.empty()) {
    text += "  archive: " + r.archive;
    // A size of 0 is left out instead of printed as "0 bytes", and a stored value other than the
    // two below adds nothing.
    if (r.archive_size > 0) text += ", " + std::to_string(r.archive_size) + " bytes";
    if (r.archive_stored == "uploaded") text += ", uploaded";
    if (r.archive_stored == "kept") text += ", kept in " + root;
    text += "\n";
  }
  if (!r.cause.empty() && r.exit_status != 0) text += "  cause: " + r.cause + "\n";
  if (!r.last_error.empty()) text += "  last error: " + r.last_error + "\n";
  if (!r.mended.empty()) text += "  mended: " + r.mended + "\n";
  if (!r.components.empty()) text += "  only: " + r.components + "\n";
  if (!r.left_out.empty()) {
    text += "  left out (the archive lacks them): " + base::JoinText(r.left_out, ", ") + "\n";
  }
  return text;
}

// Returns an empty string when nothing runs and no journal is open, so the report then starts
// directly with the last backup. The holder is tested first because an open record is normal while
// its run is still alive.
std::string runNowText(const RunNow& now) {
  if (now.holder) {
    std::string text = "Running now: ";
    if (now.open) {
      text += "a " + now.open->kind + " started " + now.open->started;
    } else {
      text += "a backup or restore";
    }
    return text + " (process " + std::to_string(*now.holder) + ")\n";
  }
  if (now.open) {
    return "Interrupted: the " + now.open->kind + " started " + now.open->started +
           " was killed before its end and is not mended yet (stowline --recover mends it; "
           "if it cannot, " + kAcceptCommand + " closes it as the hub is, once you have "
           "checked the hub)\n";
  }
  if (now.unreadable) {
    return "Interrupted: a run journal is open but cannot be read (" + *now.unreadable + "); " +
           kAcceptCommand + " closes it as the hub is, once you have checked the hub\n";
  }
  return "";
}

std::string timerText(const TimerState& timer) {
  std::string text = std::string("Timer ") + kBackupTimerUnit + ": ";
  if (!timer.Known()) return text + "unknown (systemd is not available)\n";
  // systemctl show also answers for a unit it does not know, with LoadState "not-found", so a
  // successful command alone does not prove that the timer is there.
  if (timer.Get("LoadState") != "loaded") return text + "not installed\n";
  // An enabled, waiting timer reads "enabled, active, next run ...". The next and last times are
  // added only when they have a value; a timer that has not fired yet, for example, shows no last
  // run.
  text += timer.Get("UnitFileState") + ", " + timer.Get("ActiveState");
  const std::string next = timer.Get("NextElapseUSecRealtime");
  if (!next.empty()) text += ", next run " + next;
  const std::string last = timer.Get("LastTriggerUSec");
  if (!last.empty()) text += ", last run " + last;
  return text + "\n";
}

std::string statusText(const RunState& state, const TimerState& timer,
                       const Archives& archives, const std::string& root, const RunNow& now) {
  std::string text = runNowText(now);
  text += recordText("Last backup", state.backup, root);
  text += recordText("Last restore", state.restore, root);
  text += timerText(timer);
  if (archives.problem) {
    text += "Local archives: unknown (" + *archives.problem + ")\n";
  } else {
    text += "Local archives in " + root + ": " + std::to_string(archives.count) + ", " +
            std::to_string(archives.bytes) + " bytes\n";
  }
  return text;
}

}  // namespace

Outcome startStatus(const std::vector<std::string>& args, const base::Env& env, std::ostream& out,
                    std::ostream& err) {
  // Accepts exactly "--status" or "--status --json". With a third argument json is false and the
  // size is above 1, so the call ends in the usage line.
  const bool json = args.size() == 2 && args[1] == "--json";
  if (args.empty() || args[0] != "--status" || (args.size() > 1 && !json)) {
    err << "usage: stowline --status [--json]\n";
    return Outcome::kFailed;
  }
  // The reader's notes ("<functions> false" for a hub without apps) matter
  // here only when the storage root cannot be known.
  config::Settings settings;
  std::ostringstream config_lines;
  if (!config::ReadConfigFile(settings, env.paths.config_file, config_lines).ok()) {
    err << config_lines.str() << std::flush;
    return Outcome::kFailed;
  }
  const std::string& root = settings.ChecksumFile;
  base::Result<RunState> state = ReadRunState(root);
  // Past this check the state can be dereferenced, but the backup and restore records inside it
  // are still optional.
  if (!state) {
    err << "stowline --status: " << state.error().message() << "\n";
    return Outcome::kFailed;
  }
  RunNow now;
  now.holder = RunLockHolder(root);
  // A journal that cannot be read says nothing sure; the report goes on.
  if (base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root);
      open) {
    now.open = *open;
  } else {
    now.unreadable = open.error().message();
  }
  const TimerState timer = readTimer(env);
  const Archives archives = countArchives(root);
  out << (json ? statusJson(*state, timer, archives, root, now)
               : statusText(*state, timer, archives, root, now))
      << std::flush;
  // A killed backup not mended yet is the last backup, and not a good one.
  const bool backup_killed = !now.holder && now.open && now.open->kind == "backup";
  // Success needs a recorded backup with exit status 0 and no interruption. With no record the
  // first test fails, so the fields after it are not read and the outcome is kNoGoodBackup.
  return state->backup && state->backup->exit_status == 0 && state->backup->interrupted.empty() &&
                 !backup_killed
             ? Outcome::kSucceeded
             : Outcome::kNoGoodBackup;
}
