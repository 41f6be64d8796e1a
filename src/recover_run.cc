#include "recover_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>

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

// The record is input: every name in it must be one the configuration gives
// before it reaches a command. A service is a configured app's with its
// configured init, or one of the Z-Wave pair; a component is the core
// database, the controller memory or a configured app, whose paths and
// unsaved files are among its configured files.
base::Error checkRecord(const JournalRecord& record, const config::Settings& settings,
                        const std::string& path) {
  auto refuse = [&path](const std::string& what) {
    return base::Error::New("run journal " + path + " names " + what +
                            ", which the configuration does not: not mended");
  };
  for (const JournalService& s : record.stopped) {
    if (restore::IsZWavePair(s.name)) {
      if (s.init != "daemontools") return refuse("the service " + s.name + " with init " + s.init);
      continue;
    }
    auto app = settings.Apps.find(s.name);
    if (app == settings.Apps.end()) return refuse("the service " + s.name);
    auto init = app->second.find("service");
    if (init == app->second.end() ||
        std::find(init->second.begin(), init->second.end(), s.init) == init->second.end()) {
      return refuse("the service " + s.name + " with init " + s.init);
    }
  }
  for (const JournalComponent& c : record.components) {
    if (c.label == "quorith" || c.label == "nvm") continue;
    if (!settings.Apps.contains(c.label)) return refuse("the component " + c.label);
    for (const std::vector<std::string>* list : {&c.paths, &c.unsaved}) {
      for (const std::string& file : *list) {
        if (!config::IsConfiguredFile(settings, c.label, file)) {
          return refuse("the file " + file + " of " + c.label);
        }
      }
    }
  }
  return {};
}

// What closes a record that cannot be mended.
std::string acceptHint() {
  return std::string("; once the hub is checked, ") + kAcceptCommand +
         " closes the record as it is";
}

// "20270105T011200Z" of `utc` ("2027-01-05T01:12:00Z").
std::string compactTime(const std::string& utc) {
  std::string compact;
  for (char c : utc) {
    if (c != '-' && c != ':') compact.push_back(c);
  }
  return compact;
}

// The record a killed run could not write, made by what closed it: `mended`
// says what was done about it, with the time.
RunRecord killedRunRecord(const std::string& kind, const std::string& started,
                          std::string mended) {
  return RunRecord{
      .kind = kind,
      .started = started,
      .ended = "",
      .exit_status = -1,
      .last_error = "",
      .archive = "",
      .archive_size = 0,
      .archive_stored = "",
      .cause = "<" + std::string(kTag) + "> the run was killed before its end",
      .interrupted = "killed",
      .mended = std::move(mended),
  };
}

}  // namespace

base::Error MendInterruptedRun(const config::Settings& settings, const base::Env& env) {
  const std::string& root = settings.ChecksumFile;
  base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root);
  if (!open) return open.error();
  if (!*open) return {};
  const JournalRecord found = **open;
  if (base::Error e = checkRecord(found, settings, RunJournalPath(root)); !e.ok()) {
    return base::Error::New(e.message() + acceptHint());
  }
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
  // The first error line of the mend is the cause its refusal names.
  logger::MarkFirstError();
  const stage::StageFolder snapshot = stage::StageFolder::Snapshot(settings);
  auto found_whole = [&mended](const std::string& label) {
    logger::Info(kTag, label + " is the pre-restore snapshot's already: nothing to put back");
    mended.push_back(label + " found whole");
  };
  // An app whose files are all the snapshot's already is whole: nothing of
  // it is written, and nothing is stopped for it.
  for (auto it = to_undo.begin(); it != to_undo.end();) {
    const restore::Component component{it->first, restore::KindOf(it->first), it->second};
    if (component.kind != restore::ComponentKind::kApp ||
        !restore::AlreadyWhole(snapshot, component, mend_env)) {
      ++it;
      continue;
    }
    journal.ComponentPutBack(it->first, /*from_archive=*/false);
    found_whole(it->first);
    it = to_undo.erase(it);
  }
  if (!to_undo.empty()) {
    // Stops the apps and the Z-Wave pair around the put-back, as a rollback
    // does; the record holds them as stopped until they run again.
    const restore::Scope scope = found.narrowed ? restore::Scope::kNamed : restore::Scope::kWhole;
    if (base::Error e = restore::SetAllLocalSnapshot(snapshot, to_undo, scope, mend_env); !e.ok()) {
      logger::Error(kTag, e);
    }
    for (const JournalComponent& c : journal.record().components) {
      if (!to_undo.contains(c.label) || c.state != kComponentOwn) continue;
      // Only what the root side confirmed by its digest is said to be back.
      const bool app = restore::KindOf(c.label) == restore::ComponentKind::kApp;
      if (app && journal.PutBackFiles(c.label).empty()) {
        found_whole(c.label);
        continue;
      }
      logger::Info(kTag, "put back " + c.label + " from the pre-restore snapshot");
      mended.push_back("put back " + c.label + " from the snapshot");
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
    const std::string cause = logger::FirstErrorLine();
    return base::Error::New("the interrupted " + found.kind + " of " + found.started +
                            " could not be mended: " + base::JoinText(left, ", ") +
                            " still to do" + (cause.empty() ? "" : " (" + cause + ")") +
                            "; its record and the pre-restore snapshot are kept" + acceptHint());
  }

  const std::string now = UtcText(env.clock->Now());
  const RunRecord record = killedRunRecord(
      found.kind, found.started,
      now + ": " + (mended.empty() ? std::string("nothing was left to mend")
                                   : base::JoinText(mended, ", ")));
  // The record is the report the killed run could not write; the mend itself
  // is done, so a failure to write it is only logged.
  if (base::Error e = RecordRun(root, record); !e.ok()) logger::Error(kTag, e);
  if (base::Error e = journal.Close(); !e.ok()) return e;
  logger::Info(kTag, "closed the record of the interrupted " + found.kind + " of " +
                         found.started);
  return {};
}

