#include "privileged/root_side.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch_dir.h"
#include "testing/shell.h"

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
    for (const char* folder : {"backup", "snapshot", "app", "service"}) {
      ASSERT_EQ(::mkdir((dir_ / folder).c_str(), 0755), 0);
    }
    file_ = dir_.Write("app/bridge.conf", "old");
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    dir_.Write("backup/zw_bridge_bridge.conf", "restored");
    paths_.config_file =
        dir_.Write("config.json",
                   R"({"tmpBackupPath": ")" + (dir_ / "backup") + R"(", "snapshotFile": ")" +
                       (dir_ / "snapshot") + R"(", "apps": {"zw_bridge": {"files": [")" + file_ +
                       R"(", ")" + (dir_ / "app/new.conf") + R"(", ")" +
                       (dir_ / "app/hard.conf") + R"(", ")" + (dir_ / "app/foreign.conf") +
                       R"(", ")" + (dir_ / "app/big.conf") +
                       R"("], "service": ["daemontools"]}, "larkbell": {"files": [], )"
                       R"("service": ["systemd"]}}})");
    paths_.config_owned_by_root = false;
    paths_.service_dir = dir_ / "service";
    paths_.scratch_parent = dir_.path();
    paths_.svc = Tool("svc", "");
    paths_.zgw_backup = Tool("zgw_backup", "printf 'controller memory' > \"$2\"\n");
    paths_.zgw_recover = Tool("zgw_recover", "cat \"$2\" > " + (dir_ / "recovered") + "\n");
  }

  // A shell script that appends its arguments to calls.log, then runs `body`.
  std::string Tool(const std::string& name, const std::string& body) {
    std::string path = dir_.Write(
        name, "#!/bin/sh\necho \"" + name + " $*\" >> " + (dir_ / "calls.log") + "\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  int Run(const std::vector<std::string>& args) {
    err_.str("");
    return RunRootSide(paths_, args, err_);
  }

  // A put-back of file_ in a child process that stops once it has written
  // its first bytes, until the test has sent `signal` to it; returns the
  // child's wait status (stops reported) and leaves its line in out.txt.
  int PutBackSignalledMidway(int signal, const std::string& saved_content) {
    dir_.Write("backup/zw_bridge_bridge.conf", saved_content);
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      paths_.put_back.after_first_write = [&] {
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(100);
        // Until the test has signalled and closed its end.
        while (::read(go[0], &byte, 1) > 0) {
        }
      };
      const int status = Run({"put-back", dir_ / "backup", "zw_bridge", file_});
      std::ofstream(dir_ / "out.txt") << err_.str();
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(go[0]);
    pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the put-back never began its copy";
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(::kill(child, signal), 0);
    ::close(go[1]);
    ::close(ready[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
    if (WIFSTOPPED(status)) {
      ::kill(child, SIGKILL);
      int ignored = 0;
      ::waitpid(child, &ignored, 0);
    }
    return status;
  }

  ScratchDir dir_;
  RootPaths paths_;
  std::string file_;
  std::ostringstream err_;
};

TEST_F(RootSideTest, RefusesWhatTheConfigurationDoesNotName) {
  const std::string backup = dir_ / "backup";
  const std::string outside = dir_ / "app";
  const std::string user = "root";
  // Saved copies the service user could plant: a second name of a file it
  // cannot read, another user's file, a sparse file larger than the free
  // space, a controller memory larger than any controller's.
  const std::string victim = dir_.Write("victim", "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::link(victim.c_str(), (dir_ / "backup/zw_bridge_hard.conf").c_str()), 0);
  const std::string foreign = dir_.Write("backup/zw_bridge_foreign.conf", "someone else's");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  struct statvfs fs;
  ASSERT_EQ(::statvfs(backup.c_str(), &fs), 0);
  const auto free_now = static_cast<off_t>(fs.f_bavail * fs.f_frsize);
  const std::string big = dir_.Write("backup/zw_bridge_big.conf", "");
  ASSERT_EQ(::truncate(big.c_str(), free_now), 0);
  const std::string nvm = dir_.Write("backup/nvm2.zip", "");
  ASSERT_EQ(::truncate(nvm.c_str(), static_cast<off_t>(kNvmCap + 1)), 0);
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string line;
    // The free-space line names figures that change from run to run.
    bool whole = true;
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
       {"set-owner", "zw_bridge", file_, "no-such-user-x", user, "0640"},
       "user no-such-user-x is unknown"},
      {"set-owner: unknown group",
       {"set-owner", "zw_bridge", file_, user, "no-such-group-x", "0640"},
       "group no-such-group-x is unknown"},
      {"set-owner: owner neither the file's nor its folder's",
       {"set-owner", "zw_bridge", file_, "nobody", user, "0640"},
       "user nobody is neither the owner of " + file_ + " nor of its folder, nor allowed for it"},
      {"set-owner: group neither the file's nor its folder's",
       {"set-owner", "zw_bridge", file_, user, "nogroup", "0640"},
       "group nogroup is neither the group of " + file_ + " nor of its folder, nor allowed for it"},
      {"set-owner: group write added",
       {"set-owner", "zw_bridge", file_, user, user, "0660"},
       "mode 0660 would let group or others write " + file_ + " (now 0640)"},
      {"set-owner: other write added",
       {"set-owner", "zw_bridge", file_, user, user, "642"},
       "mode 0642 would let group or others write " + file_ + " (now 0640)"},
      {"set-owner: only one of user and group left out",
       {"set-owner", "zw_bridge", file_, "-", user, "0640"},
       "user - is unknown"},
      {"put-back: a saved copy with a second name",
       {"put-back", backup, "zw_bridge", dir_ / "app/hard.conf"},
       backup + "/zw_bridge_hard.conf has more than one name (a hard link)"},
      {"put-back: a saved copy of another owner",
       {"put-back", backup, "zw_bridge", dir_ / "app/foreign.conf"},
       backup + "/zw_bridge_foreign.conf is not owned by the owner of " + backup},
      {"put-back: a copy that would fill the file system",
       {"put-back", backup, "zw_bridge", dir_ / "app/big.conf"},
       "not enough free space in " + outside + " for " + (dir_ / "app/big.conf") + ": " +
           std::to_string(free_now) + " bytes (",
       false},
      {"nvm-recover: larger than any controller's memory",
       {"nvm-recover", backup},
       backup + "/nvm2.zip holds 16777217 bytes, more than the 16777216 a controller's memory "
                "can take"},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), kExitRefused);
    const std::string line = "stowline-root: refused: " + c.line;
    if (c.whole) {
      EXPECT_EQ(err_.str(), line + "\n");
    } else {
      EXPECT_TRUE(err_.str().starts_with(line)) << err_.str();
      EXPECT_TRUE(err_.str().ends_with(" kept free for the hub\n")) << err_.str();
    }
    EXPECT_EQ(ReadFile(file_), "old");
    EXPECT_EQ(testing_support::ModeOf(file_), 0640);
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "");
  EXPECT_EQ(ReadFile(victim), "victim");
  for (const char* name : {"hard.conf", "foreign.conf", "big.conf"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("app/" + std::string(name)))) << name;
  }
  // Nothing was left beside the destinations.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "app"))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RootSideTest, APutBackThatCreatesAFileCreatesItOwnerOnly) {
  dir_.Write("backup/zw_bridge_new.conf", "new");
  EXPECT_EQ(Run({"put-back", dir_ / "backup", "zw_bridge", dir_ / "app/new.conf"}), kExitDone)
      << err_.str();
  EXPECT_EQ(ReadFile(dir_ / "app/new.conf"), "new");
  EXPECT_EQ(testing_support::ModeOf(dir_ / "app/new.conf"), 0600);
}

