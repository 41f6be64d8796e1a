/*
 * Drives startBackup from start to end against real files and local HTTPS and websocket servers,
 * with the clock and the command runner faked, and the disk too where space or syncing matters.
 * SetUp lays out a small hub with one app file; a test then bends settings_, env_ or a server,
 * runs the backup and judges it by exit status, archives left, "main" log lines, recorded run
 * state and requests received. The HTTPS server is shared by the whole suite, so requests are
 * counted from a baseline and its answer is reset after each test.
 */
#include "backup_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "archive/local_archives.h"
#include "base/base64.h"
#include "base/command_runner.h"
#include "base/paths.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "restore_run.h"
#include "run_state.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/fake_disk_space.h"
#include "testing/https_server.h"
#include "testing/mosquitto_broker.h"
#include "testing/root_side_answer.h"
#include "testing/scratch_dir.h"
#include "testing/silent_server.h"
#include "testing/ws_core_server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeCommandRunner;
using testing_support::HttpsRoute;
using testing_support::HttpsServer;
using testing_support::ScratchDir;

// Searched for in the log and the state file to show that the token does not leak there, so it
// must be a text that would not turn up in them by chance.
constexpr char kToken[] = "run-token-77a1";
// Ends in a space, so that what follows the prefix in a command line is exactly the folder the
// image is to be written to.
constexpr char kGatewayBackup[] = "sudo -n /usr/libexec/stowline/stowline-root nvm-save ";
constexpr char kDevice[] = "/dev/test/zwave";

// The Z-Wave tools as the run sees them: scripted replies from a fake runner,
// and the gateway's backup script leaves the file it was asked to write.
class ZWaveTools final : public base::CommandRunner {
 public:
  base::CommandResult RunShell(const std::string& line) override { return fake.RunShell(line); }
  // Asks the fake for the scripted reply first, and plays the part of the backup script only when
  // that reply is a success. A scripted failure such as Exit(3) thus leaves no nvm2.zip behind.
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    base::CommandResult result =
        testing_support::AsRootSide(program, args, fake.Run(program, args));
    // Program and arguments are joined by single spaces to match the form of kGatewayBackup. A
    // line ending in "nvm-save /x/backup" makes the file /x/backup/nvm2.zip.
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    if (result.error.ok() && line.starts_with(kGatewayBackup)) {
      // Each backup of the controller gives a different image, as a live network does.
      std::ofstream(line.substr(std::string_view(kGatewayBackup).size()) + "/nvm2.zip")
          << "nvm2 image " << ++images;
    }
    return result;
  }
  // Public so that tests can script replies and look at the calls made.
  FakeCommandRunner fake;
  int images = 0;
};

class BackupRunTest : public ::testing::Test {
 protected:
  // The server is started once for all tests. If that fails, https_ stays null and the check at
  // the top of SetUp fails each test instead of letting it use a null pointer.
  static void SetUpTestSuite() {
    auto started = HttpsServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Gives up the smart pointer's ownership; TearDownTestSuite deletes the server.
    https_ = started->release();
  }
  static void TearDownTestSuite() {
    delete https_;
    https_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(https_, nullptr);
    // Kept because the run changes the process's working directory, which TearDown puts back.
    cwd_ = fs::current_path();
    const std::string root = temp_.path();
    // The storage root exists but its backup folder does not: the run has to make that itself.
    fs::create_directories(root + "/storage");
    fs::create_directories(root + "/hub");
    temp_.Write("hub/lights.json", "{\"scenes\":3}");
    temp_.Write("status",
                "Package: quorith\nStatus: install ok installed\nVersion: 4.2.0\n\n"
                "Package: zvlights\nStatus: install ok installed\nVersion: 1.0.3\n\n");

    // The logger is set up through settings of its own, at debug level, since the progress lines
    // the tests compare are debug lines.
    config::Settings log_settings;
    log_settings.LogFilePath = temp_.File("log");
    log_settings.LogLevel = "debug";
    logger::LogInit(log_settings);

    settings_.ChecksumFile = root + "/storage";
    settings_.TmpBackupPath = root + "/storage/backup";
    settings_.SnapshotFile = root + "/storage/snapshot";
    settings_.Apps["zvlights"]["files"] = {root + "/hub/lights.json"};
    settings_.Apps["zvlights"]["service"] = {"systemd"};
    settings_.Websocket = "127.0.0.1";
    // The port is chosen when the test's own core server starts. Tests that need a refusing or
    // silent core point this at another server.
    settings_.WsPort = core_.port();
    settings_.UploadPath = https_->Url("/backups");
    core_.SetDatabase("core database bytes");

    tools_.fake.OnPrefix("zw_programmer",
                         FakeCommandRunner::Exit(0, "Chip type: 7, chip version: 0\n"));
    // env_ keeps bare pointers to the fixture's clock and tools, which live as long as it does.
    env_.clock = &clock_;
    env_.runner = &tools_;
    env_.paths.dpkg_status = temp_.File("status");
    env_.paths.zwave_device = kDevice;
    // Lets the upload verify the test server's certificate, which no public authority has signed.
    env_.paths.cloud_ca_file = https_->ca_file();

    // The shared server remembers the requests of earlier tests; this count is where the present
    // test begins.
    auto before = https_->Requests();
    ASSERT_TRUE(before.has_value());
    seen_requests_ = before->size();
  }
  void TearDown() override {
    config::Settings quiet;
    // Nothing can be created below /dev/null, as it is no folder. This takes the process-wide
    // logger off the scratch folder, which goes away with the test.
    quiet.LogFilePath = "/dev/null/stowline-no-log";
    logger::LogInit(quiet);
    // Packing moves the process into the working folder.
    fs::current_path(cwd_);
    // Puts back the accepting answer, so a refusal scripted by this test does not reach the next
    // one.
    ASSERT_TRUE(https_->Answer(HttpsRoute{}).ok());
  }

