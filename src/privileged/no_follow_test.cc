/*
 * Exercises the no-follow file helpers against real files, links, FIFOs and folders in a scratch
 * directory. Each test starts from the same three files, and most pass the saved copy's open
 * descriptor to ReplaceFile, then compare outcome, message, content and mode. The victim file is
 * the witness: a link or second name pointing at it shows whether a call reached outside the app's
 * folder. Several expectations, such as files owned by uid 0 and a chown to another id, hold only
 * when the tests run as root.
 */
#include "privileged/no_follow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/scratch_dir.h"

namespace privileged {
namespace {

using testing_support::ReadFile;
using testing_support::ScratchDir;

// A folder with a victim file outside the app's folder, the app's folder with
// its file, and a saved copy to put back.
class PutBackTest : public ::testing::Test {
 protected:
  // The modes are set with chmod after writing, so the umask has no say in them. 0600 for the
  // victim and 0640 for the destination differ from each other and from the 0604 that other tests
  // ask for, so a mode applied to the wrong file shows up.
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "app").c_str(), 0755), 0);
    victim_ = dir_.Write("victim", "victim's content");
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    destination_ = dir_.Write("app/settings.json", "old");
    ASSERT_EQ(::chmod(destination_.c_str(), 0640), 0);
    saved_ = dir_.Write("saved", "new content");
  }

  // Passes nullptr as the ownership, so the result takes the destination's owner and mode, or the
  // defaults for a new file. `hook` runs inside ReplaceFile, after the destination was checked.
  FileResult PutBack(const std::string& destination, const AfterCheckHook& hook = {}) {
    Outcome why = Outcome::kDone;
    base::Result<base::UniqueFd> source = OpenRegularNoFollow(saved_, &why);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return a FileResult.
    EXPECT_TRUE(source.has_value());
    if (!source) return {why, source.error().message()};
    return ReplaceFile(source->get(), destination, nullptr,
                       ReplaceHooks{.after_check = hook, .after_first_write = {}});
  }

  // The victim as it was, mode included.
  void ExpectVictimUntouched() {
    EXPECT_EQ(ReadFile(victim_), "victim's content");
    EXPECT_EQ(testing_support::ModeOf(victim_), 0600);
  }

  ScratchDir dir_;
  std::string victim_, destination_, saved_;
};

TEST_F(PutBackTest, ReplacesTheFileKeepingItsModeAndLeavesNoTemporaryFile) {
  FileResult r = PutBack(destination_);
  EXPECT_EQ(r.outcome, Outcome::kDone) << r.message;
  EXPECT_EQ(ReadFile(destination_), "new content");
  EXPECT_EQ(testing_support::ModeOf(destination_), 0640);
  // Only settings.json may remain; a leftover temporary file beside it would make the count 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "app"))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

// Nobody else may open a file put back where there was none, even for a
// moment: it is root's alone until set-owner gives it its recorded owner.
TEST_F(PutBackTest, ANewFileIsTheOwnersAlone) {
  FileResult r = PutBack(dir_ / "app/new.conf");
  EXPECT_EQ(r.outcome, Outcome::kDone) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "app/new.conf"), "new content");
  EXPECT_EQ(testing_support::ModeOf(dir_ / "app/new.conf"), 0600);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "app/new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

// The new content takes an existing destination's owner, group and mode.
TEST_F(PutBackTest, TheNewContentKeepsTheDestinationsOwner) {
  // The id must differ from the test process's own, or a file merely created by root would pass as
  // one that kept its owner.
  ASSERT_EQ(::chown(destination_.c_str(), 65534, 65534), 0);
  FileResult r = PutBack(destination_);
  EXPECT_EQ(r.outcome, Outcome::kDone) << r.message;
  struct stat st;
  ASSERT_EQ(::stat(destination_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // st_mode also carries the file type: a regular file reads 0100640, and the mask leaves 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(destination_), "new content");
}

TEST_F(PutBackTest, GivesTheOwnershipAskedFor) {
  // Mode 0604 is neither the 0600 a new file gets by default nor the destination's 0640, so it can
  // only come from this argument.
  const Ownership owner{.uid = ::getuid(), .gid = ::getgid(), .mode = 0604};
  Outcome why = Outcome::kDone;
  base::Result<base::UniqueFd> source = OpenRegularNoFollow(saved_, &why);
  ASSERT_TRUE(source.has_value());
  FileResult r = ReplaceFile(source->get(), dir_ / "app/new.conf", &owner);
  EXPECT_EQ(r.outcome, Outcome::kDone) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "app/new.conf"), "new content");
  EXPECT_EQ(testing_support::ModeOf(dir_ / "app/new.conf"), 0604);
}

