#include "privileged/root_side.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <functional>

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
    paths_.lock_folder = dir_ / "lock";
    paths_.service_dir = dir_ / "service";
    paths_.scratch_parent = dir_.path();
    paths_.svc = Tool("svc", "");
    paths_.zgw_backup = Tool("zgw_backup", "printf 'controller memory' > \"$2\"\n");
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


  // Runs `body` in a child process that has a tmpfs of `mebibytes` at
  // dir_/small (in a mount namespace of its own, so nothing else sees it), and
  // returns the child's exit status: body's result, or 77 when this machine
  // allows no such mount. The child gets a configuration naming `files`
  // (below dir_/small) for the app "zw_bridge".
  int InSmallFilesystem(int mebibytes, const std::vector<std::string>& files,
                        const std::function<int()>& body) {
    std::string list;
    for (const std::string& f : files) list += (list.empty() ? "\"" : ", \"") + (dir_ / ("small/" + f)) + "\"";
    paths_.config_file = dir_.Write(
        "small.json", R"({"tmpBackupPath": ")" + (dir_ / "backup") + R"(", "snapshotFile": ")" +
                          (dir_ / "snapshot") + R"(", "apps": {"zw_bridge": {"files": [)" + list +
                          R"(]}}})");
    EXPECT_EQ(::mkdir((dir_ / "small").c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const std::string size = "size=" + std::to_string(mebibytes) + "m";
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, size.c_str()) != 0) {
        ::_exit(77);
      }
      ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A saved copy of `bytes` bytes (written, not sparse) for the file `base`.
  void SavedCopy(const std::string& base, uint64_t bytes) {
    dir_.Write("backup/zw_bridge_" + base, std::string(bytes, 'x'));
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
      {"mode refused, owner set", {"daemon", "daemon", "0899"}, kExitRefused,
       "stowline-root: refused: mode 0899 is not one to four octal digits\n", 1, 0640},
      {"both refused, each its line", {"nobody", "no-such-group-x", "0666"}, kExitRefused,
       "stowline-root: refused: group no-such-group-x is unknown\nstowline-root: refused: mode "
       "0666 would let group or others write " + file_ + " (now 0640)\n",
       65534, 0640},
      {"owner left out", {"-", "-", "0604"}, kExitDone, "", 65534, 0604},
      {"mode left out", {"daemon", "daemon", "-"}, kExitDone, "", 1, 0640},
  };
  // The folder's owner (not root: see GivesAFileToRootOnlyWhenTheConfigurationSaysSo).
  ASSERT_EQ(::chown((dir_ / "app").c_str(), 1, 1), 0);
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
  ASSERT_EQ(::chown((dir_ / "app").c_str(), 1, 1), 0);
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "nobody", "nogroup", "0640"}), kExitDone)
      << err_.str();
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // Back to the folder's owner is always allowed; a third user is not.
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "daemon", "daemon", "0640"}), kExitDone)
      << err_.str();
  EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, "bin", "daemon", "0640"}), kExitRefused);
  EXPECT_EQ(err_.str(), "stowline-root: refused: user bin is neither the owner of " + file_ +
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

constexpr uint64_t kMiB = 1024 * 1024;

// The lines a run of `args` printed and its status, as one text: what a
// child process hands back to the test.
std::string Reported(int status, const std::string& lines) {
  return std::to_string(status) + " " + lines;
}

// A put-back that does not grow its file needs room for the new content
// beside the old only: the reserve is kept for what stays after the rename.
TEST_F(RootSideTest, APutBackThatDoesNotGrowItsFileNeedsOnlyRoomBesideIt) {
  struct Row {
    const char* name;
    const char* holder;  // What fills half the file system: the destination or another file.
    uint64_t copy;
    bool done;
    std::string replacing;
  };
  const Row rows[] = {
      {"shrinks, with less than the reserve free", "a.conf", 3 * kMiB, true, ""},
      {"grows past what is free", "a.conf", 7 * kMiB, false,
       " beside the " + std::to_string(6 * kMiB) + " bytes it replaces"},
      {"a new file into the reserve", "filler", 1 * kMiB, false, ""},
  };
  const std::string file = dir_ / "small/a.conf";
  const int status = InSmallFilesystem(12, {"a.conf"}, [&] {
    std::ofstream out(dir_ / "rows.txt");
    for (const Row& r : rows) {
      std::filesystem::remove(dir_ / "small/a.conf");
      std::filesystem::remove(dir_ / "small/filler");
      testing_support::WriteFile(dir_ / ("small/" + std::string(r.holder)),
                                 std::string(6 * kMiB, 'o'));
      SavedCopy("a.conf", r.copy);
      const int code = Run({"put-back", dir_ / "backup", "zw_bridge", file});
      out << Reported(code, err_.str()) << std::flush;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "this machine allows no tmpfs in a mount namespace";
  ASSERT_EQ(status, 0);
  std::istringstream results(ReadFile(dir_ / "rows.txt"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string line;
    ASSERT_TRUE(std::getline(results, line));
    if (r.done) {
      EXPECT_TRUE(line.starts_with("0 md5 ")) << line;
      continue;
    }
    const std::string head = "2 stowline-root: refused: not enough free space in " +
                             (dir_ / "small") + " for " + file + ": " +
                             std::to_string(r.copy) + " bytes (";
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_NE(line.find(" needed" + r.replacing + ", "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" kept free for the hub")) << line;
  }
}

// Four put-backs at once, each fitting alone: the lock makes each check the
// space the others left, so the reserve holds for all of them together.
TEST_F(RootSideTest, PutBacksAtOnceKeepTheReserveTogether) {
  const std::vector<std::string> names = {"a.conf", "b.conf", "c.conf", "d.conf"};
  for (const std::string& name : names) SavedCopy(name, 6 * kMiB);
  const int status = InSmallFilesystem(24, names, [&] {
    int start[2];
    if (::pipe(start) != 0) return 10;
    std::vector<pid_t> callers;
    for (const std::string& name : names) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(start[1]);
        char byte;
        while (::read(start[0], &byte, 1) > 0) {
        }
        const int code = Run({"put-back", dir_ / "backup", "zw_bridge", dir_ / ("small/" + name)});
        std::ofstream(dir_ / ("out-" + name)) << Reported(code, err_.str());
        ::_exit(code);
      }
      callers.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // All four go at once.
    for (pid_t pid : callers) {
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }
    struct statvfs fs;
    if (::statvfs((dir_ / "small").c_str(), &fs) != 0) return 11;
    std::ofstream(dir_ / "free.txt") << fs.f_bavail * fs.f_frsize;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "this machine allows no tmpfs in a mount namespace";
  ASSERT_EQ(status, 0);
  int done = 0, refused = 0;
  for (const std::string& name : names) {
    const std::string out = ReadFile(dir_ / ("out-" + name));
    if (out.starts_with("0 md5 ")) {
      ++done;
    } else {
      EXPECT_TRUE(out.starts_with("2 stowline-root: refused: not enough free space in ")) << out;
      ++refused;
    }
  }
  // 24 MiB: 18 left after the first, 12 after the second; a third would leave 6.
  EXPECT_EQ(done, 2);
  EXPECT_EQ(refused, 2);
  EXPECT_GE(std::stoull(ReadFile(dir_ / "free.txt")), kSpaceReserve);
}

// A second writer waits for the first, which holds the lock from before its
// check to after its rename; then it goes on.
TEST_F(RootSideTest, AWriterWaitsForTheOneHoldingTheLock) {
  dir_.Write("backup/zw_bridge_new.conf", "second");
  int events[2], go[2];
  ASSERT_EQ(::pipe(events), 0);
  ASSERT_EQ(::pipe(go), 0);
  auto tell = [&](char what) {
    if (::write(events[1], &what, 1) != 1) ::_exit(100);
  };
  auto caller = [&](const std::string& file, char at_copy, bool pause) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(events[0]);
      ::close(go[1]);
      paths_.put_back.after_first_write = [&, at_copy, pause] {
        tell(at_copy);
        char byte;
        while (pause && ::read(go[0], &byte, 1) > 0) {
        }
      };
      paths_.lock_wait = [&] { tell('w'); };
      ::_exit(Run({"put-back", dir_ / "backup", "zw_bridge", file}));
    }
    return pid;
  };
  auto next = [&] {
    pollfd p{.fd = events[0], .events = POLLIN, .revents = 0};
    char byte = '-';
    if (::poll(&p, 1, 60000) == 1 && ::read(events[0], &byte, 1) == 1) return byte;
    return '-';
  };
  const pid_t first = caller(file_, 'a', true);
  ASSERT_EQ(next(), 'a');
  // The first is in its copy and holds the lock.
  base::UniqueFd lock(::open((dir_ / "lock/lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock.valid());
  EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const pid_t second = caller(dir_ / "app/new.conf", 'b', false);
  EXPECT_EQ(next(), 'w') << "the second writer did not wait for the lock";
  ::close(go[1]);
  ::close(go[0]);
  EXPECT_EQ(next(), 'b');
  ::close(events[1]);
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitDone) << status;
  }
  ::close(events[0]);
  EXPECT_EQ(ReadFile(file_), "restored");
  EXPECT_EQ(ReadFile(dir_ / "app/new.conf"), "second");
}

// A writer that the lock keeps waiting longer than a tool may run fails with
// nothing changed, and so does one whose caller asks it to stop meanwhile.
TEST_F(RootSideTest, AWriterWaitsForTheLockNoLongerThanTheLimitOrAStop) {
  std::string config = ReadFile(paths_.config_file);
  config.insert(config.rfind('}'), R"(, "commandTimeoutSeconds": 1)");
  paths_.config_file = dir_.Write("limited.json", config);
  dir_.Write("backup/nvm2.zip", "memory");
  ASSERT_EQ(::mkdir((dir_ / "lock").c_str(), 0700), 0);
  base::UniqueFd lock(::open((dir_ / "lock/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const std::string held = " not begun: another stowline-root call held " + (dir_ / "lock/lock") +
                           " for 1 s\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } rows[] = {
      {{"put-back", dir_ / "backup", "zw_bridge", file_}, "put-back of " + file_ + held},
      {{"nvm-save", dir_ / "backup"}, "nvm-save" + held},
      {{"nvm-recover", dir_ / "backup"}, "nvm-recover" + held},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    EXPECT_EQ(Run(r.args), kExitFailed);
    EXPECT_EQ(err_.str(), "stowline-root: " + r.line);
  }
  EXPECT_EQ(ReadFile(file_), "old");
  EXPECT_EQ(ReadFile(dir_ / "backup/nvm2.zip"), "memory");
  EXPECT_EQ(ReadFile(dir_ / "calls.log"), "");

  int waiting[2];
  ASSERT_EQ(::pipe(waiting), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    paths_.lock_wait = [&] {
      if (::write(waiting[1], "w", 1) != 1) ::_exit(100);
    };
    const int code = Run({"put-back", dir_ / "backup", "zw_bridge", file_});
    std::ofstream(dir_ / "out.txt") << err_.str();
    ::_exit(code);
  }
  ::close(waiting[1]);
  pollfd p{.fd = waiting[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(waiting[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitFailed) << status;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"),
            "stowline-root: put-back of " + file_ + " not begun: stowline-root was asked to stop\n");
  EXPECT_EQ(ReadFile(file_), "old");
}

// The folder's owner and group never give a file to root on their own: a
// crafted ownership record would take the file from the users who could give
// it back. The configuration may allow it.
TEST_F(RootSideTest, GivesAFileToRootOnlyWhenTheConfigurationSaysSo) {
  const struct {
    const char* name;
    std::string lists;
    std::vector<std::string> owner;
    int status;
    std::string line;
    uid_t uid;
    gid_t gid;
  } rows[] = {
      {"user root through the folder", "", {"root", "nogroup"}, kExitRefused,
       "user root is neither the owner of " + file_ + " nor of its folder, nor allowed for it",
       65534, 65534},
      {"group root through the folder", "", {"nobody", "root"}, kExitRefused,
       "group root is neither the group of " + file_ + " nor of its folder, nor allowed for it",
       65534, 65534},
      {"root named by the configuration", R"(, "owners": ["root"], "groups": ["root"])",
       {"root", "root"}, kExitDone, "", 0, 0},
  };
  const std::string service = R"("service": ["daemontools"])";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string config = ReadFile(dir_ / "config.json");
    config.replace(config.find(service), service.size(), service + r.lists);
    paths_.config_file = dir_.Write("owners.json", config);
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Run({"set-owner", "zw_bridge", file_, r.owner[0], r.owner[1], "0640"}), r.status);
    EXPECT_EQ(err_.str(), r.line.empty() ? "" : "stowline-root: refused: " + r.line + "\n");
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, r.uid);
    EXPECT_EQ(st.st_gid, r.gid);
  }
}

// The destination's owner and mode are taken only from a regular file with
// one name: a second name may be another user's file, whose owner and mode
// the restored file would otherwise get.
TEST_F(RootSideTest, APutBackTakesOwnerAndModeOnlyFromADestinationWithOneName) {
  const std::string other = dir_.Write("others.conf", "theirs");
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
  const std::string hard = dir_ / "app/hard.conf";
  ASSERT_EQ(::link(other.c_str(), hard.c_str()), 0);
  const std::string fifo = dir_ / "app/new.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir_ / "app/foreign.conf";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0604), 0);
  for (const char* base : {"hard.conf", "new.conf", "foreign.conf"}) {
    dir_.Write("backup/zw_bridge_" + std::string(base), "crafted");
  }
  const struct {
    std::string file;
    int status;
    std::string line;
  } rows[] = {
      {hard, kExitRefused, hard + " has more than one name (a hard link)"},
      {fifo, kExitRefused, fifo + " is not a regular file"},
      {folder, kExitRefused, folder + " is not a regular file"},
      {file_, kExitDone, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(Run({"put-back", dir_ / "backup", "zw_bridge", r.file}), r.status);
    if (r.status == kExitRefused) {
      EXPECT_EQ(err_.str(), "stowline-root: refused: " + r.line + "\n");
    }
  }
  EXPECT_EQ(ReadFile(other), "theirs");
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // The one-named destination passed on its owner and mode.
  EXPECT_EQ(ReadFile(file_), "restored");
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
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