  // Looks at the storage root alone, not below it, so the nvm2.zip in the working folder is not
  // counted. The folder is read in no fixed order, which is why tests that expect several archives
  // sort them.
  std::vector<std::string> Archives() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(settings_.ChecksumFile)) {
      if (e.path().extension() == ".zip") names.push_back(e.path().filename());
    }
    return names;
  }
  // is_empty throws when the folder does not exist, so this is for runs that got far enough to
  // make it.
  bool WorkingFolderEmpty() const { return fs::is_empty(settings_.TmpBackupPath); }
  // Restores `archive` on this hub (its site-sync request to a broker of its
  // own) and returns the root side's write-backs it ran, in order, without the
  // "sudo -n <root side> " before them. The core service keeps the database.
  std::vector<std::string> RestoredFrom(const std::string& archive) {
    base::Result<std::unique_ptr<testing_support::MosquittoBroker>> broker =
        testing_support::MosquittoBroker::Start();
    EXPECT_TRUE(broker.has_value()) << broker.error().message();
    // Returns by hand after EXPECT, because ASSERT works only in functions that return void.
    if (!broker) return {};
    env_.paths.broker_host = "127.0.0.1";
    env_.paths.broker_port = (*broker)->port();
    // The backup's own commands are in the same list, so the scan starts after them.
    const size_t calls_before = tools_.fake.calls().size();
    EXPECT_EQ(ExitStatus(startRestore(settings_, {"-r", archive}, env_)), kExitSuccess);
    std::vector<std::string> put_back;
    const std::vector<std::string> calls = tools_.fake.texts();
    const std::string root_side = "sudo -n /usr/libexec/stowline/stowline-root ";
    for (size_t i = calls_before; i < calls.size(); ++i) {
      const std::string& call = calls[i];
      // Other root-side calls the restore makes are passed over; the two verbs kept here are the
      // ones that write data back.
      if (call.starts_with(root_side + "put-back ") ||
          call.starts_with(root_side + "nvm-recover ")) {
        put_back.push_back(call.substr(root_side.size()));
      }
    }
    return put_back;
  }

  // The log lines of a tag, without time stamps and tag.
  std::vector<std::string> LogLines(const std::string& tag) const {
    // A log line is a time stamp of 20 characters, its space included, then "<tag> " and the text.
    // For "main" the head is 7 characters long, so the text starts at index 27. The length check
    // comes first because compare throws when its start lies past the end of a shorter line.
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(temp_.File("log/log.log")));
    const std::string head = "<" + tag + "> ";
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 20 && line.compare(20, head.size(), head) == 0) {
        lines.push_back(line.substr(20 + head.size()));
      }
    }
    return lines;
  }

  // Returns everything since SetUp on each call and does not move the baseline. A test that runs
  // several backups must subtract the count it took before each one.
  std::vector<testing_support::HttpsRequest> NewRequests() {
    auto all = https_->Requests();
    EXPECT_TRUE(all.has_value());
    if (!all) return {};
    return {all->begin() + static_cast<long>(seen_requests_), all->end()};
  }

  // The entry names of an archive, listed by Info-ZIP.
  std::vector<std::string> Entries(const std::string& archive) {
    // Needs the unzip program on the machine. A separate tool reads the archive, so a mistake
    // shared by the program's own packing and unpacking would still show. The names keep the
    // archive's order, which one test relies on.
    base::CommandResult listed = base::RealCommandRunner().Run("unzip", {"-Z1", archive});
    EXPECT_TRUE(listed.error.ok()) << listed.error.message();
    std::vector<std::string> names;
    std::istringstream in(listed.output);
    for (std::string name; std::getline(in, name);) names.push_back(name);
    return names;
  }

  // A bare static pointer, since the server outlives each fixture object.
  static HttpsServer* https_;
  ScratchDir temp_;
  fs::path cwd_;
  testing_support::FakeClock clock_;
  ZWaveTools tools_;
  testing_support::WsCoreServer core_;
  config::Settings settings_;
  base::Env env_;
  size_t seen_requests_ = 0;
};

HttpsServer* BackupRunTest::https_ = nullptr;

// Listed in byte order, as tests sort an archive's names before comparing; '.' sorts before '_',
// so app.info precedes app_file.info. A component added to the backup needs its entry here, in its
// place.
const std::vector<std::string> kEntries = {
    "app.info",        "app_file.info", "checksum.md5", "hub.info", "nvm2.zip",
    "quorith_storage.sqlite", "zvlights_lights.json"};

// The complete "main" log of a good run without upload, in order. Compared whole, it also proves
// that no error was logged under that tag. The last line shows the fixed storage root from the
// message, not the scratch folder the test really uses.
std::vector<std::string> ProgressLines(const std::string& working_folder,
                                       const std::string& archive) {
  return {"Creating backup folder...",
          "Emptying the working folder " + working_folder + "...",
          "Reading application list...",
          "Creating checksum...",
          "Initializing Pellarin info...",
          "Collecting Pellarin info...",
          "Starting NVM backup...",
          "Starting Quorith database backup...",
          "Starting zv services backup...",
          "-----------------------",
          "Backup file is stored at: /var/lib/zelvano/stowline/" + archive};
}

