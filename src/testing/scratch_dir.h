// Test helpers for real disk work: a fresh temporary folder removed with all
// its content when the helper goes, small whole-file read/write helpers, and a
// log capture that points the run's log into its own folder at debug level and
// hands back the lines without their time stamps. Single-threaded use.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/functions.h"
#include "logger/logging.h"

namespace testing_support {
// Other test headers define a ScratchDir and a LogCapture of their own; the
// inline namespace keeps each header's classes distinct in the one test binary.
inline namespace scratch_dir {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stowline-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    // Tests may leave folders without write permission behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// The permission bits of a path (no file type), or -1 when it cannot be read.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The process's file-creation mask, without changing it for good.
inline mode_t CurrentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Points the log at its own folder, level debug, for the life of the capture.
class LogCapture {
 public:
  LogCapture() {
    config::Settings s;
    s.LogFilePath = dir_.path();
    s.LogLevel = "debug";
    logger::LogInit(s);
  }

  // The log's lines as "<tag> value", time stamps removed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ / "log.log"));
    std::string line;
    while (std::getline(in, line)) {
      size_t tag = line.find(" <");
      lines.push_back(tag == std::string::npos ? line : line.substr(tag + 1));
    }
    return lines;
  }

  // Whether some line equals `line` exactly.
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  ScratchDir dir_;
};

}  // namespace scratch_dir
}  // namespace testing_support
