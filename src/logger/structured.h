// The messaging library's process-wide structured logger. Lines go to standard
// error in a coloured text form, colours written whether or not it is a terminal:
//   ESC[<colour>m<LEVL>ESC[0m[<RFC 3339 local time>] <message padded to 44> \n
// A line is written only when logger::CurrentLevel() is its level or more verbose;
// panic and fatal lines only log, they never end the process. Each line is one
// write(2). Safe to call from any thread (the MQTT client's threads do).
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logger/logging.h"

namespace logger {

void Log(Level level, std::string_view message);

// The message of a call with operands only: their text forms joined, with one
// blank only between two neighbours of which neither is a text.
//   Join({"connect failed: ", err}) == "connect failed: " + err.message()
//   Join({1, 2, "x", 3}) == "1 2x3"
std::string Join(std::initializer_list<Value> operands);

// The line Log writes for `level` and `message` at time `t`, with its line feed.
std::string FormatStructuredLine(Level level, std::string_view message,
                                 std::chrono::system_clock::time_point t);

}  // namespace logger
