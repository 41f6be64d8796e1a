#include "backup/get_quorith_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/base64.h"
#include "base/file_io.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "quorith/exchange.h"
#include "util/checksum.h"
#include "util/private_mode.h"

namespace backup {
namespace {

constexpr std::string_view kTag = "quorith";

util::Error logged(const util::Error& e) {
  logger::Error(kTag, e);
  return e;
}

// The core service's own words for a refused get. A plain JSON string is shown
// without its quotes; anything else as the JSON it came as.
util::Error refusedGet(const quorith::AnyJson& errors) {
  std::string text = errors.json();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.find('\\') == std::string::npos) {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) text = "no error text";
  return util::Error::New("quorith refused to hand out its database: " + text);
}

}  // namespace

util::Error GetQuorithDb(const config::Settings& settings, bool snapshot, const util::Env& env) {
  return GetQuorithDbWithin(settings, snapshot, kGetAnswerLimit, env);
}

util::Error GetQuorithDbWithin(const config::Settings& settings, bool snapshot,
                               std::chrono::nanoseconds answer_limit, const util::Env& env) {
  util::Result<std::optional<quorith::QuorithMsg>> answer =
      quorith::Exchange(settings, *env.clock, "get", "", answer_limit, env.paths.core_connect_limit);
  if (!answer) return answer.error();
  if (!*answer) return util::Error::New("Timeout 5 sec");
  // A refused get carries no database; writing an empty one would make an
  // archive that silently restores nothing of the core service.
  if (!(*answer)->Msg.Data.Success) return refusedGet((*answer)->Msg.Data.Error);
  const std::string& folder = snapshot ? settings.SnapshotFile : settings.TmpBackupPath;
  return decode64Write(settings, (*answer)->Msg.Data.Param.Quorith.DB, folder, snapshot);
}

util::Error decode64Write(const config::Settings& settings, std::string_view db_base64,
                          const std::string& folder, bool snapshot) {
  util::Result<std::string> bytes = util::DecodeBase64(db_base64);
  if (!bytes) return bytes.error();
  // A failure here shows in the open below, which names the file.
  ::mkdir(folder.c_str(), util::kPrivateFolderMode);
  const std::string path = folder + std::string(kQuorithDbFile);
  util::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode));
  if (!fd.valid()) return logged(util::PosixError(path, errno));
  if (util::Error e = util::WriteAll(fd.get(), *bytes, path); !e.ok()) return logged(e);
  logger::Debug(kTag, "  --> Written Sqlite DB bytes " + std::to_string(bytes->size()));
  if (util::Error e = util::WriteChecksumStr(settings, "quorith", "/storage.sqlite", path, snapshot);
      !e.ok()) {
    return logged(e);
  }
  return {};
}

}  // namespace backup
