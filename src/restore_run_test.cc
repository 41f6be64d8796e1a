/*
 * Drives startRestore end to end in a scratch storage root and judges the runs by exit status, log
 * lines, the commands sent to the hub and what is left in the two working folders. The HTTPS
 * server and the message broker are started once and shared by the whole suite, while the storage
 * root, core service, command runner and Env are new for each test. Tests pack an archive with
 * MakeArchive, script replies or hang actions on commands through HubRunner, then call
 * startRestore. The table tests run several restores in one fixture, so they renew the runner and
 * count log lines before the call, to look only at what their own case wrote.
 */
#include "restore_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/file_io.h"
#include "run_journal.h"
#include "run_state.h"
#include "stage/manifest.h"
#include "testing/archive_lies.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/fake_disk_space.h"
#include "testing/https_server.h"
#include "testing/mosquitto_broker.h"
#include "testing/restore_doubles.h"
#include "testing/root_side_answer.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"
#include "testing/ws_core_server.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::FakeCommandRunner;
using testing_support::RestoreRoot;

// Holds ".zip" in the middle so that it could be mistaken for an archive path. The tests search
// the log for its first part alone, so a shortened token would be caught as well.
constexpr char kToken[] = "s3cr3t-token.zip-part";
// Ends with a space because the subcommand is appended directly. HubRunner joins program and
// arguments with single spaces, and the prefixes built from this must match that form exactly.
constexpr char kRootSide[] = "sudo -n /usr/libexec/stowline/stowline-root ";
constexpr char kStopA[] = "/bin/systemctl stop appA.service";
constexpr char kStartZipgateway[] =
    "sudo -n /usr/libexec/stowline/stowline-root service start zipgateway";
// Tests hang actions on this command because it runs after the components were worked on and
// before the working folders are emptied, which lets them disturb just the cleanup.
constexpr char kLarkspan[] = "sudo -n /usr/libexec/stowline/stowline-root service restart larkspan";

// The hub's commands as the run sees them: scripted replies from a fake
// runner; the controller's backup leaves the file it was asked for, and a test
// may do something to the hub's disk when a command starting with a prefix runs.
class HubRunner final : public base::CommandRunner {
 public:
  base::CommandResult RunShell(const std::string& line) override {
    // The action comes before the reply is fetched here, so it can still script the reply to this
    // very line. In Run below it comes after the reply and can influence later commands only.
    After(line);
    return fake.RunShell(line);
  }
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    base::CommandResult result =
        testing_support::AsRootSide(program, args, fake.Run(program, args));
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    // What follows the prefix is the target folder: "... nvm-save /x/snap" leaves
    // /x/snap/nvm2.zip. A reply scripted as a failure writes no file, just as a failed save would
    // leave none.
    const std::string save = std::string(kRootSide) + "nvm-save ";
    if (result.error.ok() && line.starts_with(save)) {
      std::ofstream(line.substr(save.size()) + "/nvm2.zip") << "controller memory";
    }
    After(line);
    return result;
  }
  FakeCommandRunner fake;
  // Pairs of command prefix and action. An entry fires each time a matching command runs, not just
  // once, and stays until FreshRunner replaces the whole runner.
  std::vector<std::pair<std::string, std::function<void()>>> on;

 private:
  // Runs the matching entries in the order they were added. An action must not add to `on` itself:
  // that could move the vector's storage while this loop walks it. Scripting `fake`, the core
  // service or the disk is fine.
  void After(const std::string& line) {
    for (auto& [prefix, action] : on) {
      if (line.starts_with(prefix)) action();
    }
  }
};

// The run against the hub's peers on loopback: the core service, the message
// broker and the cloud, with the commands, clock and disk faked through Env.
class RestoreRunTest : public ::testing::Test {
 public:
  // Starts the two servers that are shared by the tests. A failed start leaves the method early
  // with the remaining pointers null; the constructor therefore checks them before use and SetUp
  // turns a null into a test failure.
  static void SetUpTestSuite() {
    auto https = testing_support::HttpsServer::Start();
    ASSERT_TRUE(https.has_value()) << https.error().message();
    // release() gives up the smart pointer's ownership; the raw static pointer owns the server
    // until TearDownTestSuite deletes it.
    https_ = https->release();
    auto broker = testing_support::MosquittoBroker::Start();
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = broker->release();
  }
  static void TearDownTestSuite() {
    delete https_;
    // Set back to null so that a repeated run of the suite in the same process does not see a
    // dangling pointer if its start fails.
    https_ = nullptr;
    delete broker_;
    broker_ = nullptr;
  }

  // Sets up a hub with one installed app, appA, that has one file and a systemd service. Fatal
  // assertions cannot be used in a constructor, so missing servers are passed over here and
  // reported by SetUp.
  RestoreRunTest() {
    config::Settings& settings = root_.settings();
    app_file_ = root_.root() + "/hub/one.db";
    std::filesystem::create_directories(root_.root() + "/hub");
    RestoreRoot::Write(app_file_, "hub data");
    RestoreRoot::Write(root_.root() + "/status",
                       "Package: appA\nVersion: 1.0.0\nStatus: install ok installed\n\n");
    // The restore refuses app files that the settings do not name, so the archive's app line has
    // to carry exactly this path to be put back.
    settings.Apps["appA"]["files"] = {app_file_};
    settings.Apps["appA"]["service"] = {"systemd"};
    settings.Websocket = "127.0.0.1";
    settings.WsPort = core_.port();
    // Differs from the "database" that GoodArchive packs, so a test can tell the archive's
    // database from the hub's own when it looks at what the core service was handed.
    core_.SetDatabase("hub database");
    FreshRunner();
    env_.clock = &clock_;
    env_.paths.dpkg_status = root_.root() + "/status";
    // Downloads land directly in the storage root, outside both working folders; one inside
    // TmpBackupPath would be refused after the download.
    env_.paths.download_dir = root_.root();
    env_.paths.broker_host = "127.0.0.1";
    // A null server leaves its part of the environment unset; SetUp fails the test before its body
    // could run with that.
    if (broker_ != nullptr) env_.paths.broker_port = broker_->port();
    if (https_ != nullptr) {
      settings.CloudRootURL = https_->Url("/cloud");
      env_.paths.cloud_ca_file = https_->ca_file();
    }
  }
  void SetUp() override {
    ASSERT_NE(https_, nullptr);
    ASSERT_NE(broker_, nullptr);
    auto before = https_->Requests();
    ASSERT_TRUE(before.has_value());
    // The server lives as long as the suite and its request list holds those of earlier tests too.
    // This count marks where the current test's own requests begin; NewRequests skips that many.
    seen_requests_ = before->size();
  }
  // Puts the shared server's default answer back. Without it a route such as the 503 of the failed
  // download would still be served to the next test.
  void TearDown() override { ASSERT_TRUE(https_->Answer(testing_support::HttpsRoute{}).ok()); }