TEST_F(PutBackTest, RefusesLinksAndSpecialFilesAndChangesNothing) {
  ASSERT_EQ(::symlink(victim_.c_str(), (dir_ / "app/link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "app/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "app/folder.json").c_str(), 0700), 0);
  // This link leads to the real app folder, so following it would overwrite settings.json. The
  // check for "old" in the loop catches that, while the victim check covers link.json.
  ASSERT_EQ(::symlink((dir_ / "app").c_str(), (dir_ / "linked").c_str()), 0);
  struct {
    const char* name;
    std::string destination;
    Outcome outcome;
    std::string message;
  } cases[] = {
      {"link as the last component", dir_ / "app/link.json", Outcome::kRefused,
       (dir_ / "app/link.json") + " is a symbolic link"},
      {"link as a middle component", dir_ / "linked/settings.json", Outcome::kRefused,
       (dir_ / "linked") + " holds a symbolic link"},
      {"a FIFO", dir_ / "app/fifo.json", Outcome::kRefused,
       (dir_ / "app/fifo.json") + " is not a regular file"},
      {"a folder", dir_ / "app/folder.json", Outcome::kRefused,
       (dir_ / "app/folder.json") + " is not a regular file"},
      {"a missing folder", dir_ / "gone/settings.json", Outcome::kFailed,
       "folder " + (dir_ / "gone") + " does not exist"},
      {"a file where a folder belongs", dir_ / "victim/settings.json", Outcome::kRefused,
       (dir_ / "victim") + " has a component that is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileResult r = PutBack(c.destination);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    ExpectVictimUntouched();
    EXPECT_EQ(ReadFile(destination_), "old");
  }
  // A missing folder is reported, not created on the way, and a refused link stays in place as a
  // link.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "app/link.json"));
}

// The destination is swapped for a link after it was checked: the rename
// replaces the link itself and the link's target keeps its content and mode.
TEST_F(PutBackTest, ALinkPlantedAfterTheCheckIsReplacedNotFollowed) {
  // The unlink comes first because symlink fails on a name that exists.
  FileResult r = PutBack(destination_, [&] {
    ASSERT_EQ(::unlink(destination_.c_str()), 0);
    ASSERT_EQ(::symlink(victim_.c_str(), destination_.c_str()), 0);
  });
  EXPECT_EQ(r.outcome, Outcome::kDone) << r.message;
  // Reading "new content" proves little alone, as a followed link would give the same text from
  // the overwritten victim. The link test and the victim check rule that out.
  EXPECT_FALSE(std::filesystem::is_symlink(destination_));
  EXPECT_EQ(ReadFile(destination_), "new content");
  ExpectVictimUntouched();
}

TEST_F(PutBackTest, SavedCopyMustBeARegularFileReachedWithoutLinks) {
  ASSERT_EQ(::symlink(victim_.c_str(), (dir_ / "saved-link").c_str()), 0);
  // A plain read-only open of a FIFO waits for a writer and none comes here, so an open that
  // blocks would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "saved-fifo").c_str(), 0600), 0);
  struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ / "saved-link", (dir_ / "saved-link") + " holds a symbolic link"},
      {dir_ / "saved-fifo", (dir_ / "saved-fifo") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as kDone so that the kRefused expected below must have been set by the call.
    Outcome why = Outcome::kDone;
    base::Result<base::UniqueFd> fd = OpenRegularNoFollow(c.path, &why);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(why, Outcome::kRefused);
    EXPECT_EQ(fd.error().message(), c.message);
  }
}

TEST_F(PutBackTest, SetOwnershipRefusesLinksFifosAndHardLinks) {
  ASSERT_EQ(::symlink(victim_.c_str(), (dir_ / "app/link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "app/fifo.json").c_str(), 0600), 0);
  // A hard link is a regular file that no link check notices: a chmod through hard.json would turn
  // the victim's 0600 into 0604.
  ASSERT_EQ(::link(victim_.c_str(), (dir_ / "app/hard.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "app").c_str(), (dir_ / "linked").c_str()), 0);
  OwnershipRequest request;
  request.owner = std::make_pair(::getuid(), ::getgid());
  request.mode = 0604;
  struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ / "app/link.json", (dir_ / "app/link.json") + " holds a symbolic link"},
      {dir_ / "linked/settings.json", (dir_ / "linked/settings.json") + " holds a symbolic link"},
      {dir_ / "app/fifo.json", (dir_ / "app/fifo.json") + " is not a regular file"},
      {dir_ / "app/hard.json", (dir_ / "app/hard.json") + " has more than one name (a hard link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<FileResult> r = SetOwnership(c.path, request, {});
    // Owner and mode are both requested, yet a refused path gives one result, not one for each
    // half.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].outcome, Outcome::kRefused);
    EXPECT_EQ(r[0].message, c.message);
    ExpectVictimUntouched();
  }
  // The same request succeeds on an ordinary file, so the refusals above came from the paths. An
  // empty list means success; r[0] is evaluated only if the expectation fails.
  std::vector<FileResult> r = SetOwnership(destination_, request, {});
  EXPECT_TRUE(r.empty()) << r[0].message;
  EXPECT_EQ(testing_support::ModeOf(destination_), 0604);
}

// Both ways of opening agree, so a kernel without openat2 is as safe.
TEST_F(PutBackTest, TheWalkRefusesWhatOpenat2Refuses) {
  ASSERT_EQ(::symlink(victim_.c_str(), (dir_ / "app/link.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "app").c_str(), (dir_ / "linked").c_str()), 0);
  struct {
    std::string path;
    // The errno expected from both functions, with 0 for success. The exact code matters:
    // openSaved in root_side.cc turns ELOOP into a refusal but ENOENT into a failure.
    int err;
  } cases[] = {
      {dir_ / "app/link.json", ELOOP},
      {dir_ / "linked/settings.json", ELOOP},
      {dir_ / "app/missing", ENOENT},
      {dir_ / "app/settings.json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int by_openat2 = 0, by_walk = 0;
    base::Result<base::UniqueFd> a = OpenNoFollow(c.path, O_RDONLY, &by_openat2);
    base::Result<base::UniqueFd> b = OpenByWalk(c.path, O_RDONLY, &by_walk);
    EXPECT_EQ(a.has_value(), c.err == 0);
    EXPECT_EQ(b.has_value(), c.err == 0);
    EXPECT_EQ(by_openat2, c.err);
    EXPECT_EQ(by_walk, c.err);
  }
}

}  // namespace
}  // namespace privileged
