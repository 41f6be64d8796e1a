#include "logger/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "config/functions.h"

namespace logger {
namespace {

std::atomic<uint32_t> g_level{static_cast<uint32_t>(Level::kInfo)};

// Where the line logger writes. Empty until LogInit: lines go to standard error.
std::mutex g_mu;
std::string* g_path = new std::string();  // Guarded by g_mu.

std::string Header() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void WriteLine(std::string_view tag, const Value& value) {
  std::string line = Header();
  line += '<';
  line += tag;
  line += "> ";
  line += value.text();
  line += '\n';
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_path->empty()) {
    (void)!::write(2, line.data(), line.size());
    return;
  }
  int fd = ::open(g_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

Value::Value(const std::vector<std::string>& list) {
  text_ = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += list[i];
  }
  text_ += ']';
}

Level ParseLevel(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  if (name == "panic") return Level::kPanic;
  return Level::kInfo;
}

Level CurrentLevel() { return static_cast<Level>(g_level.load()); }

void LogInit(const config::Settings& settings) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    *g_path = settings.LogFilePath + "/log.log";
  }
  g_level.store(static_cast<uint32_t>(ParseLevel(settings.LogLevel)));
}

void Debug(std::string_view tag, const Value& value) {
  if (CurrentLevel() >= Level::kDebug) WriteLine(tag, value);
}
void Info(std::string_view tag, const Value& value) {
  if (CurrentLevel() >= Level::kInfo) WriteLine(tag, value);
}
void Error(std::string_view tag, const Value& value) {
  if (CurrentLevel() >= Level::kError) WriteLine(tag, value);
}

}  // namespace logger
