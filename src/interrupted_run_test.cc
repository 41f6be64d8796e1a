// The kill points: a backup and a restore run against a hub whose services,
// app files and controller memory live on the disk (so that they outlive the
// run's process), and are stopped dead at every command in turn: a forked child
// killed with SIGKILL there (no cleanup of any kind), then the recovery; or sent
// SIGTERM there, then nothing (its orderly end must be enough). Each time every
// service must be up and every component the hub's own or the archive's, never
// a mix, and the snapshot must hold what the open record needs.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup_run.h"
#include "base/stop_signal.h"
#include "config/settings.h"
#include "exit_status.h"
#include "logger/logging.h"
#include "recover_run.h"
#include "restore_run.h"
#include "run_journal.h"
#include "run_state.h"
#include "testing/fake_clock.h"
#include "testing/https_server.h"
#include "testing/mosquitto_broker.h"
#include "testing/root_side_answer.h"
#include "testing/scratch_dir.h"
#include "testing/ws_core_server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteWholeFile;

constexpr char kRoot[] = "/usr/libexec/stowline/stowline-root";
const std::vector<std::string> kServices = {"dunmire", "zipgateway", "appA", "appB"};

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The hub's side of every command, acted out on the disk below `hub`: services
// are files holding "up" or "down", the controller memory is hub/nvm, and the
// root side's put-back copies the saved file over the app's file in one step.
// Every command is appended to hub/commands. At command number `stop_at` (from
// 0) it stops the run: SIGKILL to its own process, or SIGTERM, after which the
// command is ended unfinished as the real runner ends it.
class DiskHub final : public base::CommandRunner {
 public:
  enum class Stop { kNone, kKill, kTerm };
  // `refused`: an app file whose put-back from the archive the root side
  // refuses, writing nothing (as for a file system too full for it).
  DiskHub(std::string hub, Stop stop, size_t stop_at, std::string refused = "")
      : hub_(std::move(hub)), stop_(stop), stop_at_(stop_at), refused_(std::move(refused)) {}

  base::CommandResult RunShell(const std::string& line) override { return act(line); }
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    return act(line);
  }

 private:
  base::CommandResult act(const std::string& line) {
    {
      std::ofstream(hub_ + "/commands", std::ios::app) << line << "\n";
    }
    if (stop_ != Stop::kNone && calls_++ == stop_at_) {
      if (stop_ == Stop::kKill) ::kill(::getpid(), SIGKILL);
      ::kill(::getpid(), SIGTERM);
      if (base::StopPending()) {
        base::TakeStop();
        return {.output = "", .error = base::Error::New("command was ended: SIGTERM")};
      }
    }
    std::vector<std::string> w;
    for (size_t at = 0, next; at <= line.size(); at = next + 1) {
      next = line.find(' ', at);
      if (next == std::string::npos) next = line.size();
      w.push_back(line.substr(at, next - at));
    }
    const std::string side = std::string("sudo -n ") + kRoot + " ";
    if (line.starts_with(side + "service stop ")) return set(w[5], "down");
    if (line.starts_with(side + "service start ")) return set(w[5], "up");
    if (line.starts_with("/bin/systemctl stop ")) return set(w[2].substr(0, w[2].size() - 8), "down");
    if (line.starts_with("/bin/systemctl start ")) return set(w[2].substr(0, w[2].size() - 8), "up");
    if (line.starts_with(side + "nvm-save ")) {
      WriteWholeFile(w[4] + "/nvm2.zip", ReadFile(hub_ + "/nvm"));
    } else if (line.starts_with(side + "nvm-recover ")) {
      WriteWholeFile(hub_ + "/nvm", ReadFile(w[4] + "/nvm2.zip"));
    } else if (line.starts_with(side + "put-back ")) {
      if (!refused_.empty() && w[6] == refused_ && w[4].ends_with("/backup")) {
        return {.output = "", .error = base::Error::New("exit status 1")};
      }
      // A new file renamed over the old one, as the root side does.
      const std::string saved = w[4] + "/" + w[5] + "_" + baseName(w[6]);
      WriteWholeFile(w[6] + ".new", ReadFile(saved));
      fs::rename(w[6] + ".new", w[6]);
      return {.output = testing_support::PutBackAnswer(saved), .error = {}};
    } else if (line.starts_with("zw_programmer ")) {
      return {.output = "Chip type: 7, chip version: 0\n", .error = {}};
    }
    return {};
  }
  base::CommandResult set(const std::string& service, const char* state) {
    WriteWholeFile(hub_ + "/services/" + service, state);
    return {};
  }

  const std::string hub_;
  const Stop stop_;
  const size_t stop_at_;
  const std::string refused_;
  size_t calls_ = 0;
};

