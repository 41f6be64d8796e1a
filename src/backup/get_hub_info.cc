#include "backup/get_hub_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "stage/private_mode.h"

namespace backup {
namespace {

constexpr mode_t kInfoFileMode = stage::kPrivateFileMode;

// Creates `path` empty when it does not exist. Any other answer of the status
// query, an existing file included, leaves the path alone.
base::Error createEmptyIfMissing(const std::string& path, const char* tag) {
  base::Error err = base::CreateEmptyIfMissing(path, kInfoFileMode);
  if (!err.ok()) logger::Error(tag, err);
  return err;
}

// The value of the field that starts at `from`: the text after the first ": "
// at or after it, up to the next LF. None when the field is not in dpkg's shape
// (no ": " on its line, or no LF ending it), so such a record is skipped instead
// of read across field or record ends.
std::optional<std::string_view> fieldValue(std::string_view record, size_t from) {
  size_t colon = record.find(": ", from);
  if (colon == std::string_view::npos) return std::nullopt;
  size_t lf = record.find('\n', from);
  if (lf == std::string_view::npos || lf < colon) return std::nullopt;
  size_t start = colon + 2;
  return record.substr(start, lf - start);
}

}  // namespace

base::Error InitHubInfo(stage::StageFolder& stage) {
  if (base::Error err = createHubInfoFile(stage); !err.ok()) return err;
  return createAppInfoFile(stage);
}

base::Error createHubInfoFile(stage::StageFolder& stage) {
  return createEmptyIfMissing(stage.File("hub.info"), stage.tags().step);
}

base::Error createAppInfoFile(stage::StageFolder& stage) {
  return createEmptyIfMissing(stage.File("app.info"), stage.tags().step);
}

base::Error GetAllAppVersions(stage::StageFolder& stage, const base::Env& env) {
  const config::Settings& settings = stage.settings();
  const char* tag = stage.tags().step;
  const std::string app_info = stage.File("app.info");
  const std::string& status_path = env.paths.dpkg_status;

  base::Result<std::string> content = base::ReadWholeFile(status_path);
  if (!content && content.error().IsNotFound()) {
    logger::Error(tag, "dpkg status file doesn't exist!");
    // Reported as the missing file's status, the words the log has always had.
    return base::PosixError("stat " + status_path, ENOENT);
  }
  if (!content) {
    logger::Error(tag, "Could not read dpkg file for application version info");
    return content.error();
  }

  std::vector<std::string> names;
  for (const auto& [app, lists] : settings.Apps) names.push_back(app);
  names.push_back("quorith");
  names.push_back("zv-zw-flash");
  names.push_back("zelvano");
  for (const auto& [app, lists] : settings.Apps) logger::Info("apps", app);

  // No O_CREAT: InitHubInfo makes the file. O_TRUNC drops what an earlier,
  // interrupted run may have left, so no stale line survives.
  base::UniqueFd fd(::open(app_info.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, kInfoFileMode));
  if (!fd.valid()) {
    base::Error err = base::PosixError("open " + app_info, errno);
    logger::Error(tag, err);
    return err;
  }

  std::string_view rest = *content;
  for (;;) {
    size_t cut = rest.find("\n\n");
    std::string_view record = rest.substr(0, cut);
    if (record.find("Package:") != std::string_view::npos) {
      std::optional<std::string_view> package = fieldValue(record, 0);
      bool wanted = false;
      if (package) {
        for (const std::string& name : names) {
          if (name == *package) {
            wanted = true;
            break;
          }
        }
      }
      if (wanted) {
        const std::string name(*package);
        size_t at = record.find("Version:");
        std::optional<std::string_view> version;
        if (at != std::string_view::npos) version = fieldValue(record, at);
        if (!version) {
          logger::Error(tag, "Couldn't find app version infomation : " + name);
        } else {
          std::string line = name + "\t" + std::string(*version) + "\n";
          logger::Debug(tag, line);
          if (!base::WriteAll(fd.get(), line, "write " + app_info).ok()) {
            logger::Error(tag, "Couldn't save version of " + name);
          }
        }
      }
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return {};
}

}  // namespace backup