TEST_F(BackupRunTest, WithoutATokenTheArchiveStaysAndNothingIsSent) {
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitSuccess);

  std::vector<std::string> archives = Archives();
  // Must stop the test on a mismatch, as archives[0] is read next.
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].starts_with("zv-backup_"));
  std::vector<std::string> entries = Entries(settings_.ChecksumFile + "/" + archives[0]);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, kEntries);
  EXPECT_TRUE(WorkingFolderEmpty());
  EXPECT_EQ(LogLines("main"), ProgressLines(settings_.TmpBackupPath, archives[0]));
  EXPECT_TRUE(NewRequests().empty());
  // One connection to the core service is all a backup makes.
  EXPECT_EQ(core_.Accepted(), 1);
}

TEST_F(BackupRunTest, AnAcceptedUploadRemovesTheArchive) {
  settings_.JwtToken = kToken;
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b", "--jwt-token", kToken}, env_)), kExitSuccess);

  EXPECT_TRUE(Archives().empty());
  EXPECT_TRUE(WorkingFolderEmpty());
  std::vector<std::string> main_lines = LogLines("main");
  ASSERT_FALSE(main_lines.empty());
  // Also shows that the local archive was removed without trouble: a failed removal would log
  // further lines after this one.
  EXPECT_EQ(main_lines.back(), "Cloud upload is done");

  // What the service received is the archive itself.
  std::vector<testing_support::HttpsRequest> requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/backups");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
  std::string body = requests[0].Body();
  const std::string head = "{\"Name\":\"\",\"Content\":\"";
  // The archive travels as base64 inside a small JSON object. Checking head and tail first makes
  // the cut below valid.
  ASSERT_TRUE(body.starts_with(head) && body.ends_with("\"}"));
  base::Base64StreamDecoder decoder;
  std::string zip;
  // Takes the text between the head and the closing quote and brace; those two characters are the
  // 2 subtracted. Anything that is not base64 in between makes the decoder fail.
  ASSERT_TRUE(decoder.Feed(std::string_view(body).substr(head.size(), body.size() - head.size() - 2),
                           &zip).ok());
  ASSERT_TRUE(decoder.Finish().ok());
  // Stored as a file so that unzip can list it, which proves that a complete archive arrived and
  // not just some bytes.
  std::string received = temp_.Write("received.zip", zip);
  std::vector<std::string> entries = Entries(received);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, kEntries);
  EXPECT_EQ(testing_support::ReadFile(temp_.File("log/log.log")).find(kToken), std::string::npos);
}

TEST_F(BackupRunTest, ARefusedUploadKeepsTheArchiveAndFails) {
  HttpsRoute refuse;
  // The uploader takes 201 as a refusal although HTTP counts it among the successes; the run
  // accepts the default answer of the test server.
  refuse.status = 201;
  ASSERT_TRUE(https_->Answer(refuse).ok());
  settings_.JwtToken = kToken;

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);

  // The local copy goes only after an accepted upload, so here it must remain.
  EXPECT_EQ(Archives().size(), 1u);
  EXPECT_EQ(NewRequests().size(), 1u);
  std::vector<std::string> main_lines = LogLines("main");
  ASSERT_FALSE(main_lines.empty());
  // No "Backup FAILED" follows: the backup itself was made, and that line is for runs that end
  // without an archive.
  EXPECT_EQ(main_lines.back(), "201 Created");
}

TEST_F(BackupRunTest, NoCloudListeningKeepsTheArchiveAndFails) {
  // A port with no listener, so the connection itself fails and no HTTP answer ever comes. The
  // outcome must be the same as for a refusal.
  auto port = testing_support::UnusedLoopbackPort();
  ASSERT_TRUE(port.has_value());
  settings_.UploadPath = "https://127.0.0.1:" + std::to_string(*port) + "/backups";
  settings_.JwtToken = kToken;

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);
  EXPECT_EQ(Archives().size(), 1u);
}

TEST_F(BackupRunTest, AFailedControllerBackupStopsTheRunBeforeTheDatabase) {
  // The tool's exit status 3 becomes the "exit status 3" line expected below.
  tools_.fake.OnPrefix(kGatewayBackup, FakeCommandRunner::Exit(3));
  settings_.JwtToken = kToken;

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);

  EXPECT_TRUE(Archives().empty());
  EXPECT_EQ(LogLines("main"),
            (std::vector<std::string>{"Creating backup folder...",
                                      "Emptying the working folder " + settings_.TmpBackupPath +
                                          "...",
                                      "Reading application list...",
                                      "Creating checksum...", "Initializing Pellarin info...",
                                      "Collecting Pellarin info...", "Starting NVM backup...",
                                      "exit status 3", "Backup FAILED"}));
  // The gathering steps run in a fixed order and the first failure ends them, so the core service
  // was never contacted.
  EXPECT_EQ(core_.Accepted(), 0);
  EXPECT_FALSE(fs::exists(settings_.TmpBackupPath + "/zvlights_lights.json"));
  EXPECT_TRUE(NewRequests().empty());
}

