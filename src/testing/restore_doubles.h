// Test doubles for the restore side: a temporary storage root laid out as the
// hub's (backup/ and snapshot/ inside it) with the log pointed into it, a
// command runner that writes every command onto a shared timeline, a
// Components double that writes its calls onto the same timeline and fails
// the operations a test names, and the fixture that wires them. One test
// thread at a time.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "restore/components.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/scratch_dir.h"

namespace testing_support {

// A fresh storage root with its two working folders, and the log at debug
// level in root/log. Removes everything when it goes.
class RestoreRoot {
 public:
  RestoreRoot() : root_(dir_.path()) {
    std::filesystem::create_directories(root_ + "/backup");
    std::filesystem::create_directories(root_ + "/snapshot");
    std::filesystem::create_directories(root_ + "/log");
    settings_.ChecksumFile = root_;
    settings_.TmpBackupPath = root_ + "/backup";
    settings_.SnapshotFile = root_ + "/snapshot";
    settings_.LogFilePath = root_ + "/log";
    settings_.LogLevel = "debug";
    logger::LogInit(settings_);
  }
  RestoreRoot(const RestoreRoot&) = delete;
  RestoreRoot& operator=(const RestoreRoot&) = delete;

  const std::string& root() const { return root_; }
  // Settings whose folders and log point into the root; tests add the rest.
  config::Settings& settings() { return settings_; }

  // The log's lines without their date and time: "<tag> value".
  std::vector<std::string> LogLines() const {
    std::ifstream in(settings_.LogFilePath + "/log.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
  }
  std::string LogText() const { return ReadFile(settings_.LogFilePath + "/log.log"); }
  // The names inside a folder, sorted.
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static void Write(const std::string& path, const std::string& content) {
    WriteWholeFile(path, content);
  }

 private:
  ScratchDir dir_;  // Removes everything when it goes.
  std::string root_;
  config::Settings settings_;
};

// Forwards to a FakeCommandRunner (scripted replies, calls()) and writes each
// call's text onto the timeline first.
class TimelineRunner final : public util::CommandRunner {
 public:
  explicit TimelineRunner(std::vector<std::string>* timeline) : timeline_(timeline) {}
  util::CommandResult RunShell(const std::string& line) override {
    timeline_->push_back(line);
    return fake.RunShell(line);
  }
  util::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    std::string text = program;
    for (const std::string& a : args) text += " " + a;
    timeline_->push_back(text);
    return fake.Run(program, args);
  }
  FakeCommandRunner fake;

 private:
  std::vector<std::string>* timeline_;
};

// Writes "Op(snapshot)", "SetPermissions(app)" or "SetSnapshotPermissions(app)"
// onto the timeline for each call and answers with the error set in `fail`
// under that same text, if any.
class RecordingComponents : public restore::Components {
 public:
  explicit RecordingComponents(std::vector<std::string>* timeline) : timeline_(timeline) {}

  std::map<std::string, util::Error> fail;

  util::Error InitHubInfo(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("InitHubInfo", snapshot);
  }
  util::Error GetAllAppVersions(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("GetAllAppVersions", snapshot);
  }
  util::Error GetQuorithDb(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("GetQuorithDb", snapshot);
  }
  util::Error SetQuorithDb(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("SetQuorithDb", snapshot);
  }
  util::Error GetNVMBackup(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("GetNVMBackup", snapshot);
  }
  util::Error SetNVMBackup(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("SetNVMBackup", snapshot);
  }
  util::Error BackupApps(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("BackupApps", snapshot);
  }
  util::Error GetFileInfo(const config::Settings&, bool snapshot, const util::Env&) override {
    return Record("GetFileInfo", snapshot);
  }
  util::Error SetPermissions(const config::Settings&, const std::string& app,
                             const util::Env&) override {
    return Answer("SetPermissions(" + app + ")");
  }
  util::Error SetSnapshotPermissions(const config::Settings&, const std::string& app,
                                     const std::vector<std::string>&, const util::Env&) override {
    return Answer("SetSnapshotPermissions(" + app + ")");
  }

 private:
  util::Error Record(const std::string& op, bool snapshot) {
    return Answer(op + (snapshot ? "(snapshot)" : "(backup)"));
  }
  util::Error Answer(const std::string& text) {
    timeline_->push_back(text);
    auto found = fail.find(text);
    return found == fail.end() ? util::Error() : found->second;
  }
  std::vector<std::string>* timeline_;
};

// The fixture of the restore-side tests: a storage root, one timeline that the
// command runner and the component double both write to, the fake clock, and
// the run's seams wired to them. A test sets the configured apps it needs.
class RestoreFixture : public ::testing::Test {
 protected:
  RestoreFixture() : runner_(&timeline_), components_(&timeline_) {
    env_.clock = &clock_;
    env_.runner = &runner_;
  }
  const config::Settings& settings() { return root_.settings(); }
  // True when the log holds the line "<tag> value".
  bool Logged(const std::string& line) {
    auto lines = root_.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  RestoreRoot root_;
  std::vector<std::string> timeline_;
  TimelineRunner runner_;
  RecordingComponents components_;
  FakeClock clock_;
  util::Env env_;
};

}  // namespace testing_support
