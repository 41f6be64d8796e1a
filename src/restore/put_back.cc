#include "restore/put_back.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/strings.h"
#include "config/settings.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "restore/set_nvm.h"
#include "restore/set_permissions.h"
#include "restore/set_quorith_db.h"
#include "stage/ownership_record.h"

namespace restore {
namespace {

// The lines the hub's log readers know for each source; null for none, or
// for "the error itself".
struct SourceLines {
  const char* tag;
  const char* core_start;
  const char* memory_start;
  const char* memory_failed;
  const char* file_failed;
  const char* file_done;  // Followed by the app's label.
};

constexpr SourceLines kArchiveLines{"restore", "quorith restore", "NVM restore", nullptr, nullptr,
                                    nullptr};
constexpr SourceLines kSnapshotLines{"snapshot",
                                     "quorith restoring local snapshot",
                                     nullptr,
                                     "Local snapshot of NVM could not be restored",
                                     "Local snapshot could not be restored",
                                     "restored "};

// Owners and modes go on after the content; both records log under "restore".
constexpr char kPermissionTag[] = "restore";

const SourceLines& linesOf(const stage::StageFolder& from) {
  return from.IsSnapshot() ? kSnapshotLines : kArchiveLines;
}

// From the archive: each file in turn, the first failure ends the files. A
// file the pre-restore snapshot holds no copy of is entered in the journal
// first, as nothing else could tell later whether the run wrote it.
base::Error putBackAppFromArchive(const stage::StageFolder& from, const Component& component,
                                  const base::Env& env) {
  const config::Settings& settings = from.settings();
  const std::string manifest = from.ManifestPath();
  const std::string saved = stage::StageFolder::Snapshot(settings).ManifestPath();
  base::Error failed;
  for (const std::string& path : component.paths) {
    if (env.journal != nullptr && !stage::RecordedDigest(saved, component.label, path)) {
      if (base::Error e = env.journal->UnsavedFileWriting(component.label, path); !e.ok()) {
        logger::Error("restore", e);
        failed = e;
        break;
      }
    }
    base::Error e = runRestoreScript(settings, from.path(), component.label, path, manifest, env);
    if (!e.ok()) {
      failed = e;
      break;
    }
  }
  // Its owners and modes fit the content it wrote; a component that failed
  // goes back to the snapshot, which then finds untouched files as they were.
  if (!failed.ok()) return failed;
  if (base::Error e = setPermissions(from, component.label, env); !e.ok()) {
    logger::Error(kPermissionTag, e);
  }
  return failed;
}

// From the snapshot: only what the run may have written. A file that is the
// snapshot's already (content, owner, group and mode) is left alone, and so is
// one the snapshot holds no copy of that the run never entered as written; the
// others are each attempted. The old content goes back with the owner and mode
// it had.
base::Error putBackAppFromSnapshot(const stage::StageFolder& from, const Component& component,
                                   const base::Env& env) {
  const config::Settings& settings = from.settings();
  const SourceLines& lines = linesOf(from);
  const std::string manifest = from.ManifestPath();
  base::Error failed;
  std::vector<std::string> written;
  for (const std::string& path : component.paths) {
    const bool saved = stage::RecordedDigest(manifest, component.label, path).has_value();
    if (saved && MatchesSnapshot(from, component.label, path)) {
      logger::Debug(lines.tag, path + " of " + component.label +
                                   " is the pre-restore snapshot's already: left alone");
      continue;
    }
    if (!saved && env.journal != nullptr &&
        !env.journal->MayHaveWrittenUnsaved(component.label, path)) {
      logger::Debug(lines.tag, path + " of " + component.label +
                                   " has no copy in the pre-restore snapshot and the run never "
                                   "wrote it: left alone");
      continue;
    }
    base::Error e = runRestoreScript(settings, from.path(), component.label, path, manifest, env);
    if (e.ok()) {
      written.push_back(path);
      if (env.journal != nullptr) env.journal->FilePutBack(component.label, path);
      logger::Debug(lines.tag, lines.file_done + component.label);
      continue;
    }
    logger::Error(lines.tag, lines.file_failed);
    if (failed.ok() && config::IsConfiguredFile(settings, component.label, path)) failed = e;
  }
  if (written.empty()) return failed;
  if (base::Error e = setSnapshotPermissions(from, component.label, written, env); !e.ok()) {
    logger::Error(kPermissionTag, e);
  }
  return failed;
}

base::Error putBackApp(const stage::StageFolder& from, const Component& component,
                       const base::Env& env) {
  return from.IsSnapshot() ? putBackAppFromSnapshot(from, component, env)
                           : putBackAppFromArchive(from, component, env);
}

base::Error putBackFrom(const stage::StageFolder& from, const Component& component,
                        const base::Env& env);

// The digest in the root side's answer to a put-back: its line "md5 " and 32
// lowercase hex digits; none when no line has that form.
std::optional<std::string> writtenDigest(const std::string& output) {
  constexpr std::string_view kLead = "md5 ";
  std::optional<std::string> digest;
  for (const std::string& line : base::SplitText(output, '\n')) {
    if (!line.starts_with(kLead) || line.size() != kLead.size() + 32) continue;
    const std::string hex = line.substr(kLead.size());
    if (std::all_of(hex.begin(), hex.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      digest = hex;
    }
  }
  return digest;
}

}  // namespace

ComponentKind KindOf(const std::string& label) {
  if (label == "quorith") return ComponentKind::kCoreDatabase;
  if (label == "nvm") return ComponentKind::kControllerMemory;
  return ComponentKind::kApp;
}

std::vector<Component> ComponentsOf(const stage::RestoreList& list) {
  std::vector<Component> table;
  for (const auto& [label, paths] : list) table.push_back({label, KindOf(label), paths});
  return table;
}

bool MatchesSnapshot(const stage::StageFolder& snapshot, const std::string& label,
                     const std::string& path) {
  base::Result<std::string> want = stage::RecordedDigest(snapshot.ManifestPath(), label, path);
  if (!want) return false;
  base::Result<std::string> record = base::ReadWholeFile(snapshot.OwnershipRecordPath());
  if (!record) return false;
  base::Result<stage::FileInfoRecord> info = stage::DecodeFileInfo(*record);
  if (!info) return false;
  auto app = info->find(label);
  if (app == info->end()) return false;
  auto listed = app->second.find(path);
  if (listed == app->second.end() || listed->second.size() != 3) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const stage::FileOwnership now = stage::OwnershipOf(st);
  if (now.mode != listed->second[0] || now.owner != listed->second[1] ||
      now.group != listed->second[2]) {
    return false;
  }
  base::Result<std::string> digest = stage::checksum(path);
  return digest && *digest == *want;
}

bool AlreadyWhole(const stage::StageFolder& snapshot, const Component& component,
                  const base::Env& env) {
  if (env.journal != nullptr && !env.journal->MayHaveChanged(component.label)) return true;
  if (component.kind != ComponentKind::kApp) return false;
  const std::string manifest = snapshot.ManifestPath();
  return std::all_of(component.paths.begin(), component.paths.end(), [&](const std::string& path) {
    if (stage::RecordedDigest(manifest, component.label, path)) {
      return MatchesSnapshot(snapshot, component.label, path);
    }
    return env.journal != nullptr && !env.journal->MayHaveWrittenUnsaved(component.label, path);
  });
}

base::Error PutBack(const stage::StageFolder& from, const Component& component,
                    const base::Env& env) {
  // A rollback leaves a component alone that the run never began to change.
  if (from.IsSnapshot() && env.journal != nullptr && !env.journal->MayHaveChanged(component.label)) {
    logger::Debug(linesOf(from).tag, component.label +
                                         " was not changed by the run: nothing to put back");
    return {};
  }
  // The component is recorded as changing before its first byte is written, and
  // as whole again only once all of it is back.
  if (!from.IsSnapshot() && env.journal != nullptr) {
    if (base::Error e = env.journal->ComponentChanging(component.label, component.paths); !e.ok()) {
      logger::Error("restore", e);
      return e;
    }
  }
  base::Error e = putBackFrom(from, component, env);
  if (e.ok() && env.journal != nullptr) {
    env.journal->ComponentPutBack(component.label, !from.IsSnapshot());
  }
  return e;
}

namespace {

base::Error putBackFrom(const stage::StageFolder& from, const Component& component,
                        const base::Env& env) {
  const SourceLines& lines = linesOf(from);
  switch (component.kind) {
    case ComponentKind::kCoreDatabase: {
      logger::Debug(lines.tag, lines.core_start);
      base::Error e = SetQuorithDb(from, env);
      if (!e.ok()) logger::Error(lines.tag, e);
      return e;
    }
    case ComponentKind::kControllerMemory: {
      if (lines.memory_start != nullptr) logger::Debug(lines.tag, lines.memory_start);
      base::Error e = SetNVMBackup(from, env);
      if (e.ok()) return e;
      if (lines.memory_failed != nullptr) {
        logger::Error(lines.tag, lines.memory_failed);
      } else {
        logger::Error(lines.tag, e);
      }
      return e;
    }
    case ComponentKind::kApp:
      break;
  }
  return putBackApp(from, component, env);
}

}  // namespace

base::Error runRestoreScript(const config::Settings& settings, const std::string& folder,
                             const std::string& label, const std::string& path,
                             const std::string& manifest, const base::Env& env) {
  // Label and path come from the archive. Only a configured app's configured
  // file may be written, and only from a saved copy inside `folder`.
  if (!settings.Apps.contains(label)) {
    base::Error refused =
        base::Error::New("restore refused: " + label + " is not a configured app");
    logger::Error("restore", refused);
    return refused;
  }
  if (!config::IsConfiguredFile(settings, label, path)) {
    base::Error refused =
        base::Error::New("restore refused: " + path + " is not a configured file of " + label);
    logger::Error("restore", refused);
    return refused;
  }
  // Bytes that cannot be held against a recorded digest are not written.
  base::Result<std::string> want = stage::RecordedDigest(manifest, label, path);
  if (!want) {
    base::Error refused = base::Error::New("restore refused: " + want.error().message());
    logger::Error("restore", refused);
    return refused;
  }
  // The root side gets the app and the file apart, so an app name with "_" is
  // no problem; it checks both against the configuration once more.
  base::CommandResult r = hub::ExecuteCommand(
      "sudo", {"-n", env.paths.root_side, "put-back", folder, label, path}, env);
  if (!r.error.ok()) return r.error;
  const std::optional<std::string> wrote = writtenDigest(r.output);
  if (wrote == *want) return {};
  base::Error unproven = base::Error::New(
      "put-back of " + path + " (" + label + ") not verified: the root side " +
      (wrote ? "wrote md5 " + *wrote : std::string("reported no md5 of what it wrote")) + ", " +
      manifest + " records " + *want);
  logger::Error("restore", unproven);
  return unproven;
}

}  // namespace restore