// The outcome as the state file records it, for each way a backup ends, and
// what retention does with the archives already there (KeepLocalBackups 2).
TEST_F(BackupRunTest, RecordsItsOutcomeAndPrunesOnlyAfterAKeptArchive) {
  // Two archives named as the backup names its own, the first the older by the time in its name.
  // Retention has to choose between them by age.
  const std::string old1 = "zv-backup_20200101000000.zip";
  const std::string old2 = "zv-backup_20200102000000.zip";
  // An archive with a name of another form. Retention must leave it alone and not count it, so it
  // is expected to remain in every row.
  const std::string downloaded = "1577836800000000000.zip";
  struct Case {
    const char* name;
    int refuse_upload_with;  // 0: accept
    bool with_token;
    const char* token_file;  // nullptr: none configured; "missing": configured, not there
    bool fail_controller;
    int want_status;
    std::string want_stored;
    // For rows that succeed, the loop replaces this with the app version message, since that is
    // the last error such a run logs.
    std::string want_last_error;
    std::vector<std::string> want_left;  // of old1, old2, downloaded
  } cases[] = {
      {"kept", 0, false, nullptr, false, kExitSuccess, "kept", "", {old2, downloaded}},
      {"uploaded", 0, true, nullptr, false, kExitSuccess, "uploaded", "",
       {old1, old2, downloaded}},
      {"uploaded with the token file", 0, false, "token", false, kExitSuccess, "uploaded", "",
       {old1, old2, downloaded}},
      {"upload refused", 201, true, nullptr, false, kExitFailure, "kept", "<main> 201 Created",
       {old2, downloaded}},
      {"token file missing", 0, false, "missing", false, kExitFailure, "kept",
       "<main> cannot open secret file " + temp_.File("missing") + ": No such file or directory",
       {old2, downloaded}},
      {"failed backup", 0, false, nullptr, true, kExitFailure, "", "<main> Backup FAILED",
       {old1, old2, downloaded}},
  };
  // The fixture's hub lacks one app's package record: a good backup logs that as an error.
  const std::string app_version = "<backup> Couldn't find app version infomation : zvlights";
  // Taken by reference and not const because the loop fills in want_last_error.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want_status == kExitSuccess) c.want_last_error = app_version;
    // Clears the state file along with the archives, so the record read below was written by this
    // row's run. Folders stay.
    for (const fs::directory_entry& e : fs::directory_iterator(settings_.ChecksumFile)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    for (const std::string& name : {old1, old2, downloaded}) {
      testing_support::WriteWholeFile(settings_.ChecksumFile + "/" + name, "old");
    }
    HttpsRoute route;
    if (c.refuse_upload_with != 0) route.status = c.refuse_upload_with;
    // Set for each row, also to the accepting default, so that a refusal does not carry over into
    // the next row.
    ASSERT_TRUE(https_->Answer(route).ok());
    // The token comes from the settings or from the file, never both, so each source is tested by
    // itself.
    settings_.JwtToken = c.with_token ? kToken : "";
    settings_.JwtTokenFile = c.token_file == nullptr ? "" : temp_.File(c.token_file);
    if (c.token_file != nullptr && std::string_view(c.token_file) == "token") {
      // Written with a line end, as an editor would leave it. The Authorization check below
      // compares the whole header, so the line end must have been dropped.
      testing_support::WriteWholeFile(settings_.JwtTokenFile, std::string(kToken) + "\n");
      ASSERT_EQ(::chmod(settings_.JwtTokenFile.c_str(), 0600), 0);
    }
    // The new archive counts as one of the two. With old1, old2 and the new one there are three,
    // so old1 goes. After an accepted upload or a failed backup there is no pruning and both old
    // ones stay.
    settings_.KeepLocalBackups = 2;
    const size_t requests_before = NewRequests().size();
    // The last row: the rule stays for the rest of the test.
    if (c.fail_controller) tools_.fake.OnPrefix(kGatewayBackup, FakeCommandRunner::Exit(3));
    // Gives each row a start time of its own, so that the recorded start can be tied to this run.
    clock_.Advance(std::chrono::seconds(90));
    const std::string started = UtcText(clock_.Now());

    EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), c.want_status);

    base::Result<RunState> state = ReadRunState(settings_.ChecksumFile);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->backup.has_value());
    const RunRecord& r = *state->backup;
    EXPECT_EQ(r.kind, "backup");
    EXPECT_EQ(r.started, started);
    EXPECT_EQ(r.exit_status, c.want_status);
    // The record keeps the last error with its tag in front, which is why the expected texts start
    // with "<main>" or "<backup>".
    EXPECT_EQ(r.last_error, c.want_last_error);
    EXPECT_EQ(r.archive_stored, c.want_stored);
    std::vector<std::string> left;
    std::string made;
    // The run's own archive is found by elimination: whatever is not one of the three files laid
    // out above.
    for (const std::string& name : Archives()) {
      if (name == old1 || name == old2 || name == downloaded) {
        left.push_back(name);
      } else {
        made = name;
      }
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> want_left = c.want_left;
    std::sort(want_left.begin(), want_left.end());
    EXPECT_EQ(left, want_left);
    if (c.want_stored == "kept") {
      EXPECT_EQ(r.archive, made);
      EXPECT_EQ(r.archive_size, fs::file_size(settings_.ChecksumFile + "/" + made));
    } else if (c.want_stored == "uploaded") {
      EXPECT_EQ(made, "");
      std::vector<testing_support::HttpsRequest> requests = NewRequests();
      // NewRequests() still includes the earlier rows, so exactly one more than before is
      // expected.
      ASSERT_EQ(requests.size(), requests_before + 1);
      EXPECT_EQ(requests.back().Header("Authorization"), std::string("Bearer ") + kToken);
      EXPECT_TRUE(r.archive.starts_with("zv-backup_")) << r.archive;
      // The size is measured before the upload, so the record has it even though the file is gone
      // by now.
      EXPECT_GT(r.archive_size, 0u);
    } else {
      EXPECT_EQ(made, "");
      EXPECT_EQ(r.archive, "");
    }
  }
  EXPECT_EQ(testing_support::ReadFile(settings_.ChecksumFile + "/" + kRunStateFile)
                .find(kToken),
            std::string::npos);
  // The log runs on through all the rows, so this covers accepted, refused and failed runs at
  // once.
  EXPECT_EQ(testing_support::ReadFile(temp_.File("log/log.log")).find(kToken), std::string::npos);
}

