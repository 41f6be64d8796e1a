/*
 * Runs the root side in-process through RunRootSide, with a scratch folder as its world and shell
 * scripts in place of the real tools. Tests look at the exit status, the text left in err_ and the
 * files a run did or did not touch. SetUp fills paths_, which Run hands over on every call, so a
 * test changes the conditions by altering paths_ before calling Run. The scripts append to
 * calls.log, which therefore shows what was started and in what order. State carries over between
 * runs inside one test, not between tests, since the fixture is built anew for each.
 */
#include "privileged/root_side.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch_dir.h"

namespace privileged {
namespace {

using testing_support::ReadFile;
using testing_support::ScratchDir;

// A configuration in a scratch folder: the two working folders, an app whose
// name holds "_" (daemontools) and a systemd app; stand-ins for svc and the
// Z-Wave tools that note their arguments.
class RootSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders come first because the files below are placed inside them.
    for (const char* folder : {"backup", "snapshot", "app", "service"}) {
      ASSERT_EQ(::mkdir((dir_ / folder).c_str(), 0755), 0);
    }
    file_ = dir_.Write("app/bridge.conf", "old");
    // Set explicitly so that the umask has no say: the refusal test later compares the mode with
    // exactly 0640.
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    // The backup name is app, "_" and last component: "zw_bridge" + "_" + "bridge.conf". Cutting
    // it at the first "_" would instead give app "zw" and file "bridge_bridge.conf", which is what
    // the put-back test looks out for.
    dir_.Write("backup/zw_bridge_bridge.conf", "restored");
    // The paths are spliced into the JSON unescaped, so the scratch path must hold no quote or
    // backslash. "larkbell" has no files and runs under systemd, which makes it a configured app
    // that the service verb must still refuse.
    paths_.config_file =
        dir_.Write("config.json",
                   R"({"tmpBackupPath": ")" + (dir_ / "backup") + R"(", "snapshotFile": ")" +
                       (dir_ / "snapshot") + R"(", "apps": {"zw_bridge": {"files": [")" + file_ +
                       R"("], "service": ["daemontools"]}, "larkbell": {"files": [], )"
                       R"("service": ["systemd"]}}})");
    // The file belongs to whoever runs the tests, so the ownership check is off here; the last
    // test switches it back on.
    paths_.config_owned_by_root = false;
    paths_.service_dir = dir_ / "service";
    // Placing the private folders directly in the scratch folder lets a test list it and see
    // whether one was left behind.
    paths_.scratch_parent = dir_.path();
    paths_.svc = Tool("svc", "");
    // The tool is called as "-b FILE", so $1 is the option and $2 the file to write.
    paths_.zgw_backup = Tool("zgw_backup", "printf 'controller memory' > \"$2\"\n");
    // The input is copied out to "recovered" because the private folder it lies in no longer
    // exists once the run is over.
    paths_.zgw_recover = Tool("zgw_recover", "cat \"$2\" > " + (dir_ / "recovered") + "\n");
  }