  // Packs `files` (label TAB path -> content), a manifest for them and an
  // ownership record for the app file into `name` in the storage root.
  // `manifest` overrides the manifest's text when given.
  std::string MakeArchive(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& lines,
                          const std::string* manifest = nullptr) {
    // The staging folder carries the archive's name and is removed at the end; files left in it
    // would be swept into the next archive of that name by the "*" below.
    const std::string staging = root_.root() + "/staging-" + name;
    std::filesystem::create_directories(staging);
    std::string text;
    for (const auto& [label_path, content] : lines) {
      // Splits at the first tab: "quorith\t/storage.sqlite" gives the label "quorith" and the path
      // "/storage.sqlite", staged as quorith_storage.sqlite.
      const std::string label = label_path.substr(0, label_path.find('\t'));
      const std::string path = label_path.substr(label_path.find('\t') + 1);
      const std::string file = staging + "/" + stage::StagedFileName(label, path);
      RestoreRoot::Write(file, content);
      // A manifest line is label, path and digest with tabs between them. The digest is taken from
      // the staged file just written, so it matches unless the caller passes its own manifest.
      text += label + "\t" + path + "\t" + stage::checksum(file).value() + "\n";
    }
    // The pointer decides, not the text: a pointer to an empty string packs an empty manifest,
    // which is how an archive that names no component is made.
    RestoreRoot::Write(staging + "/checksum.md5", manifest ? *manifest : text);
    // Goes into every archive and names the app file even when `lines` does not hold it.
    RestoreRoot::Write(staging + "/app_file.info",
                       "{\"appA\":{\"" + app_file_ + "\":[\"0640\",\"root\",\"root\"]}}");
    const std::string archive = root_.root() + "/" + name;
    // Zipping from within the folder keeps the entry names flat, so they equal the staged file
    // names. An existing archive is updated by zip: entries of the same name are replaced and
    // others stay. Archives with different contents therefore need different names within a test,
    // or the earlier entries would remain in the new one.
    const std::string command = "cd '" + staging + "' && zip -q -X '" + archive + "' *";
    EXPECT_EQ(testing_support::Shell(command).status, 0);
    std::filesystem::remove_all(staging);
    return archive;
  }
  std::string GoodArchive(const std::string& name = "zv-backup_20261215045000.zip") {
    // Both contents differ from the hub's own. "app data" is also exactly as long as the hub's
    // "hub data", 8 bytes each, so putting it back does not make the file grow.
    return MakeArchive(name, {{"quorith\t/storage.sqlite", "database"},
                              {"appA\t" + app_file_, "app data"}});
  }
  // An archive of the app alone.
  std::string AppArchive() {
    // Has its own name because zip would otherwise add the app to an earlier GoodArchive of the
    // same test and leave the core database in it.
    return MakeArchive("zv-backup_20261215045001.zip", {{"appA\t" + app_file_, "app data"}});
  }
  // A runner with no calls and only the controller's chip type scripted.
  void FreshRunner() {
    // Destroys the previous runner together with its recorded calls, scripted replies and actions,
    // so the table tests call this at the start of each case.
    runner_ = std::make_unique<HubRunner>();
    runner_->fake.OnPrefix("zw_programmer",
                           FakeCommandRunner::Exit(0, "Chip type: 7, chip version: 0\n"));
    // Env holds a plain pointer, which would still point at the destroyed runner without this
    // line.
    env_.runner = runner_.get();
  }
  bool Logged(const std::string& line) {
    // Compares whole lines against the log of the entire test. In a loop a line from an earlier
    // case would match too, so such checks need a line that is particular to the case.
    auto lines = root_.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Backup() { return RestoreRoot::Entries(root_.settings().TmpBackupPath); }
  std::vector<std::string> Snapshot() {
    return RestoreRoot::Entries(root_.settings().SnapshotFile);
  }
  // The root side's put-back of the app file from `folder`.
  std::string PutBackFrom(const std::string& folder) const {
    // The folder is part of the command. A failure scripted for the archive's folder therefore
    // leaves the rollback's put-back, which reads from the snapshot folder, to succeed.
    return std::string(kRootSide) + "put-back " + folder + " appA " + app_file_;
  }
  // The parts of the run that reached the hub, in the order the log shows
  // them: the snapshot taken, the services stopped for the component restore,
  // and the site-sync request handed to the broker or failed at it.
  std::vector<std::string> Steps(size_t from_line = 0) {
    // `from_line` is the number of lines logged before the run in question. Each matching line
    // adds an entry, so a step that ran twice shows up twice and fails an exact comparison.
    std::vector<std::string> steps;
    const std::vector<std::string> lines = root_.LogLines();
    for (size_t i = from_line; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l == "<snapshot> Taking local snapshot before restore") steps.push_back("snapshot");
      if (l == "<restore> stop services") steps.push_back("components");
      // A refused connection counts as the sync step as well: it proves that the run got as far as
      // the broker. The success line is checked separately where the difference matters.
      if (l == "<main> Sending sync request success!" || l.find("TCP/TLS connect failure") !=
                                                            std::string::npos) {
        steps.push_back("sync");
      }
    }
    return steps;
  }
  // What the component restore put back from the archive's folder: the app
  // file's put-back and the database handed to the core service.
  void ExpectGoodArchiveRestored() {
    // The put-back is checked by its command line, and must come exactly once and from the
    // archive's folder. The database is checked at the core service, which received its content.
    const std::vector<std::string> calls = runner_->fake.texts();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), PutBackFrom(root_.settings().TmpBackupPath)),
              1);
    EXPECT_EQ(core_.EditedDatabase(), "database");
  }
  // The cloud's requests since the test began.
  std::vector<testing_support::HttpsRequest> NewRequests() {
    auto all = https_->Requests();
    EXPECT_TRUE(all.has_value());
    // The method returns a value, so a fatal assertion is not possible; the failure is recorded
    // above and an empty list keeps the next line from reading a missing result.
    if (!all) return {};
    return std::vector<testing_support::HttpsRequest>(all->begin() + seen_requests_, all->end());
  }

  // Owned by the suite, not by a fixture object: created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static testing_support::HttpsServer* https_;
  static testing_support::MosquittoBroker* broker_;
  RestoreRoot root_;
  std::string app_file_;
  testing_support::WsCoreServer core_;
  std::unique_ptr<HubRunner> runner_;
  testing_support::FakeClock clock_;
  // Holds plain pointers to the clock and the runner declared above. Members are destroyed in
  // reverse order, so both outlive it.
  base::Env env_;
  size_t seen_requests_ = 0;
  // A broker port that refuses every connection.
  testing_support::RefusingPort refusing_;
};