// The archive and its folder reach the disk before the archive is named,
// sent, recorded or counted: at the sync, retention has removed nothing, no
// request has gone out and the state file holds no word of this run. A sync
// that fails leaves the run failed with no archive, and the older ones kept.
TEST_F(BackupRunTest, TheArchiveIsOnTheDiskBeforeItCounts) {
  const std::string old = "zv-backup_20200101000000.zip";
  struct Case {
    const char* name;
    bool with_token;
    bool sync_fails;
    int want_status;
    // With KeepLocalBackups at 1 the old archive is pruned when the new one is kept. It stays
    // after an upload, which prunes nothing, and after a failed sync, where the run ends before
    // retention is reached.
    bool want_old_left;
    size_t want_requests;
  } cases[] = {
      {"kept", false, false, kExitSuccess, false, 0},
      {"uploaded", true, false, kExitSuccess, true, 1},
      {"the sync fails", true, true, kExitFailure, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::directory_entry& e : fs::directory_iterator(settings_.ChecksumFile)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    testing_support::WriteWholeFile(settings_.ChecksumFile + "/" + old, "old");
    settings_.JwtToken = c.with_token ? kToken : "";
    settings_.KeepLocalBackups = 1;
    clock_.Advance(std::chrono::seconds(90));
    const std::string started = UtcText(clock_.Now());
    const size_t requests_before = NewRequests().size();

    testing_support::FakeDiskSpace disk;
    // 2^40 bytes free (1 TiB), so that lack of space cannot be what ends a run here.
    disk.Mount(temp_.path(), uint64_t{1} << 40);
    // What the outside world could see at the moment of one sync.
    struct AtSync {
      bool archive_there = false;
      bool old_there = false;
      size_t requests = 0;
      bool state_names_this_run = false;
    };
    std::vector<AtSync> seen;
    // Called from within the run, at each sync, which is the one moment when the order of sync and
    // later steps can be observed.
    disk.on_sync = [&](const std::string& path) {
      AtSync at;
      // Both kinds are accepted because the archive is synced first and then the folder that holds
      // it.
      at.archive_there = fs::is_regular_file(path) || fs::is_directory(path);
      at.old_there = fs::exists(settings_.ChecksumFile + "/" + old);
      at.requests = NewRequests().size() - requests_before;
      base::Result<RunState> state = ReadRunState(settings_.ChecksumFile);
      // Compares the start time, since a record of some earlier run would not break the rule. When
      // there is no state file or no backup record the result is false.
      at.state_names_this_run = state && state->backup && state->backup->started == started;
      seen.push_back(at);
      return c.sync_fails ? base::PosixError("fsync " + path, EIO) : base::Error();
    };
    env_.disk = &disk;

    EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), c.want_status);
    // `disk` dies at the end of this round, so env_ must not go on pointing at it.
    env_.disk = &base::RealDiskSpace();

    // The packing's own syncs (if any) come first; the archive's two are last.
    const std::vector<std::string>& synced = disk.synced();
    ASSERT_GE(synced.size(), c.sync_fails ? 1u : 2u);
    // A good run ends with two syncs, archive then folder, so the archive is the last but one.
    // When the archive's sync fails the folder's never happens, and the archive is the last. With
    // two entries in all, a good run gives index 0.
    const size_t archive_sync = synced.size() - (c.sync_fails ? 1 : 2);
    const std::string archive_path = synced[archive_sync];
    EXPECT_EQ(base::SplitPath(archive_path).dir, settings_.ChecksumFile);
    EXPECT_TRUE(archive::IsBackupArchiveName(base::SplitPath(archive_path).base))
        << archive_path;
    if (!c.sync_fails) {
      // Without the folder's sync, the file's data could be on the disk while its name is not.
      EXPECT_EQ(synced.back(), settings_.ChecksumFile);
    }
    // `seen` gets one entry per sync, so the index found in `synced` fits it too.
    for (size_t i = archive_sync; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].archive_there);
      EXPECT_TRUE(seen[i].old_there);
      EXPECT_EQ(seen[i].requests, 0u);
      EXPECT_FALSE(seen[i].state_names_this_run);
    }
    EXPECT_EQ(fs::exists(settings_.ChecksumFile + "/" + old), c.want_old_left);
    EXPECT_EQ(NewRequests().size() - requests_before, c.want_requests);
    base::Result<RunState> state = ReadRunState(settings_.ChecksumFile);
    ASSERT_TRUE(state && state->backup) << (state ? "no backup record" : state.error().message());
    EXPECT_EQ(state->backup->started, started);
    if (c.sync_fails) {
      // The run has to delete an archive it could not sync, or a later look at the storage root
      // would take it for a backup.
      EXPECT_FALSE(fs::exists(archive_path));
      EXPECT_EQ(state->backup->archive, "");
      EXPECT_EQ(LogLines("main").back(), "Backup FAILED");
      EXPECT_THAT(LogLines("main"),
                  ::testing::Contains("fsync " + archive_path + ": Input/output error"));
    }
  }
}