base::Error AcceptInterruptedRun(const config::Settings& settings, const base::Env& env) {
  const std::string& root = settings.ChecksumFile;
  const std::string path = RunJournalPath(root);
  // A record that cannot be read is closed all the same: that is what it is
  // accepted as.
  base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root);
  if (open && !*open) {
    logger::Info(kTag, "no interrupted run is open: nothing to accept");
    return {};
  }
  std::optional<JournalRecord> found;
  std::string what = "the run journal " + path;
  std::string left;
  if (open && *open) {
    found = **open;
    what = "the interrupted " + found->kind + " of " + found->started;
    std::vector<std::string> names;
    for (const JournalService& s : found->stopped) names.push_back(s.name);
    for (const JournalComponent& c : found->components) {
      if (changed(c)) names.push_back(c.label);
    }
    if (!names.empty()) left = base::JoinText(names, ", ") + " left as they are";
  } else if (!open) {
    left = open.error().message();
  }
  // Until the next good backup the snapshot is what the operator may still
  // want: it goes where no run empties a folder.
  const std::string now = UtcText(env.clock->Now());
  std::string kept;
  std::error_code ec;
  if (std::filesystem::exists(settings.SnapshotFile, ec) &&
      !std::filesystem::is_empty(settings.SnapshotFile, ec)) {
    kept = settings.SnapshotFile + kAcceptedSnapshotMark + compactTime(now);
    // Two acceptances within a second keep both snapshots.
    for (int n = 2; std::filesystem::exists(kept, ec); ++n) {
      kept = settings.SnapshotFile + kAcceptedSnapshotMark + compactTime(now) + "-" +
             std::to_string(n);
    }
    if (::rename(settings.SnapshotFile.c_str(), kept.c_str()) != 0) {
      return base::PosixError("rename " + settings.SnapshotFile + " to " + kept, errno);
    }
    if (::mkdir(settings.SnapshotFile.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::PosixError("mkdir " + settings.SnapshotFile, errno);
    }
    if (base::Error e = SyncFolderOf(settings.SnapshotFile); !e.ok()) return e;
  }
  std::string accepted = "accepted as it is";
  if (!left.empty()) accepted += " (" + left + ")";
  if (!kept.empty()) accepted += "; the pre-restore snapshot is kept in " + kept;
  const RunRecord record = killedRunRecord(found ? found->kind : "restore",
                                           found ? found->started : "", now + ": " + accepted);
  if (base::Error e = RecordRun(root, record); !e.ok()) logger::Error(kTag, e);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::PosixError("remove " + path, errno);
  }
  if (base::Error e = SyncFolderOf(path); !e.ok()) return e;
  logger::Info(kTag, "closed the record of " + what + ": " + accepted);
  return {};
}

void RemoveAcceptedSnapshots(const config::Settings& settings) {
  const std::filesystem::path snapshot(settings.SnapshotFile);
  const std::string prefix = snapshot.filename().string() + kAcceptedSnapshotMark;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(snapshot.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    if (std::filesystem::remove_all(entry.path(), ec) != static_cast<std::uintmax_t>(-1) && !ec) {
      logger::Info(kTag, "removed " + entry.path().string() +
                             ", the snapshot of an accepted run, after this good backup");
    }
  }
}

Outcome startRecover(const config::Settings& settings, const std::vector<std::string>& args,
                     const base::Env& env) {
  if (args.size() == 2 && args[1] == kAcceptWord) {
    if (base::Error e = AcceptInterruptedRun(settings, env); !e.ok()) {
      logger::Error(kTag, e);
      return Outcome::kFailed;
    }
    return Outcome::kSucceeded;
  }
  if (base::Error e = MendInterruptedRun(settings, env); !e.ok()) {
    logger::Error(kTag, e);
    return Outcome::kFailed;
  }
  return Outcome::kSucceeded;
}
