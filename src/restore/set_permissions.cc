#include "restore/set_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "stage/ownership_record.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

// A user or group name that chown cannot read as an option or as more than one
// name.
bool validName(std::string_view name) {
  return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), isNameChar);
}

bool validMode(std::string_view mode) {
  return !mode.empty() && mode.size() <= 4 &&
         std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
}

// A backup records only the nine permission bits, so set-user-id, set-group-id
// or sticky bits can only come from a crafted archive: put back by root, they
// would make a program that runs as its owner.
bool hasSpecialBits(std::string_view mode) { return mode.size() == 4 && mode.front() != '0'; }

namespace {

bool isConfigured(const config::Settings& settings, const std::string& app,
                  const std::string& path) {
  auto entry = settings.Apps.find(app);
  if (entry == settings.Apps.end()) return false;
  auto files = entry->second.find("files");
  if (files == entry->second.end()) return false;
  return std::find(files->second.begin(), files->second.end(), path) != files->second.end();
}
// Runs "sudo -n <root side> <args>" without a shell; logs the command first.
base::Error runRootSide(const std::vector<std::string>& args, const base::Env& env) {
  std::vector<std::string> line = {"-n", env.paths.root_side};
  line.insert(line.end(), args.begin(), args.end());
  std::string shown = "sudo";
  for (const std::string& a : line) shown += " " + a;
  logger::Debug(kTag, shown);
  return hub::ExecuteCommand("sudo", line, env).error;
}

// Reads and decodes an ownership record; every failure is logged and returned.
base::Result<stage::FileInfoRecord> readRecord(const std::string& record_path) {
  base::Result<std::string> text = base::ReadWholeFile(record_path);
  if (!text && text.error().IsNotFound()) {
    logger::Error(kTag, "app file info doesn't exist!");
    // Reported as the missing file's status, the words the log has always had.
    return std::unexpected(base::PosixError("stat " + record_path, ENOENT));
  }
  if (!text) {
    logger::Error(kTag, "couldn't read app file info");
    return std::unexpected(text.error());
  }
  base::Result<stage::FileInfoRecord> record = stage::DecodeFileInfo(*text);
  if (!record) logger::Error(kTag, record.error());
  return record;
}

// Puts one recorded entry back on `path` through the root side's set-owner,
// which sets owner and group, and mode, as two steps on the open file. Each
// half goes when the entry and its own values are valid, the other given as
// "-" when it is not, so a refused owner never keeps a valid mode off. The
// outcome (a rejected value counting as a failure) is returned; each failure
// is logged.
base::Error applyEntry(const config::Settings& settings, const std::string& app,
                       const std::string& path, const std::vector<std::string>& values,
                       const base::Env& env) {
  const bool entry_ok = values.size() >= 3 && isConfigured(settings, app, path);
  const bool owner_ok = entry_ok && validName(values[1]) && validName(values[2]);
  const bool special = entry_ok && validMode(values[0]) && hasSpecialBits(values[0]);
  const bool mode_ok = entry_ok && validMode(values[0]) && !special;
  if (!owner_ok) logger::Error(kTag, "could not set owner and group for " + path);
  if (special) {
    logger::Error(kTag, "refused mode " + values[0] + " for " + path +
                            ": set-user-id, set-group-id and sticky bits are never restored");
  }
  if (!mode_ok) logger::Error(kTag, "could not set permission for " + path);
  base::Error result;
  if (owner_ok || mode_ok) {
    result = runRootSide({"set-owner", app, path, owner_ok ? values[1] : "-",
                          owner_ok ? values[2] : "-", mode_ok ? values[0] : "-"},
                         env);
    if (!result.ok()) {
      if (owner_ok) logger::Error(kTag, "could not set owner and group for " + path);
      if (mode_ok) logger::Error(kTag, "could not set permission for " + path);
      logger::Error(kTag, result);
    }
  }
  if (!owner_ok || !mode_ok) {
    return base::Error::New(mode_ok ? "could not set owner and group for " + path
                                    : "could not set permission for " + path);
  }
  return result;
}

}  // namespace

base::Error setPermissions(const stage::StageFolder& archive, const std::string& app,
                           const base::Env& env) {
  const config::Settings& settings = archive.settings();
  base::Result<stage::FileInfoRecord> record = readRecord(archive.OwnershipRecordPath());
  if (!record) return record.error();

  base::Error result;
  auto member = record->find(app);
  if (member != record->end()) {
    for (const auto& [path, values] : member->second) {
      result = applyEntry(settings, app, path, values, env);
    }
  }
  if (result.ok()) logger::Debug(kTag, "set permissions, user and group for " + app);
  return result;
}

base::Error setSnapshotPermissions(const stage::StageFolder& snapshot, const std::string& app,
                                   const std::vector<std::string>& paths, const base::Env& env) {
  const config::Settings& settings = snapshot.settings();
  base::Result<stage::FileInfoRecord> record = readRecord(snapshot.OwnershipRecordPath());
  if (!record) return record.error();

  base::Error result;
  const auto member = record->find(app);
  for (const std::string& path : paths) {
    const std::vector<std::string>* values = nullptr;
    if (member != record->end()) {
      auto found = member->second.find(path);
      if (found != member->second.end()) values = &found->second;
    }
    if (values == nullptr) {
      // The hub had no such file (or it could not be listed) when the snapshot
      // was taken: there are no owners and modes of its own to go back to.
      logger::Error(kTag, "no snapshot owner and mode for " + path + ", left as they are");
      continue;
    }
    result = applyEntry(settings, app, path, *values, env);
  }
  if (result.ok()) logger::Debug(kTag, "set permissions, user and group for " + app);
  return result;
}

}  // namespace restore