// The two halves of an ownership record are two steps: a refused half keeps
// its line and leaves the other half to be done; "-" leaves a half out.
TEST_F(RootSideTest, EachHalfOfASetOwnerStandsOnItsOwn) {
  struct {
    const char* name;
    std::vector<std::string> owner_and_mode;
    int status;
    std::string lines;
    uid_t uid;
    int mode;
  } cases[] = {
      {"owner refused, mode set", {"-zvapp", "root", "0600"}, kExitRefused,
       "stowline-root: refused: user -zvapp is unknown\n", 65534, 0600},
      {"mode refused, owner set", {"root", "root", "0899"}, kExitRefused,
       "stowline-root: refused: mode 0899 is not one to four octal digits\n", 0, 0640},
      {"both refused, each its line", {"nobody", "no-such-group-x", "0666"}, kExitRefused,
       "stowline-root: refused: group no-such-group-x is unknown\nstowline-root: refused: mode "
       "0666 would let group or others write " + file_ + " (now 0640)\n",
       65534, 0640},
      {"owner left out", {"-", "-", "0604"}, kExitDone, "", 65534, 0604},
      {"mode left out", {"root", "root", "-"}, kExitDone, "", 0, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    std::vector<std::string> args = {"set-owner", "zw_bridge", file_};
    args.insert(args.end(), c.owner_and_mode.begin(), c.owner_and_mode.end());
    EXPECT_EQ(Run(args), c.status);
    EXPECT_EQ(err_.str(), c.lines);
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(testing_support::ModeOf(file_), c.mode);
  }
}

// An app's "owners" and "groups" widen what its files may be given; nothing
// else does.
TEST_F(RootSideTest, TheConfigurationMayAllowMoreOwnersForAnApp) {
  std::string config = ReadFile(paths_.config_file);
  const std::string service = R"("service": ["daemontools"])";
  config.replace(config.find(service), service.size(),
                 service + R"(, "owners": ["nobody"], "groups": ["nogroup"])");
  paths_.config_file = dir_.Write("allowing.json", config);
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "nobody", "nogroup", "0640"}), kExitDone)
      << err_.str();
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // Back to the folder's owner is always allowed; a third user is not.
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "root", "root", "0640"}), kExitDone)
      << err_.str();
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "daemon", "root", "0640"}), kExitRefused);
  EXPECT_EQ(err_.str(), "stowline-root: refused: user daemon is neither the owner of " + file_ +
                            " nor of its folder, nor allowed for it\n");
}

