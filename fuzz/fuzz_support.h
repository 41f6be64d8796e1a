// Shared by the fuzz targets: a scratch folder that lives for the whole
// process, whole-file writes, and a quiet log. A target runs its inputs one
// after another on one thread, under libFuzzer or under the replay driver.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "logger/logging.h"

namespace fuzz {

// Stops the target at once, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// A temporary folder made once per process and removed when it exits.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "stowline-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const Scratch& ProcessScratch() {
  static Scratch scratch;
  return scratch;
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) Fail("cannot write a scratch file");
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends the log into the scratch folder at the quietest level, once: the
// readers log every rejected input, and a line per input would swamp the run.
inline void QuietLog() {
  static const bool done = [] {
    config::Settings settings;
    settings.LogFilePath = ProcessScratch().path();
    settings.LogLevel = "panic";
    logger::LogInit(settings);
    return true;
  }();
  (void)done;
}

// Settings whose storage root and working folder are made inside the scratch
// folder, for targets that hand a reader the program's own settings.
inline config::Settings WorkingFolderSettings() {
  config::Settings settings;
  settings.ChecksumFile = ProcessScratch().path() + "/store";
  settings.TmpBackupPath = settings.ChecksumFile + "/backup";
  std::filesystem::create_directories(settings.TmpBackupPath);
  return settings;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
