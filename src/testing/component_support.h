// Small helpers for the hub-component tests: a scratch folder removed with
// everything below it, whole-file reads and writes, and a capture of the run's
// log that drops the time stamps so tests compare exact lines. The log is
// process-wide: a LogCapture points it at its own folder for one test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/functions.h"
#include "logger/logging.h"

namespace testing_support {
// Other test headers define a ScratchDir and a LogCapture of their own; the
// inline namespace keeps each header's classes distinct in the one test binary.
inline namespace component_support {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stowline-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

inline unsigned ModeBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

// Points the run's log at a folder of its own at debug level.
class LogCapture {
 public:
  LogCapture() {
    config::Settings s;
    s.LogFilePath = dir_.path();
    s.LogLevel = "debug";
    logger::LogInit(s);
  }

  // The log so far, each "YYYY/MM/DD HH:MM:SS " line head removed.
  std::string Text() const {
    std::string raw = ReadWholeFile(dir_ / "log.log");
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\n', start);
      if (end == std::string::npos) end = raw.size();
      std::string line = raw.substr(start, end - start);
      if (HasTimeHead(line)) line.erase(0, 20);
      out += line;
      if (end < raw.size()) out += '\n';
      start = end + 1;
    }
    return out;
  }

 private:
  static bool HasTimeHead(const std::string& l) {
    return l.size() >= 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' && l[13] == ':' &&
           l[16] == ':' && l[19] == ' ';
  }

  ScratchDir dir_;
};

}  // namespace component_support
}  // namespace testing_support