// A stop signal to the root side in the middle of a copy does not freeze it.
TEST_F(RootSideTest, AStopSignalHasNoEffect) {
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(signal);
    const int status = PutBackSignalledMidway(signal, "restored");
    ASSERT_FALSE(WIFSTOPPED(status)) << "the root side stopped";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitDone) << ReadFile(dir_ / "out.txt");
    EXPECT_EQ(ReadFile(file_), "restored");
  }
}

// The caller's SIGTERM in the middle of a large copy ends the put-back there:
// nothing it wrote is left, the destination keeps its old content.
TEST_F(RootSideTest, ASigtermDuringAPutBackLeavesNoFileBehind) {
  const int status = PutBackSignalledMidway(SIGTERM, std::string(8 * 1024 * 1024, 'x'));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kExitFailed);
  const std::string line = ReadFile(dir_ / "out.txt");
  EXPECT_TRUE(line.starts_with("stowline-root: stopped copying ")) << line;
  EXPECT_TRUE(line.ends_with(": stowline-root was asked to stop\n")) << line;
  EXPECT_EQ(ReadFile(file_), "old");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "app"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"bridge.conf"});
}

// The digest line is the whole of a done put-back's output, and it is md5sum's
// digest of the file as it lies on disk afterwards: across the copy's buffer
// size, and for an empty copy.
TEST_F(RootSideTest, APutBackAnswersWithTheDigestOfWhatItWrote) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"a few bytes", "restored"},
      {"one buffer exactly", std::string(65536, 'b')},
      {"several buffers and a piece", std::string(3 * 65536 + 17, 'c') + "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("backup/zw_bridge_bridge.conf", c.content);
    ASSERT_EQ(Run({"put-back", dir_ / "backup", "zw_bridge", file_}), kExitDone) << err_.str();
    ASSERT_EQ(ReadFile(file_), c.content);
    const testing_support::ShellRun sum = testing_support::Shell("md5sum " + file_);
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(err_.str(), "md5 " + sum.output.substr(0, 32) + "\n");
  }
}

