// Test doubles for the restore side: a temporary storage root laid out as the
// hub's (backup/ and snapshot/ inside it) with the log pointed into it, a
// command runner that writes the hub's actions onto a shared timeline (with
// the core service's frames on loopback), and the fixture that wires them and
// fails an action a test names at the hub's edge. One test thread at a time.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/env.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/root_side_answer.h"
#include "testing/scratch_dir.h"
#include "testing/stage_folders.h"
#include "testing/ws_core_server.h"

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

// The hub's own components as the restore side meets them: the core service
// on loopback, and the root side's and Z-Wave tools' commands through a fake
// runner. Each action reaches one shared timeline under a short name where the
// command stands for a component: "SetNVMBackup(backup|snapshot)" for the
// controller memory's write-back from that folder, "GetNVMBackup(snapshot)" for
// its backup (which leaves the file the root side writes), "SetPermissions(app)"
// and "SetSnapshotPermissions(app)" for the owners and modes of the archive's
// record (owner "archive") or the snapshot's (owner "snapshot"), and, from the
// core service's frames, "GetQuorithDb(snapshot)" and "SetQuorithDb(backup|
// snapshot)" for the database handed out or back. The chip-type query is left
// out; every other command is written as its text.
constexpr char kArchiveDatabase[] = "archive database";
constexpr char kSnapshotDatabase[] = "snapshot database";

class TimelineRunner final : public base::CommandRunner {
 public:
  TimelineRunner(std::vector<std::string>* timeline, const config::Settings* settings,
                 const WsCoreServer* core = nullptr)
      : timeline_(timeline), settings_(settings), core_(core) {}

  base::CommandResult RunShell(const std::string& line) override {
    Flush();
    if (!line.starts_with("zw_programmer ")) timeline_->push_back(line);
    if (before_command) before_command(line);
    return fake.RunShell(line);
  }
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    Flush();
    timeline_->push_back(Name(program, args));
    if (before_command) before_command(timeline_->back());
    base::CommandResult result = AsRootSide(program, args, fake.Run(program, args));
    if (result.error.ok() && args.size() == 4 && args[2] == "nvm-save") {
      WriteFile(args[3] + "/nvm2.zip", "controller memory");
    }
    return result;
  }
  // Writes the core service's frames received since the last call.
  void Flush() {
    if (core_ == nullptr) return;
    const std::vector<WsCoreServer::Frame> frames = core_->Received();
    for (; seen_ < frames.size(); ++seen_) {
      const std::string& data = frames[seen_].data;
      if (data.find("\"cmd\":\"get\"") != std::string::npos) {
        timeline_->push_back("GetQuorithDb(snapshot)");
      } else if (data.find("\"cmd\":\"edit\"") != std::string::npos) {
        const bool archive = data.find(base::EncodeBase64(kArchiveDatabase)) != std::string::npos;
        timeline_->push_back(archive ? "SetQuorithDb(backup)" : "SetQuorithDb(snapshot)");
      }
    }
  }
  FakeCommandRunner fake;
  // Called with each command's timeline entry before the command runs.
  std::function<void(const std::string&)> before_command;

 private:
  std::string Name(const std::string& program, const std::vector<std::string>& args) const {
    if (program == "sudo" && args.size() == 4 && args[2] == "nvm-recover") {
      return args[3] == settings_->SnapshotFile ? "SetNVMBackup(snapshot)" : "SetNVMBackup(backup)";
    }
    if (program == "sudo" && args.size() == 4 && args[2] == "nvm-save") {
      return "GetNVMBackup(snapshot)";
    }
    if (program == "sudo" && args.size() == 8 && args[2] == "set-owner") {
      return (args[5] == "snapshot" ? "SetSnapshotPermissions(" : "SetPermissions(") + args[3] +
             ")";
    }
    std::string text = program;
    for (const std::string& a : args) text += " " + a;
    return text;
  }

  std::vector<std::string>* timeline_;
  const config::Settings* settings_;
  const WsCoreServer* core_;
  size_t seen_ = 0;
};

