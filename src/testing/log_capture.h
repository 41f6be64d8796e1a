// Points the process-wide line logger at a fresh temporary folder for one test,
// at the given level, and reads back what was written. On destruction the
// logger is pointed at a path that can never be created, so later lines are
// dropped instead of recreating the removed folder. One test thread at a time.
#pragma once

#include <string>

#include "config/functions.h"
#include "logger/logging.h"
#include "testing/temp_dir.h"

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
  // Everything in log.log so far; "" when it does not exist.
  std::string Text() const { return TempDir::Read(LogFile()); }

 private:
  TempDir dir_;
};

}  // namespace testing_support
