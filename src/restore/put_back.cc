#include "restore/put_back.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "config/settings.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "restore/set_nvm.h"
#include "restore/set_permissions.h"
#include "restore/set_quorith_db.h"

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

base::Error putBackApp(const stage::StageFolder& from, const Component& component,
                       const base::Env& env) {
  const config::Settings& settings = from.settings();
  const SourceLines& lines = linesOf(from);
  // The archive's manifest was verified against its folder before the restore
  // began; the snapshot's is where the snapshot wrote its lines.
  const std::string manifest = from.ManifestPath();
  base::Error failed;
  for (const std::string& path : component.paths) {
    base::Error e = runRestoreScript(settings, from.path(), component.label, path, manifest, env);
    if (e.ok()) {
      if (lines.file_done != nullptr) {
        logger::Debug(lines.tag, lines.file_done + component.label);
      }
      continue;
    }
    if (lines.file_failed != nullptr) logger::Error(lines.tag, lines.file_failed);
    if (!from.IsSnapshot()) {
      failed = e;
      break;
    }
    if (failed.ok() && config::IsConfiguredFile(settings, component.label, path)) failed = e;
  }
  // From the archive, its owners and modes fit the content it wrote; from the
  // snapshot, the old content goes back with the owner and mode it had.
  base::Error permissions =
      !from.IsSnapshot() ? setPermissions(from, component.label, env)
                         : setSnapshotPermissions(from, component.label, component.paths, env);
  if (!permissions.ok()) logger::Error(kPermissionTag, permissions);
  return failed;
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

base::Error PutBack(const stage::StageFolder& from, const Component& component,
                    const base::Env& env) {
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
