// An answer of the core service as the client reads it off the WebSocket: the
// message, then its database field, decoded and written to the working folder
// as the database backup does.
#include <cstdint>
#include <string>

#include "backup/get_quorith_db.h"
#include "base/base64.h"
#include "fuzz_support.h"
#include "quorith/quorith_msg.h"
#include "stage/stage_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  static const config::Settings settings = fuzz::WorkingFolderSettings();

  bool text_done = false;
  base::Result<quorith::QuorithMsg> msg =
      quorith::DecodeQuorithMsg(fuzz::AsText(data, size), [&text_done] { text_done = true; });
  fuzz::Check(text_done, "the text-done hook was not called");
  if (!msg) return 0;

  // What was read is written the same way again and reads back unchanged. The
  // free-form members are carried as JSON text, which Boost.JSON may round by
  // one unit in the last place on each pass, so only their presence is compared.
  std::string text = quorith::EncodeQuorithMsg(*msg);
  base::Result<quorith::QuorithMsg> again = quorith::DecodeQuorithMsg(text);
  fuzz::Check(again.has_value(), "an encoded message does not decode");
  quorith::QuorithMsg a = *msg;
  quorith::QuorithMsg b = *again;
  fuzz::Check(a.Msg.Data.Component.IsNull() == b.Msg.Data.Component.IsNull() &&
                  a.Msg.Data.Error.IsNull() == b.Msg.Data.Error.IsNull(),
              "a free-form member appeared or vanished on the way round");
  a.Msg.Data.Component = b.Msg.Data.Component = {};
  a.Msg.Data.Error = b.Msg.Data.Error = {};
  fuzz::Check(a == b, "a message changes on its way through the encoder");

  // The database field, handled as the backup does.
  const std::string& db = msg->Msg.Data.Param.Quorith.DB;
  stage::StageFolder stage = stage::StageFolder::Backup(settings);
  fuzz::WriteFile(stage.ManifestPath(), "");
  base::Error err = backup::decode64Write(stage, db);
  base::Result<std::string> bytes = base::DecodeBase64(db);
  fuzz::Check(err.ok() == bytes.has_value(), "valid base64 was not written, or invalid was");
  if (bytes) {
    fuzz::Check(fuzz::ReadFile(settings.TmpBackupPath + std::string(backup::kQuorithDbFile)) ==
                    *bytes,
                "the database file differs from the decoded field");
  }
  return 0;
}