// A storage root whose name holds ".zip" is a folder like any other: the run
// empties its working folder and keeps the archives beside it, the earlier
// one and its own.
TEST_F(BackupRunTest, AStorageRootNamedLikeAnArchiveKeepsItsArchives) {
  // The ".zip" stands in the middle of the folder's name, so every path below it contains the text
  // too. Code that told archives by searching the whole path for it would go wrong here.
  const std::string root = temp_.File("hub.zip.d");
  fs::create_directories(root);
  settings_.ChecksumFile = root;
  settings_.TmpBackupPath = root + "/backup";
  settings_.SnapshotFile = root + "/snapshot";
  const std::string earlier = "zv-backup_20200101000000.zip";
  temp_.Write("hub.zip.d/" + earlier, "an earlier archive");
  fs::create_directories(settings_.TmpBackupPath);
  // A stray archive inside the working folder. It must be removed before the new backup is
  // gathered; the entry list at the end shows that it was not packed.
  temp_.Write("hub.zip.d/backup/left.zip", "left by a run that ended early");

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitSuccess);

  std::vector<std::string> archives = Archives();
  std::sort(archives.begin(), archives.end());
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0], earlier);
  EXPECT_TRUE(archives[1].starts_with("zv-backup_")) << archives[1];
  EXPECT_TRUE(WorkingFolderEmpty());
  std::vector<std::string> entries = Entries(root + "/" + archives[1]);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, kEntries);
}

TEST_F(BackupRunTest, AFailedBackupLeavesNothingThatSpoilsTheNextArchive) {
  // The first backup gets past the controller and fails at the core database,
  // leaving its manifest and staged files behind.
  testing_support::WsCoreServer refusing;
  // The refusal arrives as a JSON string with its quotes. The log line expected below shows it
  // without them.
  refusing.SetGetRefused(R"("database busy")");
  settings_.WsPort = refusing.port();
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);
  // The working folder is emptied after a failure only for lack of space or a stop signal, so a
  // refused database leaves these files. Checking for them makes sure that the second run really
  // has something stale to deal with.
  ASSERT_TRUE(fs::exists(settings_.TmpBackupPath + "/checksum.md5"));
  ASSERT_TRUE(fs::exists(settings_.TmpBackupPath + "/nvm2.zip"));
  std::vector<std::string> main_lines = LogLines("main");
  ASSERT_GE(main_lines.size(), 2u);
  // Last but one, as "Backup FAILED" closes the log of a failed gathering.
  EXPECT_EQ(main_lines[main_lines.size() - 2],
            "quorith refused to hand out its database: database busy");

  settings_.WsPort = core_.port();
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitSuccess);
  std::vector<std::string> archives = Archives();
  // One archive, since the first run ended before packing.
  ASSERT_EQ(archives.size(), 1u);
  const std::string archive = settings_.ChecksumFile + "/" + archives[0];

  // The good archive restores on the same hub: its manifest holds only its own
  // lines, so exactly its three components are put back.
  EXPECT_EQ(RestoredFrom(archive), (std::vector<std::string>{
                                       "nvm-recover " + settings_.TmpBackupPath,
                                       "put-back " + settings_.TmpBackupPath + " zvlights " +
                                           temp_.File("hub/lights.json")}));
  // The database goes back through the core service and not through a root-side command, so it is
  // checked separately.
  EXPECT_EQ(core_.EditedDatabase(), "core database bytes");
}

TEST_F(BackupRunTest, ACoreServiceThatNeverCompletesTheHandshakeFailsTheRunAtTheLimit) {
  // Takes the connection but never answers, so a limit on connecting alone would not end the wait.
  testing_support::SilentServer silent;
  settings_.WsPort = silent.port();
  env_.paths.core_connect_limit = std::chrono::milliseconds(1000);

  // Measured in real time because the wait is on a real socket; the fixture's fake clock would not
  // show how long it lasted.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_LT(took, std::chrono::seconds(30));  // Far below the 60 s default.
  EXPECT_TRUE(Archives().empty());
  std::vector<std::string> main = LogLines("main");
  ASSERT_GE(main.size(), 3u);
  EXPECT_EQ(main[main.size() - 3], "Starting Quorith database backup...");
  EXPECT_EQ(main[main.size() - 2], "no connection to ws://" + silent.host() +
                                       "/ws within 1 s: timed out before the handshake completed");
  EXPECT_EQ(main.back(), "Backup FAILED");
  // Proves that the connection was accepted, so it was the handshake that timed out and not the
  // connecting.
  EXPECT_TRUE(silent.WaitForAccepted(1, std::chrono::seconds(30)));
}

