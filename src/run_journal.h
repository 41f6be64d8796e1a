// The run journal: a small record in the storage root, "stowline-journal.json",
// that a backup or a restore writes before its first change to the hub and
// updates before each further one (a service stopped, a component put back),
// so that a run killed at any instant can be mended by the next one
// (stowline --recover, or the next run that takes the run lock). A clean end
// closes it (the file goes). Each update is a private temporary file, synced
// and renamed over the old one, and the folder is synced after, so the record
// on the disk is never behind the hub. One owner thread: the run's.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/change_journal.h"
#include "base/error.h"

inline constexpr char kRunJournalFile[] = "stowline-journal.json";

// A component's state, by its restore-list label ("quorith", "nvm", an app).
inline constexpr char kComponentChanging[] = "changing";  // Being put back: maybe mixed.
inline constexpr char kComponentArchive[] = "archive";    // Put back whole from the archive.
inline constexpr char kComponentOwn[] = "own";            // The hub's own again (a rollback).

struct JournalService {
  std::string name;
  std::string init;  // As the configuration gives it ("systemd", "daemontools").
};

struct JournalComponent {
  std::string label;
  std::vector<std::string> paths;  // The restore list's paths for it.
  std::string state;
  // The paths written from the archive although the snapshot holds no copy of
  // them, each entered before its put-back: the other files of a component
  // tell by their content, owner and mode whether they are still the hub's own.
  std::vector<std::string> unsaved;
};

struct JournalRecord {
  std::string kind;     // "backup" or "restore"
  std::string started;  // UTC, as the state file writes it.
  long pid = 0;         // The run's process, for a reader that asks whether it still runs.
  // Services the run stopped and has not started again, in the order stopped.
  std::vector<JournalService> stopped;
  std::vector<JournalComponent> components;
  // A backup is writing its archive (a killed one leaves a partial file).
  bool packing = false;
  // A restore narrowed with --only: what mends it stops only the services of
  // the components it holds (the Z-Wave pair only for "nvm").
  bool narrowed = false;
};

// The largest record read: a run's record of a hub's configured files stays far below.
inline constexpr size_t kRunJournalLimit = 1024 * 1024;

// The record's path in `root`.
[[nodiscard]] std::string RunJournalPath(const std::string& root);

// The open record in `root`; empty when none is open. The record is input like
// any other: it is opened without following a link and without waiting on a
// pipe, and must be a regular file of this process's user with one link and
// at most kRunJournalLimit bytes. A file that fails that, or cannot be read or
// parsed, is an error naming it.
[[nodiscard]] base::Result<std::optional<JournalRecord>> ReadRunJournal(const std::string& root);

// Writes `record` as the open record of `root`.
[[nodiscard]] base::Error WriteRunJournal(const std::string& root, const JournalRecord& record);

// Closes the record: the file is removed and the folder synced. No record is fine.
[[nodiscard]] base::Error CloseRunJournal(const std::string& root);

// The journal of one run, as the run's Env hands it out: each change is
// written through before the call returns.
class RunJournal final : public base::ChangeJournal {
 public:
  RunJournal(std::string root, JournalRecord record);

  // Writes the record as it stands (the run's first write).
  [[nodiscard]] base::Error Open();
  [[nodiscard]] base::Error Close();

  const JournalRecord& record() const { return record_; }

  base::Error ServiceStopping(const std::string& name, const std::string& init) override;
  void ServiceStarted(const std::string& name) override;
  base::Error ComponentChanging(const std::string& label,
                                const std::vector<std::string>& paths) override;
  void ComponentPutBack(const std::string& label, bool from_archive) override;
  base::Error UnsavedFileWriting(const std::string& label, const std::string& path) override;
  bool MayHaveChanged(const std::string& label) const override;
  bool MayHaveWrittenUnsaved(const std::string& label, const std::string& path) const override;
  void FilePutBack(const std::string& label, const std::string& path) override;
  base::Error ArchivePacking(bool packing) override;

  // The files of `label` whose put-back from the snapshot the root side
  // confirmed while this journal was the run's.
  [[nodiscard]] std::vector<std::string> PutBackFiles(const std::string& label) const;
  bool SettleComponents() override;

 private:
  // Writes the record; a later failure than the first write is logged, as the
  // change it follows has been made already.
  void writeAfterChange();

  std::string root_;
  JournalRecord record_;
  std::vector<std::pair<std::string, std::string>> put_back_;
};