  // A shell script that appends its arguments to calls.log, then runs `body`.
  std::string Tool(const std::string& name, const std::string& body) {
    // The call is logged before `body` runs, so it is on record even when the body fails or never
    // ends.
    std::string path = dir_.Write(
        name, "#!/bin/sh\necho \"" + name + " $*\" >> " + (dir_ / "calls.log") + "\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  int Run(const std::vector<std::string>& args) {
    // Emptied first, so that err_ holds the output of the latest run alone and can be compared as
    // a whole.
    err_.str("");
    return RunRootSide(paths_, args, err_);
  }

  ScratchDir dir_;
  RootPaths paths_;
  std::string file_;
  std::ostringstream err_;
};

// Each row breaks one rule and expects the full message, which shows that the intended check
// refused it and not some other one. Folders and files are matched by spelling: "/../backup" leads
// to the configured folder and is refused all the same. The argument count leaves out the verb, so
// "service stop larkspan -R" has 3 arguments.
TEST_F(RootSideTest, RefusesWhatTheConfigurationDoesNotName) {
  const std::string backup = dir_ / "backup";
  const std::string outside = dir_ / "app";
  const std::string user = "root";
  struct {
    const char* name;
    std::vector<std::string> args;
    // The message without its fixed "stowline-root: refused: " start and the closing newline,
    // which the loop adds.
    std::string line;
  } cases[] = {
      {"no verb", {}, "no verb (put-back, set-owner, service, nvm-save, nvm-recover)"},
      {"unknown verb", {"chown", "root:root", file_}, "unknown verb chown"},
      {"put-back: a folder outside the two",
       {"put-back", outside, "zw_bridge", file_},
       outside + " is neither the configured working folder nor the snapshot folder"},
      {"put-back: ..",
       {"put-back", backup + "/../backup", "zw_bridge", file_},
       backup + "/../backup is neither the configured working folder nor the snapshot folder"},
      {"put-back: doubled slash",
       {"put-back", dir_.path() + "//backup", "zw_bridge", file_},
       dir_.path() + "//backup is neither the configured working folder nor the snapshot folder"},
      {"put-back: unconfigured app",
       {"put-back", backup, "zw", file_},
       "zw is not a configured app"},
      {"put-back: unconfigured file",
       {"put-back", backup, "zw_bridge", dir_ / "victim"},
       (dir_ / "victim") + " is not a configured file of zw_bridge"},
      {"put-back: the file by another spelling",
       {"put-back", backup, "zw_bridge", dir_.path() + "/app/../app/bridge.conf"},
       dir_.path() + "/app/../app/bridge.conf is not a configured file of zw_bridge"},
      {"put-back: extra argument",
       {"put-back", backup, "zw_bridge", file_, "x"},
       "put-back takes 3 arguments, not 4"},
      {"set-owner: option after the path",
       {"set-owner", "zw_bridge", file_, user, user, "0644", "-R"},
       "set-owner takes 5 arguments, not 6"},
      {"set-owner: set-user-id",
       {"set-owner", "zw_bridge", file_, user, user, "4755"},
       "mode 4755 has set-id or sticky bits"},
      {"set-owner: sticky",
       {"set-owner", "zw_bridge", file_, user, user, "1777"},
       "mode 1777 has set-id or sticky bits"},
      {"set-owner: not octal",
       {"set-owner", "zw_bridge", file_, user, user, "u+s"},
       "mode u+s is not one to four octal digits"},
      {"set-owner: unknown user",
       {"set-owner", "zw_bridge", file_, "no-such-user-x", user, "0644"},
       "user no-such-user-x is unknown"},
      {"set-owner: unknown group",
       {"set-owner", "zw_bridge", file_, user, "no-such-group-x", "0644"},
       "group no-such-group-x is unknown"},
      {"set-owner: unconfigured file",
       {"set-owner", "zw_bridge", "/etc/shadow", user, user, "0644"},
       "/etc/shadow is not a configured file of zw_bridge"},
      {"set-owner: unconfigured app",
       {"set-owner", "sshd", file_, user, user, "0644"},
       "sshd is not a configured app"},
      {"service: unconfigured",
       {"service", "stop", "sshd"},
       "sshd is not a hub service or a configured daemontools app"},
      {"service: a systemd app",
       {"service", "stop", "larkbell"},
       "larkbell is not a hub service or a configured daemontools app"},
      {"service: a path",
       {"service", "stop", "../../bin/sh"},
       "../../bin/sh is not a hub service or a configured daemontools app"},
      {"service: unknown action",
       {"service", "kill", "larkspan"},
       "service action kill (stop, start or restart)"},
      {"service: extra argument",
       {"service", "stop", "larkspan", "-R"},
       "service takes 2 arguments, not 3"},
      {"nvm-save: a folder outside the two",
       {"nvm-save", "/etc"},
       "/etc is neither the configured working folder nor the snapshot folder"},
      {"nvm-recover: ..",
       {"nvm-recover", backup + "/.."},
       backup + "/.. is neither the configured working folder nor the snapshot folder"},
      {"nvm-save: extra argument",
       {"nvm-save", backup, "/etc/shadow"},
       "nvm-save takes 1 arguments, not 2"},
  };
  // The rows share one fixture, so the file's content and mode are compared after every row; a row
  // that changed them is then named by the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), kExitRefused);
    EXPECT_EQ(err_.str(), "stowline-root: refused: " + c.line + "\n");
    EXPECT_EQ(ReadFile(file_), "old");
    EXPECT_EQ(testing_support::ModeOf(file_), 0640);
  }
  // The log is created by the first tool that runs. With no run there is no file, and the
  // comparison counts on ReadFile giving empty text for that.
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "");
}

