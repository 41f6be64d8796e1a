/*
 * Checks the folder and copy operations against real files in scratch folders, mostly as tables of
 * cases that set up one situation, make the call and look at the result, the modes and the
 * captured log lines. Modes are tested under two umasks, since a mask can hide a mode that was
 * asked for too wide. The tests that need another owner's folder run as root, and the one that
 * could block on a FIFO runs in a child process.
 */
#include "stage/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "stage/manifest.h"
#include "testing/bounded_child.h"
#include "testing/log_capture.h"

namespace stage {
namespace {

using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// Mirrors the real layout, with both working folders inside the storage root. Neither of them is
// created here; each test makes what it needs.
config::Settings SettingsIn(const ScratchDir& root) {
  config::Settings s;
  s.ChecksumFile = root.path();
  s.TmpBackupPath = root / "backup";
  s.SnapshotFile = root / "snapshot";
  return s;
}

TEST(CreateFolders, CreatesOnlyWhatIsMissing) {
  // What stands at the path before the call. A plain file counts as success, as CreateFolder asks
  // just whether the name exists.
  enum class Before { kMissing, kFolder, kPlainFile, kParentMissing };
  struct Case {
    const char* name;
    Before before;
    bool snapshot;
    bool want_ok;
  } cases[] = {
      {"missing backup folder is made", Before::kMissing, false, true},
      {"missing snapshot folder is made", Before::kMissing, true, true},
      {"existing folder", Before::kFolder, false, true},
      {"plain file in its place", Before::kPlainFile, false, true},
      {"parent missing", Before::kParentMissing, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    config::Settings s = SettingsIn(root);
    // A reference, so that the assignment for a missing parent changes the path used in the rest
    // of the case.
    std::string& target = c.snapshot ? s.SnapshotFile : s.TmpBackupPath;
    if (c.before == Before::kParentMissing) target = root / "absent/snapshot";
    if (c.before == Before::kFolder) {
      ASSERT_TRUE(fs::create_directory(target));
    }
    if (c.before == Before::kPlainFile) {
      ASSERT_TRUE(WriteFile(target, "x"));
    }

    // A folder asked for with 0777 would come out as 0755 under the first mask and 0777 under the
    // second. Getting 0700 both times shows that the mode is private by request and not by luck of
    // the mask.
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
      SCOPED_TRACE("umask " + std::to_string(mask));
      testing_support::ScopedUmask scoped(mask);
      // The first round has created the folder, so the second must start without it again. In the
      // first round there is nothing to remove, which is no error.
      if (c.before == Before::kMissing) fs::remove(target);
      base::Error e = CreateFolder(target);
      EXPECT_EQ(e.ok(), c.want_ok) << e.message();
      if (c.before == Before::kMissing) {
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(ModeOf(target), 0700);
      }
    }
    // One more call outside the mask loop, to look at what is left: the plain file keeps its
    // content, and for a missing parent the error text is at hand.
    base::Error e = CreateFolder(target);
    if (c.before == Before::kPlainFile) {
      EXPECT_EQ(ReadFile(target), "x");
    }
    if (c.before == Before::kParentMissing) {
      EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
      // A failed call must not have made the parent on its way.
      EXPECT_FALSE(fs::exists(root / "absent"));
    }
  }
}

TEST(Copy, CopiesContentOnly) {
  // The second source is 3 * 1024 + 17 + 3 = 3092 bytes, so the last read is a short one, and the
  // closing "end" shows a tail that was lost or written twice. The third case shows that the rest
  // of a longer old file is cut off.
  struct Case {
    const char* name;
    std::string source;
    const char* existing;  // nullptr: the destination is new.
  } cases[] = {
      {"empty file", "", nullptr},
      {"several buffers and a tail", std::string(1024 * 3 + 17, 'q') + "end", nullptr},
      {"onto a longer file", "short", "a much longer earlier content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "src", c.source));
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0600), 0);
    if (c.existing != nullptr) {
      ASSERT_TRUE(WriteFile(dir / "dst", c.existing));
      // 0640 differs from the 0600 of a new copy, so the check below can tell a kept mode from a
      // fresh one.
      ASSERT_EQ(::chmod((dir / "dst").c_str(), 0640), 0);
    }
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
      SCOPED_TRACE("umask " + std::to_string(mask));
      testing_support::ScopedUmask scoped(mask);
      // The mode given to open counts just for a file it creates, so the copy has to be new in
      // both rounds.
      if (c.existing == nullptr) fs::remove(dir / "dst");
      base::Error e = Copy(dir / "src", dir / "dst");
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(ReadFile(dir / "dst"), c.source);
      // A staged copy is private even when its source is not.
      EXPECT_EQ(ModeOf(dir / "dst"), c.existing ? 0640 : 0600);
      // The source is made wider after the first round. The second then copies a 0644 file under
      // mask 0, where a mode taken over from the source would show.
      ASSERT_EQ(::chmod((dir / "src").c_str(), 0644), 0);
    }
  }
}