// Waits for the child's end through its pidfd, with a generous deadline;
// its wait status, or nothing when the deadline passed (the child is killed).
std::optional<int> awaitChild(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 120000);
    ::close(fd);
    if (ready != 1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return status;
}

class InterruptedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    root_ = dir_.path() + "/storage";
    hub_ = dir_.path() + "/hub";
    fs::create_directories(root_ + "/backup");
    fs::create_directories(root_ + "/snapshot");
    fs::create_directories(hub_ + "/services");
    WriteWholeFile(dir_.path() + "/status",
                   "Package: appA\nStatus: install ok installed\nVersion: 1.0\n\n");
    settings_.ChecksumFile = root_;
    settings_.TmpBackupPath = root_ + "/backup";
    settings_.SnapshotFile = root_ + "/snapshot";
    settings_.LogFilePath = dir_.path();
    settings_.LogLevel = "debug";
    settings_.Apps["appA"]["files"] = {hub_ + "/a1.conf", hub_ + "/a2.db"};
    settings_.Apps["appA"]["service"] = {"systemd"};
    settings_.Apps["appB"]["files"] = {hub_ + "/b.json"};
    settings_.Apps["appB"]["service"] = {"daemontools"};
    settings_.Websocket = "127.0.0.1";
    logger::LogInit(settings_);
    env_.clock = &clock_;
    env_.paths.dpkg_status = dir_.path() + "/status";
    env_.paths.broker_host = "127.0.0.1";
    env_.paths.broker_port = refusing_.port();
  }
  void TearDown() override {
    config::Settings quiet;
    quiet.LogFilePath = "/dev/null/stowline-no-log";
    logger::LogInit(quiet);
    fs::current_path(cwd_);
  }

  // The hub as `who` ("own" or "archive") has it, every service up, and a
  // fresh core service that hands out `who`'s database.
  void SetHub(const std::string& who) {
    for (const std::string& s : kServices) WriteWholeFile(hub_ + "/services/" + s, "up");
    // A file a case made a pipe is a file again.
    for (const char* f : {"/a1.conf", "/a2.db", "/b.json"}) fs::remove(hub_ + f);
    WriteWholeFile(hub_ + "/a1.conf", who + " a1");
    WriteWholeFile(hub_ + "/a2.db", who + " a2");
    WriteWholeFile(hub_ + "/b.json", who + " b");
    WriteWholeFile(hub_ + "/nvm", who + " nvm");
    core_ = std::make_unique<testing_support::WsCoreServer>();
    core_->SetDatabase(who + " database");
    settings_.WsPort = core_->port();
    fs::remove(hub_ + "/commands");
  }

  // Starts `run` in a forked child that stops at command `stop_at` as `stop`
  // says; its pid.
  pid_t StartChild(const std::function<Outcome(const base::Env&)>& run, DiskHub::Stop stop,
                   size_t stop_at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      DiskHub hub(hub_, stop, stop_at, refused_);
      base::Env env = env_;
      env.runner = &hub;
      if (!base::InstallStopSignals().ok()) ::_exit(100);
      ::_exit(ExitStatus(run(env)));
    }
    return pid;
  }

  // The same, waited for; its wait status.
  std::optional<int> RunChild(const std::function<Outcome(const base::Env&)>& run,
                              DiskHub::Stop stop, size_t stop_at) {
    return awaitChild(StartChild(run, stop, stop_at));
  }

  size_t CommandsRun() const {
    std::ifstream in(hub_ + "/commands");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  bool ServicesUp(const std::string& where) {
    bool good = true;
    for (const std::string& s : kServices) {
      if (ReadFile(hub_ + "/services/" + s) != "up") {
        ADD_FAILURE() << where << ": " << s << " is down";
        good = false;
      }
    }
    return good;
  }

  // Who wrote an app file: "own" or "archive"; a pipe is the hub's own.
  std::string WhoWrote(const std::string& file) const {
    if (fs::is_fifo(hub_ + file)) return "own";
    const std::string content = ReadFile(hub_ + file);
    return content.substr(0, content.find(' '));
  }

  // Every service up and every component whole; failures name `where`.
  bool HubConsistent(const std::string& where) {
    bool good = ServicesUp(where);
    auto whole = [&](const std::string& name, const std::vector<std::string>& values) {
      const bool own = values == std::vector<std::string>(values.size(), "own");
      const bool archive = values == std::vector<std::string>(values.size(), "archive");
      if (!own && !archive) {
        ADD_FAILURE() << where << ": " << name << " is a mix of the hub's and the archive's";
        good = false;
      }
    };
    auto who = [](const std::string& content) { return content.substr(0, content.find(' ')); };
    whole("appA", {WhoWrote("/a1.conf"), WhoWrote("/a2.db")});
    whole("appB", {WhoWrote("/b.json")});
    whole("nvm", {who(ReadFile(hub_ + "/nvm"))});
    const std::string db = core_->EditedDatabase();
    whole("quorith", {db.empty() ? "own" : who(db)});
    return good;
  }

  // What an open record names as changed is still in the snapshot.
  bool SnapshotHoldsWhatTheRecordNeeds(const std::string& where) {
    base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root_);
    if (!open || !*open) return true;
    bool good = true;
    for (const JournalComponent& c : (*open)->components) {
      if (c.state == kComponentOwn) continue;
      std::vector<std::string> needed;
      if (c.label == "quorith") needed = {"quorith_storage.sqlite"};
      if (c.label == "nvm") needed = {"nvm2.zip"};
      for (const std::string& p : c.paths) {
        // A file the snapshot could not read has no copy to lose.
        if (fs::is_fifo(p) || std::find(c.unsaved.begin(), c.unsaved.end(), p) != c.unsaved.end()) {
          continue;
        }
        if (c.label != "quorith" && c.label != "nvm") needed.push_back(c.label + "_" + baseName(p));
      }
      for (const std::string& name : needed) {
        if (!fs::exists(settings_.SnapshotFile + "/" + name)) {
          ADD_FAILURE() << where << ": the snapshot lost " << name << ", which " << c.label
                        << " needs";
          good = false;
        }
      }
    }
    return good;
  }

  // Neither the run nor its mend stopped a service beyond appA's.
  bool NothingElseStopped(const std::string& where) {
    std::ifstream in(hub_ + "/commands");
    bool good = true;
    for (std::string line; std::getline(in, line);) {
      for (const char* other : {"stop dunmire", "stop zipgateway", "stop appB"}) {
        if (line.find(other) == std::string::npos) continue;
        ADD_FAILURE() << where << ": " << line;
        good = false;
      }
    }
    return good;
  }

  // No root-side write of `label`'s files from the snapshot: its put-back from
  // the archive was refused, so nothing of it was the run's to undo.
  bool NoSnapshotPutBackOf(const std::string& label, const std::string& where) {
    std::ifstream in(hub_ + "/commands");
    bool good = true;
    const std::string put_back = "put-back " + settings_.SnapshotFile + " " + label + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.find(put_back) == std::string::npos) continue;
      ADD_FAILURE() << where << ": " << line;
      good = false;
    }
    return good;
  }

  // An open record that cannot be mended because the run wrote a file the
  // snapshot holds no copy of: the mend refuses naming the way out, and the
  // way out closes it with every service up and all else put back.
  bool ClosedByAccept(const std::string& unsaved, const std::string& where) {
    base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root_);
    if (!open || !*open) return false;
    bool entered = false;
    for (const JournalComponent& c : (*open)->components) {
      entered = entered || std::find(c.unsaved.begin(), c.unsaved.end(), hub_ + unsaved) !=
                               c.unsaved.end();
    }
    if (!entered) return false;
    DiskHub tools(hub_, DiskHub::Stop::kNone, 0);
    base::Env env = env_;
    env.runner = &tools;
    base::Error mended = MendInterruptedRun(settings_, env);
    bool good = !mended.ok() && mended.message().find(hub_ + unsaved) != std::string::npos &&
                mended.message().find(kAcceptCommand) != std::string::npos;
    EXPECT_TRUE(good) << where << ": " << mended.message();
    EXPECT_TRUE(AcceptInterruptedRun(settings_, env).ok()) << where;
    good = RecordClosed(where) && ServicesUp(where) && good;
    if (WhoWrote("/a1.conf") != "own") {
      ADD_FAILURE() << where << ": a1.conf was not put back";
      good = false;
    }
    return good;
  }

  bool RecordClosed(const std::string& where) {
    if (!fs::exists(root_ + "/" + kRunJournalFile)) return true;
    ADD_FAILURE() << where << ": the run journal is still open";
    return false;
  }

  // Makes the archive from the hub as "archive" and moves it out of the
  // storage root; its path.
  std::string MakeArchive() {
    SetHub("archive");
    DiskHub tools(hub_, DiskHub::Stop::kNone, 0);
    base::Env env = env_;
    env.runner = &tools;
    base::Result<GatheredBackup> gathered = backupFiles(settings_, {"-b"}, env);
    fs::current_path(cwd_);
    EXPECT_TRUE(gathered) << gathered.error().message();
    const std::string archive = dir_.path() + "/archive.zip";
    fs::rename(root_ + "/" + gathered->name, archive);
    return archive;
  }

  testing_support::ScratchDir dir_;
  fs::path cwd_;
  std::string root_;
  std::string hub_;
  config::Settings settings_;
  testing_support::FakeClock clock_;
  testing_support::RefusingPort refusing_;
  base::Env env_;
  std::unique_ptr<testing_support::WsCoreServer> core_;
  std::string refused_;
};

