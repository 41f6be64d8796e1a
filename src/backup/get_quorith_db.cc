#include "backup/get_quorith_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/base64.h"
#include "base/file_io.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "quorith/exchange.h"
#include "stage/private_mode.h"

namespace backup {
namespace {

constexpr std::string_view kTag = "quorith";

base::Error logged(const base::Error& e) {
  logger::Error(kTag, e);
  return e;
}

// The core service's own words for a refused get. A plain JSON string is shown
// without its quotes; anything else as the JSON it came as.
base::Error refusedGet(const quorith::AnyJson& errors) {
  std::string text = errors.json();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.find('\\') == std::string::npos) {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) text = "no error text";
  return base::Error::New("quorith refused to hand out its database: " + text);
}

}  // namespace

base::Error GetQuorithDb(stage::StageFolder& stage, const base::Env& env) {
  return GetQuorithDbWithin(stage, kGetAnswerLimit, env);
}

base::Error GetQuorithDbWithin(stage::StageFolder& stage, std::chrono::nanoseconds answer_limit,
                               const base::Env& env) {
  base::Result<std::optional<quorith::QuorithMsg>> answer =
      quorith::Exchange(stage.settings(), *env.clock, *env.random, "get", "", answer_limit,
                        env.paths.core_connect_limit);
  if (!answer) return answer.error();
  if (!*answer) return base::Error::New("Timeout 5 sec");
  // A refused get carries no database; writing an empty one would make an
  // archive that silently restores nothing of the core service.
  if (!(*answer)->Msg.Data.Success) return refusedGet((*answer)->Msg.Data.Error);
  return decode64Write(stage, (*answer)->Msg.Data.Param.Quorith.DB);
}

base::Error decode64Write(stage::StageFolder& stage, std::string_view db_base64) {
  const std::string& folder = stage.path();
  base::Result<std::string> bytes = base::DecodeBase64(db_base64);
  if (!bytes) return bytes.error();
  // A failure here shows in the open below, which names the file.
  ::mkdir(folder.c_str(), stage::kPrivateFolderMode);
  const std::string path = folder + std::string(kQuorithDbFile);
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, stage::kPrivateFileMode));
  if (!fd.valid()) return logged(base::PosixError(path, errno));
  if (base::Error e = base::WriteAll(fd.get(), *bytes, path); !e.ok()) return logged(e);
  logger::Debug(kTag, "  --> Written Sqlite DB bytes " + std::to_string(bytes->size()));
  if (base::Error e = stage.AppendChecksumOf("quorith", "/storage.sqlite", path); !e.ok()) {
    return logged(e);
  }
  return {};
}

}  // namespace backup