testing_support::HttpsServer* RestoreRunTest::https_ = nullptr;
testing_support::MosquittoBroker* RestoreRunTest::broker_ = nullptr;

TEST_F(RestoreRunTest, LocalArchiveIsRestoredEndToEnd) {
  const std::string archive = GoodArchive();

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive}, env_)), 0);

  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  ExpectGoodArchiveRestored();
  // The broker runs beside the test, and its log line may appear after startRestore has returned,
  // hence the wait with a limit.
  EXPECT_TRUE(broker_->WaitForLog("Received PUBLISH from stowline", std::chrono::seconds(30)));
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(archive));  // The archive stays where it lay.
  // Extra lines and any order are accepted here; the order of the steps was checked above. The
  // count is "1 file" although the archive holds two components: the database handed to the core
  // service is not among the verified files. It also covers the singular wording.
  EXPECT_THAT(root_.LogLines(),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "<main> Restoring files...", "<main> Checking application arguments...",
                  "<main> Checking checksum file...", "<main> [-r " + archive + "]",
                  "<main> " + archive, "<main> Removed all temporary files and folders",
                  "<main> 1 file put back and verified against the archive's manifest",
                  "<main> Sending sync request success!"}));
}

TEST_F(RestoreRunTest, ForceRestoresAsFullyAsRestoreAndReportsTheFlag) {
  const std::string archive = GoodArchive();

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-rf", archive}, env_)), 0);

  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  ExpectGoodArchiveRestored();
  std::vector<std::string> lines;
  // Keeps the run's own lines alone, so that lines logged by the unpacking or the verification
  // cannot come between the ones compared by position below.
  for (const std::string& line : root_.LogLines()) {
    if (line.starts_with("<main> ")) lines.push_back(line);
  }
  auto at = std::find(lines.begin(), lines.end(), "<main> " + archive);
  // The three lines after the archive's path are read by offset, so they have to exist first.
  ASSERT_LT(at + 3, lines.end());
  // The working folder is emptied for the archive; then the force flag and the
  // component-restore flag.
  EXPECT_EQ(*(at + 1),
            "<main> Emptying the working folder " + root_.settings().TmpBackupPath + "...");
  EXPECT_EQ(*(at + 2), "<main> true");
  EXPECT_EQ(*(at + 3), "<main> true");
}

TEST_F(RestoreRunTest, CloudDownloadTakesPrecedenceOverALocalArchive) {
  const std::string cloud = GoodArchive("cloud.zip");
  testing_support::HttpsRoute route;
  route.status = 200;
  // The cloud delivers the archive as base64 text, not as raw bytes, and the download has to turn
  // it back into a zip before it can be unpacked.
  route.body = base::EncodeBase64(testing_support::ReadFile(cloud));
  ASSERT_TRUE(https_->Answer(route).ok());
  // Holds another app and no core database, so a run that wrongly took the local archive would
  // fail the checks on the put-back and the database.
  const std::string local = MakeArchive("local.zip", {{"appB\t/b", "other"}});
  config::Settings& settings = root_.settings();
  // The settings decide that the run reads from the cloud; the matching words in the arguments
  // below are there for the logging and for the choice of a local archive to be tested against.
  settings.FileHref = "hub/backups/42.zip";
  settings.JwtToken = kToken;

  EXPECT_EQ(ExitStatus(startRestore(
                settings, {"-r", "--file-path", "hub/backups/42.zip", "--jwt-token", kToken, local},
                env_)),
            0);

  const std::vector<testing_support::HttpsRequest> requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The path is that of CloudRootURL, "/cloud", followed by a slash and the file reference.
  EXPECT_EQ(requests[0].path, "/cloud/hub/backups/42.zip");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  ExpectGoodArchiveRestored();
  EXPECT_TRUE(Logged("<main> Downloading file from the cloud..."));
  const std::vector<std::string> lines = root_.LogLines();
  // The download's file name is not fixed by the test, so only its folder and its ending are
  // compared.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) {
                           return l.starts_with("<main> File " + root_.root() + "/") &&
                                  l.ends_with(".zip downloaded...");
                         }),
            lines.end());
  EXPECT_THAT(root_.LogText(), Not(HasSubstr("s3cr3t")));
}

TEST_F(RestoreRunTest, ArgumentListLineNeverShowsTheToken) {
  const std::string archive = GoodArchive();
  // A token but no file reference: the local archive is used and the argument
  // list is logged. The token even contains ".zip" and must not be taken for a path.
  root_.settings().JwtToken = kToken;

  EXPECT_EQ(
      ExitStatus(startRestore(root_.settings(), {"-r", "--jwt-token", kToken, archive}, env_)), 0);

  // Only the token's value is left out of the list; the "--jwt-token" word before it stays.
  EXPECT_TRUE(Logged("<main> [-r --jwt-token " + archive + "]"));
  EXPECT_TRUE(Logged("<main> " + archive));
  EXPECT_THAT(root_.LogText(), Not(HasSubstr("s3cr3t")));
}

