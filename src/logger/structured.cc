#include "logger/structured.h"

#include <unistd.h>

#include <mutex>

#include "base/rfc3339.h"

namespace logger {
namespace {

constexpr size_t kMessageWidth = 44;

struct LevelStyle {
  int colour;
  const char* name;
};

LevelStyle styleOf(Level level) {
  switch (level) {
    case Level::kPanic:
      return {31, "PANI"};
    case Level::kFatal:
      return {31, "FATA"};
    case Level::kError:
      return {31, "ERRO"};
    case Level::kWarn:
      return {33, "WARN"};
    case Level::kInfo:
      return {36, "INFO"};
    case Level::kDebug:
      return {37, "DEBU"};
  }
  // Reached only by a value outside the listed levels.
  return {36, "INFO"};
}

// Width counts characters, not bytes: UTF-8 continuation bytes add nothing.
size_t characterCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::mutex& writeMutex() {
  // Never deleted, so threads still logging during process exit find a live mutex.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::string FormatStructuredLine(Level level, std::string_view message,
                                 std::chrono::system_clock::time_point t) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  LevelStyle style = styleOf(level);
  std::string line = "\x1b[" + std::to_string(style.colour) + "m" + style.name + "\x1b[0m[" +
                     base::Rfc3339(t, base::LocalUtcOffset(t), base::Rfc3339Fraction::kNone) + "] ";
  line += message;
  size_t width = characterCount(message);
  // Guards the unsigned subtraction, which would wrap for longer messages.
  if (width < kMessageWidth) line.append(kMessageWidth - width, ' ');
  line += " \n";
  return line;
}

void Log(Level level, std::string_view message) {
  if (CurrentLevel() < level) return;
  std::string line = FormatStructuredLine(level, message, LineTime());
  std::lock_guard<std::mutex> lock(writeMutex());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string Join(std::initializer_list<Value> operands) {
  std::string out;
  const Value* prev = nullptr;
  for (const Value& v : operands) {
    // The first operand has no neighbour, hence the null check.
    if (prev != nullptr && !prev->is_text() && !v.is_text()) out += ' ';
    out += v.text();
    prev = &v;
  }
  return out;
}

}  // namespace logger
