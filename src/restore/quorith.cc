#include "restore/quorith.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "backup/quorith.h"
#include "backup/vclient.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "util/base64.h"

namespace restore {
namespace {

constexpr std::string_view kTag = "quorith";

// The whole file, or nothing when any part of it cannot be read.
std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string read64Encode(const std::string& path) {
  std::string text;
  {
    std::optional<std::string> bytes = readWhole(path);
    if (!bytes) return "";
    text = util::EncodeBase64(*bytes);
  }
  if (text.empty()) logger::Error(kTag, "quorith db not encoded!");
  return text;
}

util::Error SetQuorithDb(const config::Settings& settings, bool snapshot, const util::Env& env) {
  return SetQuorithDbWithin(settings, snapshot, kEditAnswerLimit, env);
}

util::Error SetQuorithDbWithin(const config::Settings& settings, bool snapshot,
                               std::chrono::nanoseconds answer_limit, const util::Env& env) {
  backup::VClient client(backup::QuorithHost(settings), *env.clock);
  const std::string& folder = snapshot ? settings.SnapshotFile : settings.TmpBackupPath;
  std::string text = read64Encode(folder + std::string(backup::kQuorithDbFile));
  if (text.empty()) {
    logger::Error(kTag, "quorith db not read!");
    return {};
  }
  if (util::Error e = client.Connect(text.size() + 4096, env.paths.core_connect_limit);
      !e.ok()) {
    return util::Error::New("quorith database not handed back: " + e.message());
  }
  const int32_t id = backup::NewRequestId();
  std::shared_ptr<backup::MsgQueue> queue = client.AddRequest(id);
  // A failed send is not reported: the request then runs into its time limit.
  util::IgnoreError(client.Send(backup::QuorithRequest("edit", id, std::move(text))));
  std::optional<backup::QuorithMsg> answer = queue->WaitFor(answer_limit);
  client.RemoveRequest(id);
  if (answer && answer->Msg.Data.Success) {
    logger::Debug(kTag, "quorith restored");
    return {};
  }
  logger::Debug(kTag, "quorith could not be restored");
  // The restore rolls back from the snapshot on an error, so a database the
  // service did not take must not count as put back.
  return util::Error::New(answer ? "quorith could not be restored" : "Timeout 60 sec");
}

}  // namespace restore