TEST_F(RestoreRunTest, FileReferenceWithoutATokenIsTakenAsALocalArchive) {
  const std::string archive = GoodArchive();
  // A reference alone does not make a cloud restore, since the token is empty. The archive is then
  // found on the command line, as the word after "--file-path".
  root_.settings().FileHref = archive;

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", "--file-path", archive}, env_)), 0);

  EXPECT_THAT(NewRequests(), IsEmpty());
  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  ExpectGoodArchiveRestored();
}

TEST_F(RestoreRunTest, FailedDownloadEndsTheRunAtOnce) {
  testing_support::HttpsRoute route;
  route.status = 503;
  ASSERT_TRUE(https_->Answer(route).ok());
  root_.settings().FileHref = "x.zip";
  root_.settings().JwtToken = kToken;

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(),
                                    {"-r", "--file-path", "x.zip", "--jwt-token", kToken}, env_)),
            255);

  const std::vector<testing_support::HttpsRequest> requests = NewRequests();
  // One request exactly: the 503 is taken as final and not tried again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/cloud/x.zip");
  EXPECT_THAT(Steps(), IsEmpty());
  // The snapshot folder and its manifest stay; the error is written once.
  EXPECT_THAT(Snapshot(), ElementsAre("checksum.md5"));
  auto lines = root_.LogLines();
  const std::string failed = "<main> GET " + root_.settings().CloudRootURL + "/x.zip: ";
  // GetArchive's error is logged where the download fails, and `already_reported` keeps
  // restoreAndSync from writing it a second time.
  const auto errors = std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.starts_with(failed); });
  EXPECT_EQ(errors, 1) << root_.LogText();
}

// Each failing step: the exit status, the steps that ran, the lines written,
// and both working folders emptied.
TEST_F(RestoreRunTest, FailingStepsEndWith255AndNoSiteSync) {
  struct Case {
    const char* name;
    std::function<std::string(RestoreRunTest&)> archive;  // Empty for no archive argument.
    // Runs after the runner was renewed and before the archive is packed, so replies and actions
    // added here belong to this case alone.
    std::function<void(RestoreRunTest&)> arrange;
    std::vector<std::string> steps;
    // Each has to equal a whole log line, in any order. Messages with a part that varies go into
    // `error_part`.
    std::vector<std::string> lines;
    bool emptied;
    std::string error_part = "";  // Found in one of the run's "<main>" lines.
  };
  // The digest does not belong to the content "x" that is packed with it, so the verification
  // fails.
  const std::string bad_manifest = "appA\t/var/lib/a/one.db\t00000000000000000000000000000000\n";
  const std::string empty_manifest;
  const std::vector<Case> cases = {
      {"no archive", nullptr, nullptr, {}, {"<main> Restoring files..."}, true},
      {"bad checksum",
       [&](RestoreRunTest& t) {
         return t.MakeArchive("bad.zip", {{"appA\t/var/lib/a/one.db", "x"}}, &bad_manifest);
       },
       nullptr,
       // Refused before the snapshot, so before anything is stopped.
       {},
       {"<main> Wrong checksum and hence, aborting restore!"},
       true},
      {"archive names nothing",
       [&](RestoreRunTest& t) { return t.MakeArchive("empty.zip", {}, &empty_manifest); },
       nullptr,
       {},
       {"<main> Nothing to restore in the archive, aborting restore!"},
       true},
      {"services cannot be stopped",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](RestoreRunTest& t) { t.runner_->fake.OnPrefix(kStopA, FakeCommandRunner::Exit(1)); },
       {"snapshot", "components"},
       {"<main> exit status 1"},
       true},
      {"final cleanup fails",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](RestoreRunTest& t) {
         // Copied into the action, which runs later, in the middle of the restore. Removing the
         // archive's folder there makes the final emptying fail after a good restore. With no
         // outcome to report, the cleanup failure becomes the run's error, which is why "sync" is
         // missing from the expected steps.
         const std::string backup = t.root_.settings().TmpBackupPath;
         t.runner_->on.emplace_back(kLarkspan, [backup] { std::filesystem::remove_all(backup); });
       },
       {"snapshot", "components"},
       {"<main> could not remove all temporary files"},
       false},
      {"site sync fails",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](RestoreRunTest& t) { t.env_.paths.broker_port = t.refusing_.port(); },
       {"snapshot", "components", "sync"},
       {},
       true,
       "TCP/TLS connect failure"},
      // Last: the core service refuses its database from here on.
      {"snapshot fails",
       [](RestoreRunTest& t) { return t.GoodArchive(); },
       [](RestoreRunTest& t) { t.core_.SetGetRefused(R"("quorith silent")"); },
       {"snapshot"},
       {"<snapshot> Quorith snapshot failed", "<main> Services local snapshot failed",
        "<main> quorith refused to hand out its database: quorith silent"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRunTest& t = *this;
    // The case with the failing cleanup removes this folder, so it is made again for the cases
    // after it.
    std::filesystem::create_directories(root_.settings().TmpBackupPath);
    FreshRunner();
    // Undoes the refusing port of the sync case. The core service has no such reset, which is why
    // the case that makes it refuse its database has to stay last.
    env_.paths.broker_port = broker_->port();
    if (c.arrange) c.arrange(t);
    std::vector<std::string> args = {"-r"};
    if (c.archive) args.push_back(c.archive(t));
    // Taken after the archive was made and right before the run, so the checks below see this
    // run's lines alone.
    const size_t earlier_lines = root_.LogLines().size();

    EXPECT_EQ(ExitStatus(startRestore(root_.settings(), args, env_)), 255);

    EXPECT_EQ(Steps(earlier_lines), c.steps);
    const std::vector<std::string> all = root_.LogLines();
    const std::vector<std::string> lines(all.begin() + earlier_lines, all.end());
    EXPECT_THAT(lines, ::testing::IsSupersetOf(c.lines));
    if (!c.error_part.empty()) {
      EXPECT_THAT(lines, Contains(::testing::AllOf(::testing::StartsWith("<main> "),
                                                   HasSubstr(c.error_part))));
    }
    // Holds for each case, also for the one that reached the broker and was refused there.
    EXPECT_THAT(lines, Not(Contains("<main> Sending sync request success!")));
    if (c.emptied) {
      EXPECT_THAT(Backup(), IsEmpty());
      EXPECT_THAT(Snapshot(), IsEmpty());
    }
  }
}

