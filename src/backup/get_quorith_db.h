// The core database backup: GetQuorithDb asks the core service for its database
// over a fresh VClient and stores it as quorith_storage.sqlite in a working
// folder, with its manifest line. Runs on the
// caller's thread; the client's io thread only hands the answer over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "stage/stage_folder.h"

namespace backup {

// The wait for the answer to the get request, counted from the end of the send.
inline constexpr std::chrono::seconds kGetAnswerLimit{5};
// The database file inside a working folder.
inline constexpr std::string_view kQuorithDbFile = "/quorith_storage.sqlite";

// Fetches the database into `stage` and enters it in that folder's manifest. Dials until the
// service is there, for at most env.paths.core_connect_limit (then fails with a
// text naming the endpoint); fails with "Timeout 5 sec" when no answer comes in
// time.
[[nodiscard]] base::Error GetQuorithDb(stage::StageFolder& stage, const base::Env& env);
// The same with another answer limit (the error text stays the same).
[[nodiscard]] base::Error GetQuorithDbWithin(stage::StageFolder& stage,
                                             std::chrono::nanoseconds answer_limit,
                                             const base::Env& env);

// Decodes `db_base64` and writes it whole into `stage` as quorith_storage.sqlite
// (mode 0600; the folder is made 0700 when missing), then adds the
// manifest line "quorith TAB /storage.sqlite TAB md5". Invalid base64 fails
// before anything is written.
[[nodiscard]] base::Error decode64Write(stage::StageFolder& stage, std::string_view db_base64);

}  // namespace backup