TEST_F(RootSideTest, PutsBackAnAppWhoseNameHoldsAnUnderscore) {
  EXPECT_EQ(Run({"put-back", dir_ / "backup", "zw_bridge", file_}), kExitDone) << err_.str();
  EXPECT_EQ(ReadFile(file_), "restored");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app/bridge_bridge.conf"));
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "root", "root", "604"}), kExitDone) << err_.str();
  EXPECT_EQ(testing_support::ModeOf(file_), 0604);
}

TEST_F(RootSideTest, ServicesRunSvcWithTheFixedFolder) {
  EXPECT_EQ(Run({"service", "stop", "zw_bridge"}), kExitDone) << err_.str();
  EXPECT_EQ(Run({"service", "restart", "larkspan"}), kExitDone) << err_.str();
  EXPECT_EQ(Run({"service", "start", "dunmire"}), kExitDone) << err_.str();
  const std::string services = dir_ / "service";
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "svc -d " + services + "/zw_bridge\nsvc -t " + services +
                                              "/larkspan\nsvc -u " + services + "/dunmire\n");
}

TEST_F(RootSideTest, ZWaveToolsWorkInAPrivateFolderAndTheFileIsHandedOver) {
  EXPECT_EQ(Run({"nvm-save", dir_ / "backup"}), kExitDone) << err_.str();
  EXPECT_EQ(ReadFile(dir_ / "backup/nvm2.zip"), "controller memory");
  EXPECT_EQ(testing_support::ModeOf(dir_ / "backup/nvm2.zip"), 0600);
  EXPECT_EQ(Run({"nvm-recover", dir_ / "backup"}), kExitDone) << err_.str();
  EXPECT_EQ(ReadFile(dir_ / "recovered"), "controller memory");
  // Both private folders are gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("stowline-root."), std::string::npos) << e.path();
  }
}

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
  paths_.zgw_backup = Tool("zgw_backup", "exit 3\n");
  EXPECT_EQ(Run({"nvm-save", dir_ / "backup"}), kExitFailed);
  const std::string line = err_.str();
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
  config.insert(config.rfind('}'), R"(, "commandTimeoutSeconds": 1)");
  paths_.config_file = dir_.Write("limited.json", config);
  paths_.svc = Tool("svc", "sleep 600 &\necho $! > " + (dir_ / "child.pid") + "\nwait\n");
  EXPECT_EQ(Run({"service", "stop", "larkspan"}), kExitFailed);
  EXPECT_EQ(err_.str(), "stowline-root: " + paths_.svc + " -d " + (dir_ / "service") +
                            "/larkspan did not end within 1 s\n");
  const std::string child = ReadFile(dir_ / "child.pid");
  ASSERT_FALSE(child.empty());
  // SIGKILL has been sent; wait until the kernel has ended the child (gone, or
  // a zombie that its new parent has yet to reap).
  const std::string stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    ended = !in.is_open() || text.empty() ||
            (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
    if (!ended) std::this_thread::yield();
  }
  EXPECT_TRUE(ended) << "the tool's child still runs: " << stat;
}

TEST_F(RootSideTest, AConfigurationOthersMayChangeIsNotTrusted) {
  paths_.config_owned_by_root = true;
  ASSERT_EQ(::chmod(paths_.config_file.c_str(), 0666), 0);
  EXPECT_EQ(Run({"service", "stop", "larkspan"}), kExitFailed);
  EXPECT_EQ(err_.str(), "stowline-root: configuration " + paths_.config_file +
                            " is not root's alone to change\n");
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "");
}

}  // namespace
}  // namespace privileged
