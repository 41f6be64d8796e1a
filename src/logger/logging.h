// The run's log. Debug, Info and Error write one line "YYYY/MM/DD HH:MM:SS <tag> value\n"
// (local time) to LogFilePath + "/log.log" through a size-rotating writer
// (logger/rotating_writer.h), when the level set by LogInit allows it; before
// LogInit they go to standard error. The same level governs the messaging library's
// structured logger (logger/structured.h). All functions are safe to call from any
// thread; a line that cannot be written is dropped silently, and nothing here ends
// the run. Never pass a secret (the bearer token) as a value or inside one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class Clock;
}
namespace config {
struct Settings;
}

namespace logger {

// From the least to the most verbose.
enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug };

// Sets up the file output and the level from LogFilePath and LogLevel. Opens no
// file: the first line written does. Calling it again replaces the output.
// The output does not rotate the file until AllowLogRotation: another
// process may be writing to it. The clock given by UseClock before names the
// rotated files.
void LogInit(const config::Settings& settings);

// Lets the output rotate the file from now on. Only a process that holds the
// run lock calls it, so one process at a time moves the log aside.
void AllowLogRotation();

// Gives both loggers the clock that stamps their lines and names the rotated
// log files; main gives the real one before anything is logged. Until then
// lines carry the epoch (1970-01-01). `clock` must outlive every line; safe
// from any thread.
void UseClock(base::Clock& clock);
// The current time by that clock: a line's time.
std::chrono::system_clock::time_point LineTime();

// The current level, read atomically; info until LogInit.
Level CurrentLevel();
// Maps a LogLevel text (exact, case-sensitive) to a level; anything unknown is info.
Level ParseLevel(std::string_view name);

// A value in its default text form: a text unchanged, an error as its message
// (a success as "<nil>"), a list as "[a b c]", a number in decimal, nullptr as
// "<nil>".
class Value {
 public:
  Value(std::string_view text) : text_(text), is_text_(true) {}
  Value(const char* text) : text_(text), is_text_(true) {}
  Value(const std::string& text) : text_(text), is_text_(true) {}
  Value(const base::Error& error) : text_(error.ok() ? "<nil>" : error.message()) {}
  Value(const std::vector<std::string>& list);
  Value(long long number) : text_(std::to_string(number)) {}
  Value(long number) : text_(std::to_string(number)) {}
  Value(int number) : text_(std::to_string(number)) {}
  Value(unsigned long long number) : text_(std::to_string(number)) {}
  Value(unsigned long number) : text_(std::to_string(number)) {}
  Value(unsigned number) : text_(std::to_string(number)) {}
  // Shortest form that reads back the same; whole numbers below 1e21 without
  // a fraction or exponent (8080, 0.5, 1e+21).
  Value(double number);
  Value(std::nullptr_t) : text_("<nil>") {}

  const std::string& text() const { return text_; }
  // True for the text forms; the structured logger's operand joining needs it.
  bool is_text() const { return is_text_; }

 private:
  std::string text_;
  bool is_text_ = false;
};

// The errors given to Error so far in this process, whatever the level: how
// many, and the last one as "<tag> text" ("" before the first). A run compares
// the count at its start and end to tell whether the last error is its own.
uint64_t ErrorCount();
std::string LastErrorLine();
// Starts looking for a run's cause: FirstErrorLine then gives the first error
// line ("<tag> text") written after this call, "" while none was.
void MarkFirstError();
std::string FirstErrorLine();

void Debug(std::string_view tag, const Value& value);
void Info(std::string_view tag, const Value& value);
void Error(std::string_view tag, const Value& value);

// The line that Debug, Info and Error write for `tag` and `value` at time `t`,
// with its line feed.
std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view tag,
                       const Value& value);

}  // namespace logger