struct Tally {
  size_t tried = 0;
  size_t consistent = 0;
};

TEST_F(InterruptedRunTest, EveryKillPointOfABackupAndARestoreLeavesTheHubWhole) {
#if defined(__SANITIZE_THREAD__)
  // Each run is a child forked from this threaded process (the stand-in core
  // service serves on a thread), and the run starts threads of its own, which
  // ThreadSanitizer refuses in such a child. The runs' threads are checked by
  // the other tests; the normal and ASan builds walk the kill points.
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded "
                  "process";
#endif
  const std::string archive = MakeArchive();
  const std::vector<std::string> restore_args = {"-r", archive};
  const std::vector<std::string> app_only_args = {"-r", archive, "--only", "appA"};
  struct Run {
    const char* name;
    std::function<Outcome(const base::Env&)> run;
    // A run that, with what mends it, never stops the Z-Wave pair or appB.
    bool narrowed = false;
    // a2.db is a pipe, which the snapshot cannot copy: a killed run that had
    // begun to write it is closed by the way out instead of a mend.
    bool a2_unsaved = false;
    // b.json, whose put-back from the archive the root side refuses.
    std::string refused = "";
  };
  const std::vector<Run> runs = {
      {"backup",
       [this](const base::Env& env) { return startBackup(settings_, {"-b"}, env); }},
      {"restore",
       [this, &restore_args](const base::Env& env) {
         return startRestore(settings_, restore_args, env);
       }},
      {"app-only restore",
       [this, &app_only_args](const base::Env& env) {
         return startRestore(settings_, app_only_args, env);
       },
       true},
      {"app-only restore with a file the snapshot cannot copy",
       [this, &app_only_args](const base::Env& env) {
         return startRestore(settings_, app_only_args, env);
       },
       true, true},
      {"restore with a put-back the root side refuses",
       [this, &restore_args](const base::Env& env) {
         return startRestore(settings_, restore_args, env);
       },
       false, false, "/b.json"},
  };
  Tally tally;
  size_t accepted = 0;
  for (const Run& r : runs) {
    refused_ = r.refused.empty() ? "" : hub_ + r.refused;
    auto set_hub = [&] {
      SetHub("own");
      if (r.a2_unsaved) {
        fs::remove(hub_ + "/a2.db");
        ASSERT_EQ(::mkfifo((hub_ + "/a2.db").c_str(), 0600), 0);
      }
    };
    set_hub();
    const std::optional<int> whole = RunChild(r.run, DiskHub::Stop::kNone, 0);
    ASSERT_TRUE(whole.has_value());
    const size_t commands = CommandsRun();
    ASSERT_GE(commands, r.narrowed ? 4u : 6u) << r.name;
    for (DiskHub::Stop stop : {DiskHub::Stop::kKill, DiskHub::Stop::kTerm}) {
      const char* how = stop == DiskHub::Stop::kKill ? "SIGKILL" : "SIGTERM";
      for (size_t at = 0; at < commands; ++at) {
        const std::string where = std::string(r.name) + ", " + how + " at command " +
                                  std::to_string(at);
        SCOPED_TRACE(where);
        set_hub();
        const std::optional<int> status = RunChild(r.run, stop, at);
        ASSERT_TRUE(status.has_value()) << "the run did not end";
        ++tally.tried;
        bool good = true;
        if (r.a2_unsaved && ClosedByAccept("/a2.db", where)) {
          ++accepted;
          ++tally.consistent;
          continue;
        }
        if (stop == DiskHub::Stop::kKill) {
          EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
          good = SnapshotHoldsWhatTheRecordNeeds(where) && good;
          DiskHub tools(hub_, DiskHub::Stop::kNone, 0);
          base::Env env = env_;
          env.runner = &tools;
          base::Error mended = MendInterruptedRun(settings_, env);
          EXPECT_TRUE(mended.ok()) << mended.message();
          good = mended.ok() && good;
        } else {
          // The orderly end alone: no recovery runs.
          EXPECT_TRUE(WIFEXITED(*status)) << *status;
        }
        good = RecordClosed(where) && good;
        good = HubConsistent(where) && good;
        if (r.narrowed) good = NothingElseStopped(where) && good;
        if (!r.refused.empty()) good = NoSnapshotPutBackOf("appB", where) && good;
        if (good) ++tally.consistent;
      }
    }
  }
  std::cout << "kill points tried: " << tally.tried
            << " (every command of a backup, a restore and an app-only restore, of an app-only "
               "restore with a file the snapshot cannot copy and of a restore with a put-back "
               "the root side refuses, each with SIGKILL and SIGTERM); "
            << "hubs left consistent: " << tally.consistent << " of " << tally.tried << " ("
            << accepted << " closed with " << kAcceptCommand
            << " after the run had written the file without a copy)\n";
  EXPECT_EQ(tally.consistent, tally.tried);
}

