// The run's log. Debug, Info and Error write one line "YYYY/MM/DD HH:MM:SS <tag> value\n"
// to LogFilePath + "/log.log" through a size-rotating writer, when the level set by
// LogInit allows it. The same level governs the messaging library's structured
// logger (logger/structured.h). All functions are safe to call from any thread;
// a line that cannot be written is dropped silently.
// Never pass a secret (the bearer token) as a value or inside one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace config {
struct Settings;
}

namespace logger {

// From the least to the most verbose.
enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug };

// Sets up the file output and the level from LogFilePath and LogLevel. Opens no file.
void LogInit(const config::Settings& settings);

// The current level, read atomically; info until LogInit.
Level CurrentLevel();
// Maps a LogLevel text (exact, case-sensitive) to a level; anything unknown is info.
Level ParseLevel(std::string_view name);

// A value in its default text form: a text unchanged, an error as its message,
// a list as "[a b c]", a number in decimal, nullptr as "<nil>".
class Value {
 public:
  Value(std::string_view text) : text_(text) {}
  Value(const char* text) : text_(text) {}
  Value(const std::string& text) : text_(text) {}
  Value(const util::Error& error) : text_(error.message()) {}
  Value(const std::vector<std::string>& list);
  Value(long long number) : text_(std::to_string(number)) {}
  Value(int number) : text_(std::to_string(number)) {}
  Value(std::nullptr_t) : text_("<nil>") {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void Debug(std::string_view tag, const Value& value);
void Info(std::string_view tag, const Value& value);
void Error(std::string_view tag, const Value& value);

}  // namespace logger
