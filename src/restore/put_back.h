// The components a restore, its rollback and the check walk, and the one
// put-back of a component from a folder: the archive's (the backup folder, the
// restore) or the pre-restore snapshot's (the snapshot folder, the rollbacks). The
// core database goes back to the core service, the controller memory to the
// Z-Wave controller, an app's files through the root side's put-back with
// their recorded owners and modes. Blocks on child processes and the core
// service; use from the run's single thread.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "stage/manifest.h"
#include "stage/stage_folder.h"

namespace config {
struct Settings;
}

namespace restore {

// What a restore-list label stands for: "quorith" and "nvm" are the hub's own
// components, every other label an app.
enum class ComponentKind { kCoreDatabase, kControllerMemory, kApp };

[[nodiscard]] ComponentKind KindOf(const std::string& label);

// One component of a restore list: its label, what it is, and the recorded
// paths the archive holds for it.
struct Component {
  std::string label;
  ComponentKind kind;
  std::vector<std::string> paths;
};

// The components of `list`, in the list's order.
[[nodiscard]] std::vector<Component> ComponentsOf(const stage::RestoreList& list);

// Puts `component` back from `from`, logging what fails: the backup folder
// holds the archive's copies and ownership record, the snapshot folder the
// hub's own as the pre-restore snapshot took them.
// From the archive, an app's first failing file ends its files. From the
// snapshot only what the run may have changed goes back: with a journal in
// `env`, a component it never entered is left alone; a file that matches the
// snapshot (MatchesSnapshot) is left alone, and so is one the snapshot holds
// no copy of unless the journal entered it as written; every other file is
// attempted, and a path the configuration does not name counts as put back,
// since the restore refused it too and so changed nothing. The owners and modes of `from`'s
// record go on after the files; their failure is only logged. Returns the
// failure that means the component is not (fully) back.
[[nodiscard]] base::Error PutBack(const stage::StageFolder& from, const Component& component,
                                  const base::Env& env);

// Whether the hub's `path` of `label` is as `snapshot` saved it: the digest
// its manifest records, and the owner, group and mode of its ownership record,
// on a regular file. False when the snapshot holds no record of it or the file
// cannot be read.
[[nodiscard]] bool MatchesSnapshot(const stage::StageFolder& snapshot, const std::string& label,
                                   const std::string& path);

// Whether `component` is as `snapshot` saved it already, so that a rollback or
// a mend has nothing of it to write and nothing to stop for it: a component
// the journal in `env` never entered, or an app each of whose files matches
// the snapshot (MatchesSnapshot) or has no copy there and was never entered
// as written.
[[nodiscard]] bool AlreadyWhole(const stage::StageFolder& snapshot, const Component& component,
                                const base::Env& env);

// Puts the saved copy `folder`/`label`_<last element of `path`> back to `path`
// by running "sudo -n <root side> put-back folder label path" without a shell.
// `label` must be a configured app, `path` one of its configured "files", and
// `manifest` must record a digest for them; anything else is refused before
// anything runs. Success means the root side ended with status 0 and its line
// "md5 <digest>" names the digest `manifest` records: the bytes now at `path`
// are the ones backed up. A missing or different digest is logged with both.
[[nodiscard]] base::Error runRestoreScript(const config::Settings& settings,
                                           const std::string& folder, const std::string& label,
                                           const std::string& path, const std::string& manifest,
                                           const base::Env& env);

}  // namespace restore