// A signal during an upload, a download or the packing ends it at once: the
// cloud here takes the request and then stalls for ten minutes, beyond a
// stall limit of half an hour, so only the signal can end the run. A real
// SIGTERM from this process, sent once the run is at that step (a line of its
// log, the request at the server, its record of the packing), not before.
TEST_F(InterruptedRunTest, ASignalEndsATransferOrThePackingAndTheNextRunGoesAhead) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded "
                  "process";
#endif
  base::Result<std::unique_ptr<testing_support::HttpsServer>> started =
      testing_support::HttpsServer::Start();
  ASSERT_TRUE(started) << started.error().message();
  testing_support::HttpsServer& cloud = **started;
  env_.paths.cloud_ca_file = cloud.ca_file();
  env_.paths.cloud_stall_limit = std::chrono::minutes(30);
  env_.paths.download_dir = root_;
  const std::string body = cloud.scratch_dir() + "/archive.b64";
  WriteWholeFile(body, std::string(4 << 20, 'A'));
  const std::string log = dir_.path() + "/log.log";

  enum class Where { kUpload, kDownload, kPacking };
  const struct {
    const char* name;
    Where where;
  } rows[] = {{"upload", Where::kUpload}, {"download", Where::kDownload},
              {"packing", Where::kPacking}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetHub("own");
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().extension() == ".zip") fs::remove(e.path());
    }
    config::Settings settings = settings_;
    std::function<Outcome(const base::Env&)> run;
    std::function<bool()> at_step;
    const size_t log_before = fs::exists(log) ? fs::file_size(log) : 0;
    auto logged = [&log, log_before](const std::string& text) {
      return ReadFile(log).find(text, log_before) != std::string::npos;
    };
    switch (row.where) {
      case Where::kUpload: {
        settings.JwtToken = "t0ken";
        settings.UploadPath = cloud.Url("/upload");
        testing_support::HttpsRoute stalls;
        stalls.stall_reading_after = 4096;
        ASSERT_TRUE(cloud.Answer(stalls).ok());
        run = [&settings](const base::Env& env) { return startBackup(settings, {"-b"}, env); };
        at_step = [&logged] { return logged("Starting upload..."); };
        break;
      }
      case Where::kDownload: {
        settings.JwtToken = "t0ken";
        settings.FileHref = "archive-1";
        settings.CloudRootURL = cloud.Url("");
        testing_support::HttpsRoute stalls;
        stalls.status = 200;
        stalls.body_file = body;
        stalls.stall_sending_after = 1 << 20;
        ASSERT_TRUE(cloud.Answer(stalls).ok());
        run = [&settings](const base::Env& env) { return startRestore(settings, {"-r"}, env); };
        at_step = [&cloud] {
          base::Result<std::vector<testing_support::HttpsRequest>> got = cloud.Requests();
          return got && std::any_of(got->begin(), got->end(), [](const auto& r) {
                   return r.method == "GET" && r.path == "/archive-1";
                 });
        };
        break;
      }
      case Where::kPacking: {
        // Far more blocks than the packing reaches before the signal; sparse,
        // so it costs no disk.
        WriteWholeFile(hub_ + "/a2.db", "own a2");
        fs::resize_file(hub_ + "/a2.db", uintmax_t{1} << 30);
        run = [&settings](const base::Env& env) { return startBackup(settings, {"-b"}, env); };
        at_step = [this] {
          base::Result<std::optional<JournalRecord>> open = ReadRunJournal(root_);
          return open && *open && (*open)->packing;
        };
        break;
      }
    }
    const pid_t pid = StartChild(run, DiskHub::Stop::kNone, 0);
    {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      // Looks again each time the child has not ended within 20 ms.
      while (!at_step() && ::poll(&p, 1, 20) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
      }
      ::close(fd);
    }
    ASSERT_TRUE(at_step()) << "the run never reached the step";
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    const std::optional<int> status = awaitChild(pid);
    ASSERT_TRUE(status.has_value()) << "the run did not end on the signal";
    // The figure of bench/stop_latency.sh; the bound is not a test's to judge.
    std::cout << "signal to the end of the run: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms (" << row.name << ", fake hub)\n";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    base::Result<RunState> state = ReadRunState(root_);
    ASSERT_TRUE(state) << state.error().message();
    const std::optional<RunRecord>& record =
        row.where == Where::kDownload ? state->restore : state->backup;
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->interrupted, "SIGTERM");
    EXPECT_EQ(record->exit_status, 255);
    std::vector<std::string> archives;
    for (const auto& e : fs::directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".zip") || name.ends_with(".part")) archives.push_back(name);
    }
    if (row.where == Where::kUpload) {
      // Kept as after a failed upload: the hub still has its backup.
      ASSERT_EQ(archives.size(), 1u);
      EXPECT_EQ(record->archive, archives[0]);
      EXPECT_EQ(record->archive_stored, "kept");
      EXPECT_TRUE(logged("transfer ended: the run received SIGTERM"));
      EXPECT_TRUE(logged("Backup interrupted by SIGTERM: its upload was ended; the archive " +
                         archives[0] + " is kept in the storage root"));
    } else {
      EXPECT_EQ(archives, std::vector<std::string>{});
    }
    if (row.where == Where::kDownload) {
      EXPECT_TRUE(logged("GET " + cloud.Url("/archive-1") +
                         ": transfer ended: the run received SIGTERM"));
      EXPECT_FALSE(fs::exists(hub_ + "/commands")) << "the restore ran "
                                                   << ReadFile(hub_ + "/commands");
    }
    if (row.where == Where::kPacking) {
      EXPECT_TRUE(logged("Backup interrupted by SIGTERM: the services it stopped were started "
                         "again and no archive was kept"));
      EXPECT_TRUE(fs::is_empty(settings_.TmpBackupPath));
      WriteWholeFile(hub_ + "/a2.db", "own a2");
    }
    HubConsistent(row.name);
    RecordClosed(row.name);
    // The next day's backup goes ahead.
    const std::optional<int> next = RunChild(
        [this](const base::Env& env) { return startBackup(settings_, {"-b"}, env); },
        DiskHub::Stop::kNone, 0);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(WIFEXITED(*next) && WEXITSTATUS(*next) == 0) << *next;
    HubConsistent(std::string(row.name) + ", after the next backup");
  }
}

}  // namespace