// A backup carries the hub's secrets: whatever the mask, everything the run
// makes is readable by the service user alone, and folders an earlier version
// left wider are narrowed. The archive's entries record the staged files'
// modes as they were when packed; the controller memory is the gateway tool's
// own file and keeps the mode the tool gave it.
TEST_F(BackupRunTest, EverythingTheRunMakesIsPrivateAtAnyMask) {
  HttpsRoute refuse;
  refuse.status = 201;  // The archive stays, as after any failed upload.
  ASSERT_TRUE(https_->Answer(refuse).ok());
  settings_.JwtToken = kToken;
  // The source is readable by all, while its entry must come out as "-rw-------": the mode is not
  // to be taken over from the app's file.
  ASSERT_EQ(::chmod(temp_.File("hub/lights.json").c_str(), 0644), 0);
  // With mask 022 some bits would be cleared by the system anyway. With mask 0 nothing is, so
  // private modes must come from the program itself.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing_support::ScopedUmask scoped(mask);
    // A root of its own for each round. to_string writes decimal, so mask 022 gives "storage-18".
    // The separate names also keep the first round's log lines from satisfying the second round's
    // search.
    const std::string root = temp_.File("storage-" + std::to_string(mask));
    settings_.ChecksumFile = root;
    settings_.TmpBackupPath = root + "/backup";
    settings_.SnapshotFile = root + "/snapshot";
    fs::create_directories(settings_.TmpBackupPath);
    for (const std::string& folder : {root, settings_.TmpBackupPath}) {
      // Set with chmod, since the mode given when a folder is created is cut by the mask.
      ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);  // As an earlier version made them.
    }

    EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);

    std::vector<std::string> archives = Archives();
    ASSERT_EQ(archives.size(), 1u);
    const std::string archive = root + "/" + archives[0];
    EXPECT_EQ(testing_support::ModeOf(root), 0700);
    EXPECT_EQ(testing_support::ModeOf(settings_.TmpBackupPath), 0700);
    EXPECT_EQ(testing_support::ModeOf(archive), 0600);
    // A backup has no use for the snapshot folder and must not make it.
    EXPECT_FALSE(fs::exists(settings_.SnapshotFile));
    std::vector<std::string> debug = LogLines("util");
    for (const std::string& folder : {root, settings_.TmpBackupPath}) {
      EXPECT_NE(std::find(debug.begin(), debug.end(),
                          "narrowed folder " + folder + " from mode 0775 to 0700"),
                debug.end())
          << folder;
    }

    // zipinfo's short listing: the mode as ls shows it first, the name last.
    base::CommandResult listed = base::RealCommandRunner().Run("unzip", {"-Z", "-s", archive});
    ASSERT_TRUE(listed.error.ok()) << listed.error.message();
    std::map<std::string, std::string> modes;
    std::istringstream in(listed.output);
    for (std::string line; std::getline(in, line);) {
      // Entry lines begin with the mode, '-' for a file or 'd' for a folder. The heading and the
      // totals begin otherwise and are skipped.
      if (line.empty() || (line[0] != '-' && line[0] != 'd')) continue;
      // The name is what follows the last space, which works because none of the expected names
      // contains one.
      modes[line.substr(line.rfind(' ') + 1)] = line.substr(0, line.find(' '));
    }
    for (const std::string& entry : kEntries) {
      if (entry == "nvm2.zip") continue;
      EXPECT_EQ(modes[entry], "-rw-------") << entry;
    }
    // Catches an entry that is not expected, and a missing nvm2.zip, which the loop above passes
    // over.
    EXPECT_EQ(modes.size(), kEntries.size());
  }
}

TEST_F(BackupRunTest, AMissingWorkingFolderParentFailsAtOnce) {
  // Two levels are missing. The run makes its working folder but not the parent of it, so a
  // mistyped path is reported rather than created.
  settings_.TmpBackupPath = temp_.File("absent/backup");
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);
  std::vector<std::string> main_lines = LogLines("main");
  // The progress line and the error. A failure to prepare the folder ends the run without a
  // "Backup FAILED" line.
  ASSERT_EQ(main_lines.size(), 2u);
  EXPECT_EQ(main_lines[0], "Creating backup folder...");
  EXPECT_TRUE(Archives().empty());
}

// At the start only the reserve is asked for: what the archive takes is
// known only as it is written.
TEST_F(BackupRunTest, ShortOfTheReserveAtTheStartNothingIsWritten) {
  testing_support::FakeDiskSpace disk;
  // One byte short. The start asks for the reserve plus 0 bytes, so 8388608 are needed and 8388607
  // are free. Both round to 8.0 MiB, which is why the message gives the bytes as well.
  disk.Mount(temp_.path(), stage::kStorageReserve - 1);
  env_.disk = &disk;

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);

  std::vector<std::string> main_lines = LogLines("main");
  ASSERT_EQ(main_lines.size(), 2u);
  EXPECT_EQ(main_lines[0], "not enough free space in " + settings_.TmpBackupPath +
                               ": the run needs 8388608 bytes (8.0 MiB, of them 8.0 MiB kept "
                               "free for the hub), 8388607 bytes (8.0 MiB) are free");
  EXPECT_EQ(main_lines[1], "Backup FAILED");
  // The space check comes before the working folder is made, so not even an empty folder is left.
  EXPECT_FALSE(fs::exists(settings_.TmpBackupPath));
  // Nothing of the backup; only the record of its failure, a few hundred bytes.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(settings_.ChecksumFile)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{kRunStateFile});
  EXPECT_TRUE(tools_.fake.calls().empty());
  EXPECT_EQ(core_.Accepted(), 0);
}

