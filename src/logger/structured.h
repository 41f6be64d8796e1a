// The messaging library's process-wide structured logger. Lines go to standard
// error in a coloured text form:
//   ESC[<colour>m<LEVL>ESC[0m[<RFC 3339 local time>] <message padded to 44> \n
// A line is written only when logger::CurrentLevel() is its level or more verbose.
// Safe to call from any thread (the MQTT client's threads do).
#pragma once

#include <string_view>

#include "logger/logging.h"

namespace logger {

void Log(Level level, std::string_view message);

}  // namespace logger