TEST_F(RootSideTest, PutsBackAnAppWhoseNameHoldsAnUnderscore) {
  EXPECT_EQ(Run({"put-back", dir_ / "backup", "zw_bridge", file_}), kExitDone) << err_.str();
  EXPECT_EQ(ReadFile(file_), "restored");
  // This is the name that a split of "zw_bridge_bridge.conf" at its first underscore would have
  // produced.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app/bridge_bridge.conf"));
  // Three digits are read as octal too: "604" becomes 0604, which differs from the 0640 of SetUp,
  // so the check below proves a change. Giving a file to root takes privilege, so this step
  // depends on the user running the tests.
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "root", "root", "604"}), kExitDone) << err_.str();
  EXPECT_EQ(testing_support::ModeOf(file_), 0604);
}

TEST_F(RootSideTest, ServicesRunSvcWithTheFixedFolder) {
  EXPECT_EQ(Run({"service", "stop", "zw_bridge"}), kExitDone) << err_.str();
  // "larkspan" and "dunmire" do not appear in the configuration; they pass as hub services, while
  // "zw_bridge" passes as a daemontools app.
  EXPECT_EQ(Run({"service", "restart", "larkspan"}), kExitDone) << err_.str();
  EXPECT_EQ(Run({"service", "start", "dunmire"}), kExitDone) << err_.str();
  const std::string services = dir_ / "service";
  // One exact comparison covers the option for each action (-d, -t, -u), the folder put before the
  // name and the order of the runs.
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "svc -d " + services + "/zw_bridge\nsvc -t " + services +
                                              "/larkspan\nsvc -u " + services + "/dunmire\n");
}

TEST_F(RootSideTest, ZWaveToolsWorkInAPrivateFolderAndTheFileIsHandedOver) {
  EXPECT_EQ(Run({"nvm-save", dir_ / "backup"}), kExitDone) << err_.str();
  EXPECT_EQ(ReadFile(dir_ / "backup/nvm2.zip"), "controller memory");
  EXPECT_EQ(testing_support::ModeOf(dir_ / "backup/nvm2.zip"), 0600);
  // Recovers from the file that the save above produced, so the order of the two runs matters.
  EXPECT_EQ(Run({"nvm-recover", dir_ / "backup"}), kExitDone) << err_.str();
  EXPECT_EQ(ReadFile(dir_ / "recovered"), "controller memory");
  // Both private folders are gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    // Looking at the top level is enough, since scratch_parent is this very folder.
    EXPECT_EQ(e.path().filename().string().find("stowline-root."), std::string::npos) << e.path();
  }
}

