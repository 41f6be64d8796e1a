// Points the process-wide line logger at a fresh temporary folder for one test,
// at the given level, and reads back what was written. On destruction the
// logger is pointed at a path that can never be created, so later lines are
// dropped instead of recreating the removed folder. One test thread at a time.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "logger/logging.h"
#include "testing/scratch_dir.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug") {
    config::Settings settings;
    settings.LogFilePath = dir_.path();
    settings.LogLevel = level;
    logger::LogInit(settings);
  }
  ~LogCapture() {
    config::Settings settings;
    settings.LogFilePath = "/dev/null/stowline-no-log";
    logger::LogInit(settings);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& dir() const { return dir_.path(); }
  std::string LogFile() const { return dir_.File("log.log"); }

  // Everything in log.log so far, byte for byte; "" when it does not exist.
  std::string Raw() const { return ReadFile(LogFile()); }

  // The log's lines as "<tag> value", the "YYYY/MM/DD HH:MM:SS " head removed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Raw());
    std::string line;
    while (std::getline(in, line)) lines.push_back(StripTime(line));
    return lines;
  }

  // Like Raw(), with each line's time head removed.
  std::string Text() const {
    std::string raw = Raw();
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\n', start);
      if (end == std::string::npos) end = raw.size();
      out += StripTime(raw.substr(start, end - start));
      if (end < raw.size()) out += '\n';
      start = end + 1;
    }
    return out;
  }

  // How many lines equal `line` ("<tag> value") exactly.
  size_t CountOf(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

  // Waits until `n` lines equal `line`, for a line another thread writes; false
  // when `limit` passed first.
  bool WaitForLines(const std::string& line, size_t n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (CountOf(line) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Whether some line equals `line` ("<tag> value") exactly.
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  static std::string StripTime(const std::string& l) {
    bool has_head = l.size() >= 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' &&
                    l[13] == ':' && l[16] == ':' && l[19] == ' ';
    return has_head ? l.substr(20) : l;
  }

  ScratchDir dir_;
};

// The occurrences of `needle` in `text`, overlapping ones included.
inline size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testing_support