// The reserve alone is enough to start; space taken while the archive is
// written stops it before the reserve is touched, and the run takes back
// what it wrote.
TEST_F(BackupRunTest, SpaceTakenWhileTheArchiveIsWrittenStopsItAndTakesBackTheFiles) {
  testing_support::FakeDiskSpace disk;
  // Exactly the reserve, the smallest amount with which a run may start.
  disk.Mount(temp_.path(), stage::kStorageReserve);
  // Later queries are told the reserve plus one watch interval, 8388608 + 65536 = 8454144 bytes.
  // Writing up to the next look could use up that whole margin, so the watch already stops at 0
  // bytes written.
  disk.FreeFromQuery(1, stage::kStorageReserve + stage::SpaceWatch::kLookEvery);
  env_.disk = &disk;

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitFailure);

  std::vector<std::string> main_lines = LogLines("main");
  ASSERT_GE(main_lines.size(), 3u);
  EXPECT_EQ(main_lines[main_lines.size() - 3], "Starting zv services backup...");
  EXPECT_EQ(main_lines[main_lines.size() - 2],
            "not enough free space in " + settings_.ChecksumFile +
                ": stopped writing the archive after 0 bytes (0.0 MiB), 8454144 bytes (8.1 MiB) "
                "are free and 8.0 MiB are kept free for the hub");
  EXPECT_EQ(main_lines.back(), "Backup FAILED");
  // The database had been fetched by then: the shortage is met in the packing, after all the
  // gathering steps.
  EXPECT_EQ(core_.Accepted(), 1);
  // Lack of space is one of the failures after which the staged files are removed as well, to give
  // the hub its space back.
  EXPECT_TRUE(WorkingFolderEmpty());
  EXPECT_TRUE(Archives().empty());
}

// An app file that cannot be read is logged and left out as before, the
// others go on; the archive restores what it holds.
TEST_F(BackupRunTest, AnAppFileThatCannotBeReadIsLeftOut) {
  fs::create_directories(temp_.File("hub/folder.json"));
  ASSERT_EQ(::mkfifo(temp_.File("hub/pipe.json").c_str(), 0600), 0);
  // The readable file comes last, so it reaches the archive only if none of the three before it
  // ends the step.
  settings_.Apps["zvlights"]["files"] = {temp_.File("hub/missing.json"), temp_.File("hub/folder.json"),
                                         temp_.File("hub/pipe.json"), temp_.File("hub/lights.json")};

  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitSuccess);

  std::vector<std::string> services = LogLines("services");
  // In settings order, one line for each file. The missing one fails at the open, while the folder
  // and the pipe are turned away by the check for a regular file.
  EXPECT_EQ(services, (std::vector<std::string>{
                          "open " + temp_.File("hub/missing.json") + ": No such file or directory",
                          "read " + temp_.File("hub/folder.json") + ": Is a directory",
                          "read " + temp_.File("hub/pipe.json") + ": not a regular file",
                          "   --> " + temp_.File("hub/lights.json")}));
  std::vector<std::string> archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  const std::string archive = settings_.ChecksumFile + "/" + archives[0];
  std::vector<std::string> entries = Entries(archive);
  ASSERT_FALSE(entries.empty());
  // The manifest last: its app lines come from the packing.
  EXPECT_EQ(entries.back(), "checksum.md5");
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, kEntries);
  // The pipe is still there: the restore's snapshot leaves it out as the
  // backup did, without waiting for a writer.
  EXPECT_EQ(RestoredFrom(archive), (std::vector<std::string>{
                                       "nvm-recover " + settings_.TmpBackupPath,
                                       "put-back " + settings_.TmpBackupPath + " zvlights " +
                                           temp_.File("hub/lights.json")}));
  EXPECT_EQ(core_.EditedDatabase(), "core database bytes");
  EXPECT_THAT(LogLines("snapshot"),
              ::testing::Contains("read " + temp_.File("hub/pipe.json") + ": not a regular file"));
  // The run still counts as it did, but its record names what the archive lacks.
  base::Result<RunState> state = ReadRunState(settings_.ChecksumFile);
  ASSERT_TRUE(state && state->backup);
  EXPECT_EQ(state->backup->exit_status, kExitSuccess);
  // The paths as the settings give them and in that order, so an operator can find them there.
  EXPECT_EQ(state->backup->left_out,
            (std::vector<std::string>{temp_.File("hub/missing.json"), temp_.File("hub/folder.json"),
                                      temp_.File("hub/pipe.json")}));
}

TEST_F(BackupRunTest, ABackupThatLeavesNothingOutRecordsNoList) {
  EXPECT_EQ(ExitStatus(startBackup(settings_, {"-b"}, env_)), kExitSuccess);
  base::Result<RunState> state = ReadRunState(settings_.ChecksumFile);
  ASSERT_TRUE(state && state->backup);
  EXPECT_TRUE(state->backup->left_out.empty());
  // Looks at the raw text, because a parsed record cannot tell an empty list from one that was not
  // written.
  EXPECT_EQ(testing_support::ReadFile(settings_.ChecksumFile + "/" + kRunStateFile).find("leftOut"),
            std::string::npos);
}

}  // namespace
