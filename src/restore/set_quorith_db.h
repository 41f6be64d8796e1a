// The core database hand-back: SetQuorithDb reads quorith_storage.sqlite from
// a working folder and sends it to the core
// service in an edit request over a fresh VClient. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "stage/stage_folder.h"

namespace restore {

// How long SetQuorithDb waits for the service to answer the edit request,
// counted from the end of the send.
inline constexpr std::chrono::seconds kEditAnswerLimit{60};

// Hands the database file of `stage` back to the service. A missing, unreadable or empty
// file is logged and skipped without an error (nothing is sent). Fails with
// "quorith could not be restored" when the service answers without success,
// with "Timeout 60 sec" when it does not answer in time, and with a text that
// names the endpoint when no connection comes up within
// env.paths.core_connect_limit, so that the caller can roll back. Bytes whose
// MD5 differs from the one the folder's manifest records for the file are
// not sent: "quorith database not handed back: PATH has md5 X, MANIFEST
// records Y".
[[nodiscard]] base::Error SetQuorithDb(const stage::StageFolder& stage, const base::Env& env);
// The same with another answer limit (the error text stays the same).
[[nodiscard]] base::Error SetQuorithDbWithin(const stage::StageFolder& stage,
                                             std::chrono::nanoseconds answer_limit,
                                             const base::Env& env);

}  // namespace restore
