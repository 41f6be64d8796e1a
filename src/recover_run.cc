#include "recover_run.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>

#include "base/stop_signal.h"
#include "base/strings.h"
#include "config/settings.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "restore/put_back.h"
#include "restore/services.h"
#include "restore/snapshot.h"
#include "run_journal.h"
#include "run_state.h"

namespace {

constexpr char kTag[] = "recover";

bool changed(const JournalComponent& c) {
  return c.state == kComponentChanging || c.state == kComponentArchive;
}

}  // namespace

void StartLeftStopped(const RunJournal& journal, const base::Env& env,
                      std::vector<std::string>& mended) {
  const std::vector<JournalService> stopped = journal.record().stopped;
  for (const JournalService& s : stopped) {
    if (restore::IsZWavePair(s.name)) continue;
    if (hub::StartService(s.name, s.init, env).ok()) {
      logger::Info(kTag, "started " + s.name + ", which the " + journal.record().kind +
                             " of " + journal.record().started + " had left stopped");
      mended.push_back("started " + s.name);
    }
  }
  auto listed = [&stopped](const char* name) {
    return std::any_of(stopped.begin(), stopped.end(),
                       [name](const JournalService& s) { return s.name == name; });
  };
  bool gateway_started = false;
  if (listed("zipgateway")) {
    if (hub::StartService("zipgateway", "daemontools", env).ok()) {
      logger::Info(kTag, "started zipgateway, which the " + journal.record().kind + " of " +
                             journal.record().started + " had left stopped");
      mended.push_back("started zipgateway");
      gateway_started = true;
    }
  }
  if (listed("dunmire")) {
    // The gateway needs its time to open the controller before its adapter.
    if (gateway_started) env.clock->SleepFully(std::chrono::seconds(10));
    if (hub::StartService("dunmire", "daemontools", env).ok()) {
      logger::Info(kTag, "started dunmire, which the " + journal.record().kind + " of " +
                             journal.record().started + " had left stopped");
      mended.push_back("started dunmire");
    }
  }
}

namespace {

// libzip writes an archive into "<name>.XXXXXX" beside it and renames it at
// the end; a packing killed before that leaves the temporary and the empty
// file it was to replace. No run packs while the lock is held.
void removePartialArchives(const std::string& root, std::vector<std::string>& mended) {
  static const std::regex kPartial(R"(zv-backup_[0-9]{14}\.zip(\.[A-Za-z0-9]{6})?)");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, kPartial) || !entry.is_regular_file(ec)) continue;
    const bool temporary = name.size() > std::string("zv-backup_00000000000000.zip").size();
    if (!temporary && entry.file_size(ec) != 0) continue;
    if (std::filesystem::remove(entry.path(), ec)) {
      logger::Info(kTag, "removed the partial archive " + entry.path().string());
      mended.push_back("removed " + name);
    }
  }
}

}  // namespace

base::Error MendInterruptedRun(const config::Settings& settings, const base::Env& env) {
  const std::string& root = settings.ChecksumFile;
  base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root);
  if (!open) return open.error();
  if (!*open) return {};
  const JournalRecord found = **open;
  logger::Info(kTag, "the " + found.kind + " started " + found.started + " (process " +
                         std::to_string(found.pid) +
                         ") ended without closing its record; mending what it left");
  // The mend is what a signal now would interrupt: it runs in full.
  base::TakeStop();
  RunJournal journal(root, found);
  base::Env mend_env = env;
  mend_env.journal = &journal;
  std::vector<std::string> mended;

  stage::RestoreList to_undo;
  for (const JournalComponent& c : found.components) {
    if (changed(c)) to_undo[c.label] = c.paths;
  }
  if (!to_undo.empty()) {
    // Stops the apps and the Z-Wave pair around the put-back, as a rollback
    // does; the record holds them as stopped until they run again.
    const restore::Scope scope = found.narrowed ? restore::Scope::kNamed : restore::Scope::kWhole;
    if (base::Error e = restore::SetAllLocalSnapshot(stage::StageFolder::Snapshot(settings),
                                                     to_undo, scope, mend_env);
        !e.ok()) {
      logger::Error(kTag, e);
    }
    for (const JournalComponent& c : journal.record().components) {
      if (to_undo.contains(c.label) && c.state == kComponentOwn) {
        logger::Info(kTag, "put back " + c.label + " from the pre-restore snapshot");
        mended.push_back("put back " + c.label + " from the snapshot");
      }
    }
    if (!restore::restartLarkspan(mend_env).ok()) {
      logger::Error(kTag, "could not restart larkspan. App will not work.");
    }
  }
  StartLeftStopped(journal, mend_env, mended);
  if (found.kind == "backup" && found.packing) removePartialArchives(root, mended);

  std::vector<std::string> left;
  for (const JournalService& s : journal.record().stopped) left.push_back(s.name);
  for (const JournalComponent& c : journal.record().components) {
    if (changed(c)) left.push_back(c.label);
  }
  if (!left.empty()) {
    return base::Error::New("the interrupted " + found.kind + " of " + found.started +
                            " could not be mended: " + base::JoinText(left, ", ") +
                            " still to do; its record and the pre-restore snapshot are kept");
  }

  const std::string now = UtcText(env.clock->Now());
  RunRecord record{
      .kind = found.kind,
      .started = found.started,
      .ended = "",
      .exit_status = -1,
      .last_error = "",
      .archive = "",
      .archive_size = 0,
      .archive_stored = "",
      .cause = "<" + std::string(kTag) + "> the run was killed before its end",
      .interrupted = "killed",
      .mended = now + ": " + (mended.empty() ? std::string("nothing was left to mend")
                                             : base::JoinText(mended, ", ")),
  };
  // The record is the report the killed run could not write; the mend itself
  // is done, so a failure to write it is only logged.
  if (base::Error e = RecordRun(root, record); !e.ok()) logger::Error(kTag, e);
  if (base::Error e = journal.Close(); !e.ok()) return e;
  logger::Info(kTag, "closed the record of the interrupted " + found.kind + " of " +
                         found.started);
  return {};
}

Outcome startRecover(const config::Settings& settings, const std::vector<std::string>& /*args*/,
                     const base::Env& env) {
  if (base::Error e = MendInterruptedRun(settings, env); !e.ok()) {
    logger::Error(kTag, e);
    return Outcome::kFailed;
  }
  return Outcome::kSucceeded;
}