// The link sits where nvm-save puts its result and where nvm-recover finds its input. Followed, it
// would let the first overwrite the victim and the second load foreign content into the
// controller. The refused save leaves the link in place, so the second run meets it again.
TEST_F(RootSideTest, ALinkPlantedForTheZWaveToolsIsRefused) {
  const std::string victim = dir_.Write("victim", "victim");
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ / "backup/nvm2.zip").c_str()), 0);
  EXPECT_EQ(Run({"nvm-save", dir_ / "backup"}), kExitRefused);
  EXPECT_EQ(err_.str(),
            "stowline-root: refused: " + (dir_ / "backup/nvm2.zip") + " is a symbolic link\n");
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_EQ(Run({"nvm-recover", dir_ / "backup"}), kExitRefused);
  EXPECT_EQ(err_.str(),
            "stowline-root: refused: " + (dir_ / "backup/nvm2.zip") + " holds a symbolic link\n");
}

TEST_F(RootSideTest, AFailingToolIsAFailure) {
  // Replaces the script from SetUp with one that exits with 3 and writes nothing.
  paths_.zgw_backup = Tool("zgw_backup", "exit 3\n");
  EXPECT_EQ(Run({"nvm-save", dir_ / "backup"}), kExitFailed);
  const std::string line = err_.str();
  // The private folder's name has a part that the test cannot know, so the line is compared by its
  // start here and by its end below. rfind with position 0 can match only at the start.
  EXPECT_EQ(
      line.rfind("stowline-root: " + paths_.zgw_backup + " -b " + dir_.path() + "/stowline-root.",
                 0),
      0u)
      << line;
  EXPECT_TRUE(line.ends_with("/nvm2.zip ended with status 3\n")) << line;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "backup/nvm2.zip"));
}

// A tool that never ends, with a child of its own that holds the output open,
// is ended with its whole group at the configured limit: a tool left running
// as root would be out of the caller's reach.
TEST_F(RootSideTest, AToolThatNeverEndsIsEndedWithItsGroup) {
  std::string config = ReadFile(paths_.config_file);
  // The last '}' closes the outermost object, so the key lands at the top level: "...]}}}" becomes
  // "...]}}, "commandTimeoutSeconds": 1}".
  config.insert(config.rfind('}'), R"(, "commandTimeoutSeconds": 1)");
  paths_.config_file = dir_.Write("limited.json", config);
  // The background sleep inherits the script's output and would hold it open after the shell's
  // death. Its process id is written before `wait`, so the test can find it afterwards.
  paths_.svc = Tool("svc", "sleep 600 &\necho $! > " + (dir_ / "child.pid") + "\nwait\n");
  EXPECT_EQ(Run({"service", "stop", "larkspan"}), kExitFailed);
  EXPECT_EQ(err_.str(), "stowline-root: " + paths_.svc + " -d " + (dir_ / "service") +
                            "/larkspan did not end within 1 s\n");
  const std::string child = ReadFile(dir_ / "child.pid");
  ASSERT_FALSE(child.empty());
  // SIGKILL has been sent; wait until the kernel has ended the child (gone, or
  // a zombie that its new parent has yet to reap).
  const std::string stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
  // Far shorter than the 600 s sleep, so a child that was left running cannot pass by ending on
  // its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads like "123 (sleep) S 1 ...". The name in parentheses may itself hold a ')', so
    // the state letter is found two places after the last one.
    const size_t paren = text.rfind(')');
    ended = !in.is_open() || text.empty() ||
            (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
    if (!ended) std::this_thread::yield();
  }
  EXPECT_TRUE(ended) << "the tool's child still runs: " << stat;
}

TEST_F(RootSideTest, AConfigurationOthersMayChangeIsNotTrusted) {
  paths_.config_owned_by_root = true;
  // Writable by others, the file fails the check even when the tests run as root and root owns it.
  ASSERT_EQ(::chmod(paths_.config_file.c_str(), 0666), 0);
  // An unacceptable configuration counts as a failure (1), not as a refused request (2).
  EXPECT_EQ(Run({"service", "stop", "larkspan"}), kExitFailed);
  EXPECT_EQ(err_.str(), "stowline-root: configuration " + paths_.config_file +
                            " is not root's alone to change\n");
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "");
}

}  // namespace
}  // namespace privileged