TEST_F(RestoreRunTest, ComponentRestoreErrorAfterTheWorkIsLoggedAndTheRunSucceeds) {
  // Zipgateway starts after the snapshot, and fails to start after the components.
  HubRunner* runner = runner_.get();
  // The failure is scripted only when larkspan is restarted, so the earlier start of zipgateway,
  // after the snapshot, still succeeds. Scripting it up front would make that one fail too.
  runner_->on.emplace_back(kLarkspan, [runner] {
    runner->fake.OnPrefix(kStartZipgateway, FakeCommandRunner::Exit(5));
  });
  // The error is logged, but the components were worked on and stayed put back, so the outcome is
  // empty and the run counts as a success.
  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", GoodArchive()}, env_)), 0);
  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  EXPECT_TRUE(Logged("<main> exit status 5"));
}

// A restore that rolled back or restored nothing still restarts, cleans up and
// syncs as a good one does, then ends with 255 and the outcome as its last line.
// A rollback that failed keeps the snapshot, which the open record names for
// the recovery.
TEST_F(RestoreRunTest, RolledBackOrEmptyRestoreSyncsAndThenEndsWith255) {
  struct Case {
    const char* name;
    bool app_only;          // The archive holds the app alone.
    bool app_fails;         // Its put-back from the archive fails.
    // 0 accepts all edits; 1 refuses the restore's edit and accepts the rollback's; 2 refuses
    // both, so that the rollback fails as well.
    int edits_refused;      // Database edits the core service refuses.
    bool sync_fails;
    std::string last;
    bool snapshot_kept = false;
  };
  // The expected texts follow from which parts fail. With the database refused, appA is rolled
  // back along with it and nothing stays restored. With only the app's put-back failing, the
  // database stays restored, unless the archive holds the app alone.
  const std::vector<Case> cases = {
      {"full rollback", false, false, 1, false,
       "<main> Restore failed: quorith could not be put back, rolled back to the pre-restore "
       "snapshot: appA, quorith; nothing was restored"},
      {"single app rolled back", false, true, 0, false,
       "<main> Restore failed: appA could not be put back, rolled back to the pre-restore "
       "snapshot: appA; restored: quorith"},
      {"rollback failed", false, false, 2, false,
       "<main> Restore failed and its rollback failed: could not put back quorith from the "
       "pre-restore snapshot; check these components on the hub",
       true},
      {"rolled back and the sync fails", true, true, 0, true,
       "<main> Restore failed: appA could not be put back, rolled back to the pre-restore "
       "snapshot: appA; nothing was restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRunner();
    if (c.app_fails) {
      runner_->fake.OnPrefix(PutBackFrom(root_.settings().TmpBackupPath),
                            FakeCommandRunner::Exit(1));
    }
    // The core service refuses the first `edits_refused` edits it is sent.
    core_.SetEditSuccess(c.edits_refused == 0);
    // Only the value 1 gets an action that lets the edits through again. With 2 the service goes
    // on refusing, and the rollback's edit fails like the restore's.
    if (c.edits_refused == 1) {
      // The rollback stops appA (the restore's own stop was the first) before
      // it puts the database back.
      runner_->on.emplace_back(kStopA, [this, stops = std::make_shared<int>(0)] {
        // The counter is shared through the pointer because the lambda is stored in a
        // std::function and cannot change a plain captured value. At the second stop the restore's
        // edit was already refused and the rollback's is still to come.
        if (++*stops == 2) core_.SetEditSuccess(true);
      });
    }
    // Set in every case, since the environment is kept between them and the refusing port would
    // otherwise carry over.
    env_.paths.broker_port = c.sync_fails ? refusing_.port() : broker_->port();
    const std::string archive = c.app_only ? AppArchive() : GoodArchive();
    const size_t earlier_lines = root_.LogLines().size();

    EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive}, env_)), 255);

    EXPECT_THAT(Steps(earlier_lines), ElementsAre("snapshot", "components", "sync"));
    EXPECT_THAT(Backup(), IsEmpty());
    // The kept snapshot and the open journal are not removed by the test. The next case starts
    // with both on disk and expects both gone at its end.
    if (c.snapshot_kept) {
      EXPECT_THAT(Snapshot(), Contains("quorith_storage.sqlite"));
      EXPECT_TRUE(std::filesystem::exists(root_.root() + "/stowline-journal.json"));
    } else {
      EXPECT_THAT(Snapshot(), IsEmpty());
      EXPECT_FALSE(std::filesystem::exists(root_.root() + "/stowline-journal.json"));
    }
    const std::vector<std::string> all = root_.LogLines();
    const std::vector<std::string> lines(all.begin() + earlier_lines, all.end());
    ASSERT_FALSE(lines.empty());
    // The outcome comes last even when the sync failed: the sync's error is logged first, then the
    // outcome.
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_THAT(lines, Contains("<main> Removed all temporary files and folders"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<main> Sending sync request success!"),
              c.sync_fails ? 0 : 1);
  }
}

