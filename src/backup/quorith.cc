#include "backup/quorith.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <random>

#include "backup/vclient.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "util/private_mode.h"
#include "util/base64.h"
#include "util/checksum.h"

namespace backup {
namespace {

constexpr std::string_view kTag = "quorith";

util::Error logged(const util::Error& e) {
  logger::Error(kTag, e);
  return e;
}

// The core service's own words for a refused get. A plain JSON string is shown
// without its quotes; anything else as the JSON it came as.
util::Error refusedGet(const AnyJson& errors) {
  std::string text = errors.json();
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.find('\\') == std::string::npos) {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) text = "no error text";
  return util::Error::New("quorith refused to hand out its database: " + text);
}

}  // namespace

std::string QuorithHost(const config::Settings& settings) {
  // The port is a JSON number in the settings; anything that is not a plausible
  // whole number of that size would make the cast undefined.
  long long port = 0;
  if (std::isfinite(settings.WsPort) && std::fabs(settings.WsPort) < 1e15) {
    port = static_cast<long long>(settings.WsPort);
  }
  return settings.Websocket + ":" + std::to_string(port);
}

int32_t NewRequestId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, 99999)(rng);
}

QuorithMsg QuorithRequest(std::string cmd, int32_t id, std::string db_base64) {
  QuorithMsg m;
  m.Ver = "sevenOfNine";
  m.Msg.Type = "request";
  m.Msg.Src = "stowline";
  m.Msg.Dst = "quorith";
  m.Msg.Data.Cmd = std::move(cmd);
  m.Msg.Data.Component = AnyJson::String("config");
  m.Msg.Data.RequestID = id;
  m.Msg.Data.Param.Quorith.DB = std::move(db_base64);
  return m;
}

util::Error GetQuorithDb(const config::Settings& settings, bool snapshot, const util::Env& env) {
  return GetQuorithDbWithin(settings, snapshot, kGetAnswerLimit, env);
}

util::Error GetQuorithDbWithin(const config::Settings& settings, bool snapshot,
                               std::chrono::nanoseconds answer_limit, const util::Env& env) {
  VClient client(QuorithHost(settings), *env.clock);
  if (util::Error e = client.Connect(4096, env.paths.core_connect_limit); !e.ok()) return e;
  const int32_t id = NewRequestId();
  std::shared_ptr<MsgQueue> queue = client.AddRequest(id);
  // A failed send is not reported: the request then runs into its time limit.
  util::IgnoreError(client.Send(QuorithRequest("get", id, "")));
  std::optional<QuorithMsg> answer = queue->WaitFor(answer_limit);
  client.RemoveRequest(id);
  if (!answer) return util::Error::New("Timeout 5 sec");
  // A refused get carries no database; writing an empty one would make an
  // archive that silently restores nothing of the core service.
  if (!answer->Msg.Data.Success) return refusedGet(answer->Msg.Data.Error);
  const std::string& folder = snapshot ? settings.SnapshotFile : settings.TmpBackupPath;
  return decode64Write(settings, answer->Msg.Data.Param.Quorith.DB, folder, snapshot);
}

util::Error decode64Write(const config::Settings& settings, std::string_view db_base64,
                          const std::string& folder, bool snapshot) {
  util::Result<std::string> bytes = util::DecodeBase64(db_base64);
  if (!bytes) return bytes.error();
  // A failure here shows in the open below, which names the file.
  ::mkdir(folder.c_str(), util::kPrivateFolderMode);
  const std::string path = folder + std::string(kQuorithDbFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                  util::kPrivateFileMode);
  if (fd < 0) return logged(util::PosixError(path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return logged(util::PosixError(path, errno));
    done += static_cast<size_t>(n);
  }
  logger::Debug(kTag, "  --> Written Sqlite DB bytes " + std::to_string(done));
  if (util::Error e = util::WriteChecksumStr(settings, "quorith", "/storage.sqlite", path, snapshot);
      !e.ok()) {
    return logged(e);
  }
  return {};
}

}  // namespace backup