// The fixture of the restore-side tests: a storage root whose two folders hold
// a core database each, a loopback core service, one timeline that the runner
// writes the hub's actions to, the fake clock, and the run's seams wired to
// them. A test sets the configured apps it needs, then calls WriteRecords.
class RestoreFixture : public ::testing::Test {
 protected:
  RestoreFixture() : runner_(&timeline_, &root_.settings(), &core_) {
    env_.clock = &clock_;
    env_.runner = &runner_;
    root_.settings().Websocket = "127.0.0.1";
    root_.settings().WsPort = core_.port();
    core_.SetDatabase("hub database");
    RestoreRoot::Write(root_.settings().TmpBackupPath + "/quorith_storage.sqlite",
                       kArchiveDatabase);
    RestoreRoot::Write(root_.settings().SnapshotFile + "/quorith_storage.sqlite",
                       kSnapshotDatabase);
    runner_.fake.OnPrefix("zw_programmer",
                          FakeCommandRunner::Exit(0, "Chip type: 7, chip version: 0\n"));
  }
  const config::Settings& settings() { return root_.settings(); }
  // The working folders of settings(), made afresh at each call.
  stage::StageFolder& Archive() { return stages_.Backup(); }
  stage::StageFolder& Snapshot() { return stages_.Snapshot(); }
  // The ownership records of both folders: the first file of each configured
  // app, owned by "archive" in the archive's and by "snapshot" in the snapshot's;
  // and in both folders a saved copy of every configured file, with its line
  // in that folder's manifest.
  void WriteRecords() {
    std::string archive;
    std::string snapshot;
    std::string archive_lines;
    std::string snapshot_lines;
    for (const auto& [app, lists] : root_.settings().Apps) {
      auto files = lists.find("files");
      if (files == lists.end() || files->second.empty()) continue;
      for (const std::string& path : files->second) {
        const std::string name = stage::StagedFileName(app, path);
        RestoreRoot::Write(root_.settings().TmpBackupPath + "/" + name, "archive copy of " + path);
        RestoreRoot::Write(root_.settings().SnapshotFile + "/" + name, "snapshot copy of " + path);
        const std::string line = app + "\t" + path + "\t";
        archive_lines += line + *stage::checksum(root_.settings().TmpBackupPath + "/" + name) + "\n";
        snapshot_lines += line + *stage::checksum(root_.settings().SnapshotFile + "/" + name) + "\n";
      }
      const std::string key = "\"" + app + "\":{\"" + files->second.front() + "\":";
      archive += (archive.empty() ? "" : ",") + key + "[\"0640\",\"archive\",\"archive\"]}";
      snapshot += (snapshot.empty() ? "" : ",") + key + "[\"0600\",\"snapshot\",\"snapshot\"]}";
    }
    RestoreRoot::Write(root_.settings().TmpBackupPath + "/app_file.info", "{" + archive + "}");
    RestoreRoot::Write(root_.settings().SnapshotFile + "/app_file.info", "{" + snapshot + "}");
    RestoreRoot::Write(stage::ManifestOf(root_.settings().TmpBackupPath), archive_lines);
    RestoreRoot::Write(stage::ManifestOf(root_.settings().SnapshotFile), snapshot_lines);
  }
  // Makes the hub fail the action the timeline names `event`, at its edge.
  void Fail(const std::string& event) {
    const std::string root_side = env_.paths.root_side;
    if (event == "SetQuorithDb(backup)") return core_.RefuseEditOf(kArchiveDatabase);
    if (event == "SetQuorithDb(snapshot)") return core_.RefuseEditOf(kSnapshotDatabase);
    if (event == "GetQuorithDb(snapshot)") return core_.SetGetRefused("\"database busy\"");
    const std::string folder =
        event.ends_with("(snapshot)") ? settings().SnapshotFile : settings().TmpBackupPath;
    if (event.starts_with("SetNVMBackup(")) {
      return runner_.fake.OnPrefix("sudo -n " + root_side + " nvm-recover " + folder,
                                   FakeCommandRunner::Exit(1));
    }
    if (event.starts_with("GetNVMBackup(")) {
      return runner_.fake.OnPrefix("sudo -n " + root_side + " nvm-save " + folder,
                                   FakeCommandRunner::Exit(1));
    }
    const bool snapshot = event.starts_with("SetSnapshotPermissions(");
    if (snapshot || event.starts_with("SetPermissions(")) {
      const std::string app = event.substr(event.find('(') + 1, event.size() - event.find('(') - 2);
      const std::string first = settings().Apps.at(app).at("files").front();
      return runner_.fake.OnPrefix("sudo -n " + root_side + " set-owner " + app + " " + first +
                                       (snapshot ? " snapshot" : " archive"),
                                   FakeCommandRunner::Exit(1));
    }
    ADD_FAILURE() << "no way to fail " << event;
  }
  // True when the log holds the line "<tag> value".
  bool Logged(const std::string& line) {
    auto lines = root_.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  RestoreRoot root_;
  StageFolders stages_{root_.settings()};
  std::vector<std::string> timeline_;
  WsCoreServer core_;
  TimelineRunner runner_;
  FakeClock clock_;
  base::Env env_;
};

}  // namespace testing_support