// A rolled-back restore restarted the services, so a cleanup that then fails
// hides neither the rollback nor the site-sync: both lines, rollback first.
TEST_F(RestoreRunTest, CleanupFailureAfterARollbackStillReportsTheRollbackAndSyncs) {
  // The put-back from the archive fails, which sets the outcome; the removal of the folder below
  // makes the emptying fail, which sets the cleanup error beside it. In contrast to a good restore
  // with a failed cleanup, the sync is still sent.
  runner_->fake.OnPrefix(PutBackFrom(root_.settings().TmpBackupPath), FakeCommandRunner::Exit(1));
  const std::string backup = root_.settings().TmpBackupPath;
  runner_->on.emplace_back(kLarkspan, [backup] { std::filesystem::remove_all(backup); });

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", AppArchive()}, env_)), 255);

  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  const std::vector<std::string> lines = root_.LogLines();
  // The last lines are read by index, so the log must be long enough first.
  ASSERT_GE(lines.size(), 3u);
  const std::string rollback =
      "<main> Restore failed: appA could not be put back, rolled back to the pre-restore "
      "snapshot: appA; nothing was restored";
  EXPECT_EQ(lines[lines.size() - 2], rollback);
  EXPECT_THAT(lines.back(), ::testing::StartsWith("<main> "));
  // The last line is the cleanup's own error, recognised by the folder it names, since the rest of
  // its text is not fixed here.
  EXPECT_THAT(lines.back(), HasSubstr(backup));
  EXPECT_THAT(lines, Contains("<main> could not remove all temporary files"));
  EXPECT_THAT(lines, Contains("<main> Sending sync request success!"));
}

// An archive inside either working folder is refused before anything is
// emptied, and stays where it lies.
TEST_F(RestoreRunTest, ArchiveInsideEitherWorkingFolderIsRefusedBeforeAnythingIsEmptied) {
  const std::string archive = GoodArchive();
  for (const std::string& folder :
       {root_.settings().TmpBackupPath, root_.settings().SnapshotFile}) {
    SCOPED_TRACE(folder);
    std::filesystem::create_directories(folder);
    const std::string kept = folder + "/keep.zip";
    const std::string other = folder + "/other-file";
    std::filesystem::copy_file(archive, kept, std::filesystem::copy_options::overwrite_existing);
    // A second file beside the archive shows that the folder was left alone as a whole, not just
    // that the archive survived.
    RestoreRoot::Write(other, "x");

    EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", kept}, env_)), 255);

    EXPECT_THAT(Steps(), IsEmpty());
    // The runner is not renewed between the two folders, so this covers the commands of both runs.
    EXPECT_THAT(runner_->fake.calls(), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(Logged("<main> archive " + kept + " lies inside the working folder " + folder +
                       "; move it elsewhere to restore it"));
    std::filesystem::remove(kept);
    std::filesystem::remove(other);
  }
}

TEST_F(RestoreRunTest, LeftoversOfAnEarlierRunAreEmptiedBeforeTheArchiveIsUnpacked) {
  const std::string archive = GoodArchive();
  const config::Settings& settings = root_.settings();
  // An earlier run that ended early: a staged file the archive does not hold, a
  // manifest line for it, and a snapshot with its own manifest.
  RestoreRoot::Write(settings.TmpBackupPath + "/checksum.md5",
                     "appB\t/var/lib/b/stale.db\td41d8cd98f00b204e9800998ecf8427e\n");
  RestoreRoot::Write(settings.TmpBackupPath + "/appB_stale.db", "");
  RestoreRoot::Write(settings.SnapshotFile + "/checksum.md5", "old snapshot line\n");
  // Filled while the run is going on, because both working folders are empty again by the time
  // startRestore returns.
  std::vector<std::string> backup_seen;
  std::string snapshot_manifest_seen;
  // Seen as the component restore begins.
  runner_->on.emplace_back(std::string(kRootSide) + "service stop dunmire", [&] {
    backup_seen = Backup();
    snapshot_manifest_seen = testing_support::ReadFile(settings.SnapshotFile + "/checksum.md5");
  });

  EXPECT_EQ(ExitStatus(startRestore(settings, {"-r", archive}, env_)), 0);

  // Only the archive's own files were verified and restored.
  ExpectGoodArchiveRestored();
  const std::vector<std::string> calls = runner_->fake.texts();
  // Counts put-backs from either folder and for any app, so one for the stale file would be
  // noticed.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find("put-back") != std::string::npos; }),
            1);
  EXPECT_THAT(backup_seen, Not(Contains("appB_stale.db")));
  // Shows that the listing was taken after the unpacking; without it, the check for the stale file
  // could pass on an empty folder.
  EXPECT_THAT(backup_seen, Contains("appA_one.db"));
  // The snapshot's manifest holds this run's lines only.
  EXPECT_THAT(snapshot_manifest_seen, Not(HasSubstr("old snapshot line")));
  EXPECT_THAT(snapshot_manifest_seen, HasSubstr("quorith\t"));
  EXPECT_TRUE(Logged("<main> Emptying the working folder " + settings.TmpBackupPath + "..."));
  EXPECT_TRUE(Logged("<main> Emptying the working folder " + settings.SnapshotFile + "..."));
}

TEST_F(RestoreRunTest, ArchiveInsideTheWorkingFolderIsRefusedAndKept) {
  const std::string archive = GoodArchive();
  // The detour through "x/.." hides the location from a plain comparison of text, and "x" need not
  // exist. Resolved, the path is the working folder followed by "inside.zip", so all parts of the
  // folder match and one is left over: the archive lies inside.
  const std::string inside = root_.settings().TmpBackupPath + "/x/../inside.zip";
  std::filesystem::copy_file(archive, root_.settings().TmpBackupPath + "/inside.zip");

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", inside}, env_)), 255);

  EXPECT_THAT(Steps(), IsEmpty());
  EXPECT_THAT(runner_->fake.calls(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(root_.settings().TmpBackupPath + "/inside.zip"));
  // The message shows the path as it was given, not the resolved one.
  EXPECT_TRUE(Logged("<main> archive " + inside + " lies inside the working folder " +
                     root_.settings().TmpBackupPath + "; move it elsewhere to restore it"));
}

TEST_F(RestoreRunTest, CommandWithoutARestoreFlagRestoresNothingAndFails) {
  // Without a mode word the archive is still unpacked; the run stops after that, before the
  // verification. The empty working folder below shows that this way out cleans up too.
  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {GoodArchive()}, env_)), 255);
  EXPECT_THAT(Steps(), IsEmpty());
  EXPECT_THAT(runner_->fake.calls(), IsEmpty());
  EXPECT_THAT(Backup(), IsEmpty());
}