// Folders an earlier version made wider are narrowed when they are ours;
// another owner's folder is left as it is, and said so.
TEST(NarrowStorageFolders, NarrowsOwnFoldersAndLeavesOthersAlone) {
  // Each kind is tried in the place of each of the three folders, except that the storage root
  // cannot be missing or a plain file.
  enum class Kind { kOwnFolder, kOtherOwner, kPlainFile, kMissing };
  struct Case {
    const char* name;
    Kind kind;
    mode_t before;
    mode_t after;
    const char* line;  // The log line, "" for none; {} stands for the path.
  } cases[] = {
      {"own 0775 folder is narrowed", Kind::kOwnFolder, 0775, 0700,
       "<util> narrowed folder {} from mode 0775 to 0700"},
      {"own 0755 folder is narrowed", Kind::kOwnFolder, 0755, 0700,
       "<util> narrowed folder {} from mode 0755 to 0700"},
      {"own 0710 folder is narrowed", Kind::kOwnFolder, 0710, 0700,
       "<util> narrowed folder {} from mode 0710 to 0700"},
      {"own private folder is not touched", Kind::kOwnFolder, 0700, 0700, ""},
      {"own folder without any bits stays so", Kind::kOwnFolder, 0, 0, ""},
      {"another owner's folder is left alone", Kind::kOtherOwner, 0775, 0775,
       "<util> folder {} belongs to user id 65534, not to this user: left with mode 0775"},
      {"another owner's private folder says nothing", Kind::kOtherOwner, 0700, 0700, ""},
      {"a plain file is not a folder", Kind::kPlainFile, 0644, 0644, ""},
      {"a missing folder is made later", Kind::kMissing, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder away needs root. Without it the case is reported as failed, not quietly
    // skipped, and the loop goes on with the cases that can run.
    if (c.kind == Kind::kOtherOwner && ::geteuid() != 0) {
      ADD_FAILURE() << "needs root to give a folder to another user";
      continue;
    }
    for (int which = 0; which < 3; ++which) {  // Storage root, backup folder, snapshot folder.
      ScratchDir root;
      config::Settings s = SettingsIn(root);
      // The three folders start out private, so a log line can come from the target alone.
      ASSERT_EQ(::chmod(root.path().c_str(), 0700), 0);
      ASSERT_TRUE(fs::create_directory(s.TmpBackupPath));
      ASSERT_TRUE(fs::create_directory(s.SnapshotFile));
      ASSERT_EQ(::chmod(s.TmpBackupPath.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(s.SnapshotFile.c_str(), 0700), 0);
      const std::string target = which == 0   ? s.ChecksumFile
                                 : which == 1 ? s.TmpBackupPath
                                              : s.SnapshotFile;
      // The root holds the other two, so it is never missing or a plain file here.
      if ((c.kind == Kind::kMissing || c.kind == Kind::kPlainFile) && which == 0) continue;
      // Clears the place, so that the target can be made again as the kind requires or stay
      // missing.
      if (which > 0) {
        ASSERT_TRUE(fs::remove(target));
      }
      if (c.kind == Kind::kPlainFile) {
        ASSERT_TRUE(WriteFile(target, "x"));
      }
      if (c.kind == Kind::kOwnFolder || c.kind == Kind::kOtherOwner) {
        if (which > 0) {
          ASSERT_TRUE(fs::create_directory(target));
        }
      }
      if (c.kind != Kind::kMissing) {
        // Set by chmod because the mode of a newly created folder depends on the umask.
        ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
      }
      if (c.kind == Kind::kOtherOwner) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
      }

      LogCapture log;
      NarrowStorageFolders(s);
      if (c.kind != Kind::kMissing) {
        EXPECT_EQ(ModeOf(target), static_cast<int>(c.after)) << target;
      }
      std::vector<std::string> want;
      if (*c.line != '\0') {
        std::string line = c.line;
        // Puts the real path in place of the {} of the table, as the scratch folder has a new name
        // for each round.
        line.replace(line.find("{}"), 2, target);
        want.push_back(line);
      }
      // The whole log is compared, so a case with no expected line also fails on a line too many.
      EXPECT_EQ(log.Lines(), want) << target;
      // The other two stay private and say nothing.
      for (const std::string& other : {s.ChecksumFile, s.TmpBackupPath, s.SnapshotFile}) {
        if (other != target && fs::exists(other)) {
          EXPECT_EQ(ModeOf(other), 0700) << other;
        }
      }
      ::chmod(target.c_str(), 0700);  // So the scratch folder can go.
    }
  }
}

TEST(Copy, MissingSourceLeavesDestinationAlone) {
  ScratchDir dir;
  // The message begins with "open" and names the source, so it comes from OpenRegularFile and the
  // destination was not reached.
  base::Error e = Copy(dir / "absent", dir / "dst");
  EXPECT_EQ(e.message(), "open " + (dir / "absent") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// The source's kind is known before anything is written: no empty copy of a
// folder is left behind.
TEST(Copy, FolderSourceFailsBeforeCreatingDestination) {
  ScratchDir dir;
  ASSERT_TRUE(fs::create_directory(dir / "folder"));
  // A folder can be opened for reading, so the open alone would let it through; the type check
  // after it is what stops the copy in time.
  base::Error e = Copy(dir / "folder", dir / "dst");
  EXPECT_EQ(e.message(), "read " + (dir / "folder") + ": Is a directory");
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// A FIFO without a writer, a socket and a device are refused by their kind,
// never opened to wait: each reader of a configured file's content (the open,
// the copy, the digest) answers at once. The FIFO goes first, in a child with
// a deadline, so that a regression fails here instead of hanging the suite.
TEST(OpenRegularFile, RefusesWhatIsNotAFileWithoutBlocking) {
  ScratchDir dir;
  const std::string fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The lambda's 0 or 1 comes back as *child: 1 means that one of the three readers accepted the
  // FIFO or refused it with another kind of error.
  base::Result<int> child = testing_support::RunInChildWithin(
      [&] {
        // Opened twice: once to see that it is refused, once to look at the kind of the error.
        const bool refused = !OpenRegularFile(fifo) && OpenRegularFile(fifo).error().IsNotRegularFile();
        const base::Error copied = Copy(fifo, dir / "copy");
        const base::Result<std::string> digest = checksum(fifo);
        return refused && copied.IsNotRegularFile() && !digest && digest.error().IsNotRegularFile()
                   ? 0
                   : 1;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_EQ(*child, 0);

  const std::string socket_path = dir / "app.sock";
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed array, so a long scratch path would run past its end. Strictly less leaves
  // room for the closing zero, which addr{} has already put there.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  // bind is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(WriteFile(dir / "file.json", "{}"));
  ASSERT_TRUE(fs::create_directory(dir / "folder"));
  // Shows that a link is followed and judged by what it leads to.
  fs::create_symlink(fifo, dir / "link-to-pipe");

  // The first word of each message tells which step refused. A socket and a missing path already
  // fail in open, while a FIFO, a device and a folder open at once and are turned away by their
  // type. That is why the socket is of kind kOther and not kNotRegularFile.
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // Empty: opened.
    base::Error::Kind kind;
  } cases[] = {
      {"regular file", dir / "file.json", "", base::Error::Kind::kOther},
      {"FIFO", fifo, "read " + fifo + ": not a regular file", base::Error::Kind::kNotRegularFile},
      {"link to the FIFO", dir / "link-to-pipe",
       "read " + (dir / "link-to-pipe") + ": not a regular file",
       base::Error::Kind::kNotRegularFile},
      {"socket", socket_path, "open " + socket_path + ": No such device or address",
       base::Error::Kind::kOther},
      {"device", "/dev/null", "read /dev/null: not a regular file",
       base::Error::Kind::kNotRegularFile},
      {"folder", dir / "folder", "read " + (dir / "folder") + ": Is a directory",
       base::Error::Kind::kOther},
      {"missing", dir / "absent", "open " + (dir / "absent") + ": No such file or directory",
       base::Error::Kind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::UniqueFd> fd = OpenRegularFile(c.path);
    // The row for the regular file ends here; its kind is not looked at.
    if (c.want.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      EXPECT_TRUE(fd->valid());
      continue;
    }
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), c.want);
    EXPECT_EQ(fd.error().kind(), c.kind);
  }
}

TEST(EmptyFolder, EmptiesFolderWithSubfolders) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  std::string folder = s.TmpBackupPath;
  // Two levels deep, so that a removal limited to files and empty folders would fail.
  ASSERT_TRUE(fs::create_directories(folder + "/sub/deeper"));
  ASSERT_TRUE(WriteFile(folder + "/a", "1"));
  ASSERT_TRUE(WriteFile(folder + "/sub/deeper/b", "2"));
  // The link dangles for a moment: its target is written in the next step, outside the folder
  // being emptied.
  fs::create_symlink(root / "outside", folder + "/link");
  ASSERT_TRUE(WriteFile(root / "outside", "kept"));

  base::Error e = EmptyFolder(folder);
  ASSERT_TRUE(e.ok()) << e.message();
  // The folder itself has to stay, since just its content is removed.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(ReadFile(root / "outside"), "kept");  // A link is removed, not followed.
  // One line, the path at debug level: removals that succeed are not logged.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<util> " + folder});
}

TEST(EmptyFolder, PlainFileAndMissingPath) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  ASSERT_TRUE(WriteFile(root / "plain", "stays"));
  // A plain file opens without trouble, and the type check then ends the call as a success before
  // anything is listed or removed.
  base::Error e = EmptyFolder(root / "plain");
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(root / "plain"), "stays");

  e = EmptyFolder(root / "absent");
  // A missing folder is an error here, while a name that vanishes from inside a folder during the
  // removal is not.
  EXPECT_EQ(e.message(), "open " + (root / "absent") + ": No such file or directory");
  // Only the two debug lines: the open failure is not logged here.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"<util> " + (root / "plain"), "<util> " + (root / "absent")}));
}

}  // namespace
}  // namespace stage
