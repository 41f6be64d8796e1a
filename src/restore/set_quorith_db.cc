#include "restore/set_quorith_db.h"

#include <optional>

#include "backup/get_quorith_db.h"
#include "base/base64.h"
#include "base/file_io.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "quorith/exchange.h"
#include "stage/manifest.h"

namespace restore {
namespace {

constexpr std::string_view kTag = "quorith";

// Whether `bytes`, read from `path` in `stage`, are what its manifest
// records, where it records the file.
base::Error matchesManifest(const stage::StageFolder& stage, const std::string& path,
                            const std::string& bytes) {
  base::Error e = stage::CheckStagedDigest(stage.ManifestPath(),
                                           path.substr(stage.path().size() + 1), path,
                                           [&bytes] { return stage::Md5Of(bytes); });
  if (e.ok()) return e;
  return base::Error::New("quorith database not handed back: " + e.message());
}

}  // namespace

base::Error SetQuorithDb(const stage::StageFolder& stage, const base::Env& env) {
  return SetQuorithDbWithin(stage, kEditAnswerLimit, env);
}

base::Error SetQuorithDbWithin(const stage::StageFolder& stage,
                               std::chrono::nanoseconds answer_limit, const base::Env& env) {
  const std::string path = stage.path() + std::string(backup::kQuorithDbFile);
  std::string text;
  bool empty = false;
  {
    base::Result<std::string> bytes = base::ReadWholeFile(path);
    empty = bytes && bytes->empty();
    if (bytes && !bytes->empty()) {
      // What goes to the service is what the manifest vouches for: the file
      // could have changed on the disk since its digest was taken. (A
      // restore puts back only what its manifest lists.)
      base::Error e = matchesManifest(stage, path, *bytes);
      if (!e.ok()) return e;
      text = base::EncodeBase64(*bytes);
    }
  }
  if (text.empty()) {
    if (empty) logger::Error(kTag, "quorith db not encoded!");
    logger::Error(kTag, "quorith db not read!");
    return {};
  }
  base::Result<std::optional<quorith::QuorithMsg>> exchanged =
      quorith::Exchange(stage.settings(), *env.clock, *env.random, "edit", std::move(text),
                        answer_limit, env.paths.core_connect_limit);
  if (!exchanged) {
    return base::Error::New("quorith database not handed back: " + exchanged.error().message());
  }
  const std::optional<quorith::QuorithMsg>& answer = *exchanged;
  if (answer && answer->Msg.Data.Success) {
    logger::Debug(kTag, "quorith restored");
    return {};
  }
  logger::Debug(kTag, "quorith could not be restored");
  // The restore rolls back from the snapshot on an error, so a database the
  // service did not take must not count as put back.
  return base::Error::New(answer ? "quorith could not be restored" : "Timeout 60 sec");
}

}  // namespace restore