TEST_F(RestoreRunTest, RecordsItsOutcomeBesideTheLastBackup) {
  // Written first so that the test can tell whether recording a restore leaves the backup's entry
  // in place.
  RunRecord backup;
  backup.kind = "backup";
  backup.archive = "zv-backup_x.zip";
  ASSERT_TRUE(RecordRun(root_.settings().ChecksumFile, backup).ok());
  const std::string archive = GoodArchive();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_last_error;
  } cases[] = {
      {"restored", {"-r", archive}, 0, ""},
      {"no restore flag", {archive}, 255, "<main> no restore mode given, nothing restored"},
      {"token never recorded", {"-r", "--jwt-token", "secret.zip", archive}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(startRestore(root_.settings(), c.args, env_)), c.want_status);
    base::Result<RunState> state = ReadRunState(root_.settings().ChecksumFile);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->restore && state->backup);
    EXPECT_EQ(state->restore->kind, "restore");
    EXPECT_EQ(state->restore->exit_status, c.want_status);
    EXPECT_EQ(state->restore->last_error, c.want_last_error);
    // Has to be the real archive in the third case too, where a token value ending in ".zip" comes
    // first on the command line.
    EXPECT_EQ(state->restore->archive, archive);
    EXPECT_EQ(state->restore->archive_size, std::filesystem::file_size(archive));
    EXPECT_EQ(state->backup->archive, "zv-backup_x.zip") << "the backup's entry stays";
  }
}

TEST_F(RestoreRunTest, ShortOfSpaceStopsBeforeTheSnapshotAndAnyService) {
  // A run of one letter packs to a small zip, so what counts here is the 300000 bytes declared for
  // the unpacked entry and not the size of the archive file.
  const std::string archive = MakeArchive(
      "zv-backup_20261215045000.zip",
      {{"quorith\t/storage.sqlite", std::string(300000, 'q')}, {"appA\t/var/lib/a/one.db", "x"}});
  testing_support::FakeDiskSpace disk;
  // Room for the reserve and a little more, not for 300 kB unpacked.
  disk.Mount(root_.root(), stage::kStorageReserve + 100000);
  // Env keeps a pointer to the local object, which has to live until the run is over.
  env_.disk = &disk;

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive}, env_)), 255);

  EXPECT_THAT(Steps(), IsEmpty());
  EXPECT_THAT(runner_->fake.calls(), IsEmpty());
  EXPECT_THAT(core_.Received(), IsEmpty());
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  // Proves that the run asked the fake disk, so the refusal does not come from the real file
  // system.
  EXPECT_GE(disk.queries(), 1);
  auto lines = root_.LogLines();
  // unpackArchive logs the error and hands it back, and restoreAndSync then logs it again as the
  // reason the run ended.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.starts_with("<main> not enough free space in " +
                                                 root_.settings().TmpBackupPath);
                          }),
            2);  // From the run's step, then from its end.
}

// Room for every file a restore writes is checked before anything stops, under
// the one replacement rule: a file that grows must leave the reserve free, one
// that does not grow needs only its own size. Only the components --only
// names count.
TEST_F(RestoreRunTest, AnAppFolderTooFullForItsFilesIsRefusedBeforeAnythingStops) {
  struct Case {
    const char* name;
    std::string archived;  // The archive's copy of the app file ("hub data" on the hub).
    std::vector<std::string> only;
    bool refused;
  };
  // The archived copy is 15 bytes in the first and third case, 7 more than the 8 bytes on the hub,
  // and 8 bytes in the second. The third would be refused like the first if the app counted
  // although only quorith is named.
  const std::vector<Case> cases = {
      {"the file grows", "app data, grown", {}, true},
      {"the file keeps its size", "app data", {}, false},
      {"the app is not named", "app data, grown", {"--only", "quorith"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRunner();
    RestoreRoot::Write(app_file_, "hub data");
    const std::string archive = MakeArchive("zv-backup_20261215045000.zip",
                                            {{"quorith\t/storage.sqlite", "database"},
                                             {"appA\t" + app_file_, c.archived}});
    testing_support::FakeDiskSpace disk;
    // Ample room for the unpacking and the snapshot, so that a refusal can only come from the
    // app's own folder, which is mounted separately.
    disk.Mount(root_.root(), 64ull * 1024 * 1024);
    // The app's folder has less free than the reserve.
    disk.Mount(root_.root() + "/hub", stage::kStorageReserve - 1);
    env_.disk = &disk;
    std::vector<std::string> args = {"-r", archive};
    args.insert(args.end(), c.only.begin(), c.only.end());
    const size_t earlier_lines = root_.LogLines().size();

    const int status = ExitStatus(startRestore(root_.settings(), args, env_));

    const std::vector<std::string> all = root_.LogLines();
    const std::vector<std::string> lines(all.begin() + earlier_lines, all.end());
    // Needed is the reserve plus the growth: 8388608 + (15 - 8) = 8388615 bytes, while the folder
    // has one byte less than the reserve, 8388607. At an unchanged size the need is just 8 bytes,
    // which fits.
    const std::string refusal = "<main> not enough free space in " + root_.root() +
                                "/hub to put back " + app_file_ + ": it needs 8388615 bytes "
                                "(8.0 MiB, of them 8.0 MiB kept free for the hub), 8388607 "
                                "bytes (8.0 MiB) are free";
    if (c.refused) {
      EXPECT_EQ(status, 255);
      EXPECT_THAT(Steps(earlier_lines), IsEmpty());
      EXPECT_THAT(runner_->fake.calls(), IsEmpty());
      // Once here, unlike a shortage found before the unpacking: checkPutBackRoom's error is
      // returned without being logged and is written only when the run ends.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 1);
      EXPECT_EQ(testing_support::ReadFile(app_file_), "hub data");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_THAT(Steps(earlier_lines), ElementsAre("snapshot", "components", "sync"));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 0);
    }
    // The fake disk is destroyed at the end of this pass, so the pointer must be moved off it
    // before then.
    env_.disk = &base::RealDiskSpace();
  }
}

// An archive whose directory understates an entry passes the space rule; the
// unpack counts what it writes and stops at the lie, before the snapshot and
// before any service.
TEST_F(RestoreRunTest, ArchiveThatLiesAboutASizeStopsBeforeAnyService) {
  const std::string archive = MakeArchive(
      "zv-backup_20261215045000.zip",
      {{"quorith\t/storage.sqlite", std::string(300000, 'q')}, {"appA\t/var/lib/a/one.db", "x"}});
  // The directory now promises 10 bytes where 300000 follow. The space check adds up the declared
  // sizes and finds room within the 100000 spare bytes, so only the counting during the unpack can
  // notice.
  testing_support::DeclareEntrySize(archive, "quorith_storage.sqlite", 10);
  testing_support::FakeDiskSpace disk;
  disk.Mount(root_.root(), stage::kStorageReserve + 100000);
  env_.disk = &disk;

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive}, env_)), 255);

  EXPECT_THAT(Steps(), IsEmpty());
  EXPECT_THAT(runner_->fake.calls(), IsEmpty());
  EXPECT_THAT(core_.Received(), IsEmpty());
  // What was unpacked before the stop is removed again.
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(archive));
  EXPECT_TRUE(Logged("<util> unzip unsuccessful!"));
  EXPECT_TRUE(Logged("<util> archive entry \"quorith_storage.sqlite\" holds more than the 10 "
                     "bytes its directory declares"));
}

