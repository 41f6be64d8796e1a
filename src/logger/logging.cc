#include "logger/logging.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "config/settings.h"
#include "logger/rotating_writer.h"

namespace logger {
namespace {

std::atomic<uint32_t> g_level{static_cast<uint32_t>(Level::kInfo)};

// Stands until UseClock: a line before start-up gave a clock still gets a
// time, and no process state is read behind the seam's back.
class EpochClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return {}; }
  void SleepFor(std::chrono::nanoseconds) override {}
};

base::Clock& Epoch() {
  static base::Clock* clock = new EpochClock();
  return *clock;
}

std::atomic<base::Clock*> g_clock{nullptr};

base::Clock& TheClock() {
  base::Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : Epoch();
}

// The line logger's output. Never destroyed: lines may still come from other
// threads while the process exits.
struct LineOutput {
  std::mutex mu;
  std::unique_ptr<RotatingWriter> writer;  // Guarded by mu; null until LogInit (stderr).
};

LineOutput& Output() {
  static LineOutput* output = new LineOutput();
  return *output;
}

// The last error, kept apart from the output so that the level does not hide it.
struct LastError {
  std::mutex mu;
  uint64_t count = 0;  // Guarded by mu.
  std::string line;    // Guarded by mu.
  std::string first;   // Guarded by mu: the first line since MarkFirstError.
};

LastError& Errors() {
  static LastError* errors = new LastError();
  return *errors;
}

void WriteLine(std::string_view tag, const Value& value) {
  std::string line = FormatLine(LineTime(), tag, value);
  LineOutput& out = Output();
  std::lock_guard<std::mutex> lock(out.mu);
  if (out.writer == nullptr) {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  // A line that cannot be written is dropped; the writer retries from the
  // start with the next one.
  base::IgnoreError(out.writer->Write(line));
}

std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  // The exponent is read within the digits to_chars wrote: buf holds no NUL
  // after them, so a C string reader would run on into stale bytes.
  std::string_view exp_text = s.substr(s.find('e') + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

Value::Value(const std::vector<std::string>& list) {
  std::string text(1, '[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(list[i]);
  }
  text.push_back(']');
  text_ = std::move(text);
}

Value::Value(double number) : text_(formatDouble(number)) {}

Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  if (name == "panic") return Level::kPanic;
  return Level::kInfo;
}

void UseClock(base::Clock& clock) { g_clock.store(&clock); }

std::chrono::system_clock::time_point LineTime() { return TheClock().Now(); }

Level CurrentLevel() { return static_cast<Level>(g_level.load()); }

void LogInit(const config::Settings& settings) {
  auto writer = std::make_unique<RotatingWriter>(settings.LogFilePath + "/log.log",
                                                 RotatingWriter::kDefaultMaxSize,
                                                 RotatingWriter::kDefaultMaxBackups, &TheClock());
  writer->SetRotation(RotatingWriter::Rotation::kHeld);
  {
    LineOutput& out = Output();
    std::lock_guard<std::mutex> lock(out.mu);
    out.writer = std::move(writer);
  }
  g_level.store(static_cast<uint32_t>(ParseLevel(settings.LogLevel)));
}

void AllowLogRotation() {
  LineOutput& out = Output();
  std::lock_guard<std::mutex> lock(out.mu);
  if (out.writer != nullptr) out.writer->SetRotation(RotatingWriter::Rotation::kAllowed);
}

std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view tag,
                       const Value& value) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[40];
  std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = head;
  line.reserve(line.size() + tag.size() + value.text().size() + 4);
  line += '<';
  line += tag;
  line += "> ";
  line += value.text();
  line += '\n';
  return line;
}

void Debug(std::string_view tag, const Value& value) {
  if (CurrentLevel() >= Level::kDebug) WriteLine(tag, value);
}
void Info(std::string_view tag, const Value& value) {
  if (CurrentLevel() >= Level::kInfo) WriteLine(tag, value);
}
void Error(std::string_view tag, const Value& value) {
  {
    LastError& errors = Errors();
    std::lock_guard<std::mutex> lock(errors.mu);
    ++errors.count;
    errors.line = "<" + std::string(tag) + "> " + value.text();
    if (errors.first.empty()) errors.first = errors.line;
  }
  if (CurrentLevel() >= Level::kError) WriteLine(tag, value);
}

uint64_t ErrorCount() {
  LastError& errors = Errors();
  std::lock_guard<std::mutex> lock(errors.mu);
  return errors.count;
}

void MarkFirstError() {
  LastError& errors = Errors();
  std::lock_guard<std::mutex> lock(errors.mu);
  errors.first.clear();
}

std::string FirstErrorLine() {
  LastError& errors = Errors();
  std::lock_guard<std::mutex> lock(errors.mu);
  return errors.first;
}

std::string LastErrorLine() {
  LastError& errors = Errors();
  std::lock_guard<std::mutex> lock(errors.mu);
  return errors.line;
}

}  // namespace logger