TEST_F(RestoreRunTest, OnlyAnAppIsRestoredWithoutTheCoreDatabaseOrTheZWavePair) {
  // Holds all three kinds of component, so whatever is missing from the commands below was left
  // out because of the word given and not because the archive lacked it.
  const std::string archive = MakeArchive(
      "zv-backup_20261215045000.zip", {{"quorith\t/storage.sqlite", "database"},
                                       {"nvm\t/x/backup/nvm2.zip", "controller memory"},
                                       {"appA\t" + app_file_, "app data"}});

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive, "--only", "appA"}, env_)),
            0);

  EXPECT_THAT(Steps(), ElementsAre("snapshot", "components", "sync"));
  const std::vector<std::string> calls = runner_->fake.texts();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), PutBackFrom(root_.settings().TmpBackupPath)),
            1);
  // Looks for parts of command lines, so stopping, starting and saving are all covered: "nvm-"
  // matches "nvm-save", for example.
  for (const std::string& call : calls) {
    EXPECT_EQ(call.find("dunmire"), std::string::npos) << call;
    EXPECT_EQ(call.find("zipgateway"), std::string::npos) << call;
    EXPECT_EQ(call.find("nvm-"), std::string::npos) << call;
  }
  // The named app's service is still stopped and larkspan still restarted.
  EXPECT_THAT(calls, Contains(kStopA));
  EXPECT_THAT(calls, Contains(kLarkspan));
  // Neither the snapshot nor the restore asked the core service for its database.
  EXPECT_THAT(core_.Received(), IsEmpty());
  EXPECT_TRUE(broker_->WaitForLog("Received PUBLISH from stowline", std::chrono::seconds(30)));
  base::Result<RunState> state = ReadRunState(root_.settings().ChecksumFile);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->restore);
  EXPECT_EQ(state->restore->components, "appA");
  EXPECT_EQ(state->restore->exit_status, 0);
}

TEST_F(RestoreRunTest, OnlyAComponentTheArchiveDoesNotHoldEndsBeforeAnythingIsStopped) {
  const std::string archive = GoodArchive();  // The core database and appA.

  // appA is in the archive and nvm is not. A single missing word refuses the whole run; appA is
  // not restored on its own.
  EXPECT_EQ(
      ExitStatus(startRestore(root_.settings(), {"-r", archive, "--only", "appA,nvm"}, env_)),
      255);

  EXPECT_THAT(Steps(), IsEmpty());
  EXPECT_THAT(runner_->fake.calls(), IsEmpty());
  EXPECT_THAT(core_.Received(), IsEmpty());
  EXPECT_THAT(Backup(), IsEmpty());
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_TRUE(Logged("<main> --only nvm: the archive holds no such component"));
  base::Result<RunState> state = ReadRunState(root_.settings().ChecksumFile);
  ASSERT_TRUE(state && state->restore);
  EXPECT_EQ(state->restore->cause, "<main> --only nvm: the archive holds no such component");
  // The words are recorded as they were asked for, even though none was restored, and joined with
  // a comma and a space: "appA,nvm" becomes "appA, nvm".
  EXPECT_EQ(state->restore->components, "appA, nvm");
  // No journal is left open: nothing was changed.
  base::Result<std::optional<JournalRecord>> journal =
      ReadRunJournal(root_.settings().ChecksumFile);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->has_value());
}

TEST_F(RestoreRunTest, OnlyVerifiesTheNamedComponents) {
  // The core database's copy is damaged; an app-only restore does not read it.
  const std::string manifest = "quorith\t/storage.sqlite\t00000000000000000000000000000000\n"
                               "appA\t" + app_file_ + "\t9f9b614719b5882376a72a52136e399a\n";  // md5 of "app data"
  const std::string archive = MakeArchive(
      "zv-backup_20261215045000.zip",
      {{"quorith\t/storage.sqlite", "database"}, {"appA\t" + app_file_, "app data"}}, &manifest);

  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive, "--only", "appA"}, env_)),
            0);
  // The same archive, refused once the damaged component is the one named. This also shows that
  // the first run succeeded because it skipped that digest, not because the digest was good.
  EXPECT_EQ(ExitStatus(startRestore(root_.settings(), {"-r", archive, "--only", "quorith"}, env_)),
            255);
  // The first run ended with 0, so this line can only come from the second.
  EXPECT_TRUE(Logged("<main> Wrong checksum and hence, aborting restore!"));
}

}  // namespace
