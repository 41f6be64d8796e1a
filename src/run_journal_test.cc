#include "run_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "testing/scratch_dir.h"

namespace {

using testing_support::ScratchDir;

JournalRecord startedRestore() {
  return {.kind = "restore",
          .started = "2027-01-02T08:00:00Z",
          .pid = 42,
          .stopped = {},
          .components = {},
          .packing = false};
}

// Every change is on the disk when its call returns, so a reader (the next
// run, after a kill) sees exactly what the run had begun.
TEST(RunJournal, EveryChangeIsOnTheDiskBeforeTheCallReturns) {
  ScratchDir root;
  RunJournal journal(root.path(), startedRestore());
  ASSERT_TRUE(journal.Open().ok());
  struct stat st {};
  ASSERT_EQ(::stat((root.path() + "/" + kRunJournalFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(journal.ServiceStopping("dunmire", "daemontools").ok());
  ASSERT_TRUE(journal.ServiceStopping("zipgateway", "daemontools").ok());
  ASSERT_TRUE(journal.ServiceStopping("dunmire", "daemontools").ok());  // Listed once.
  ASSERT_TRUE(journal.ComponentChanging("larkbell", {"/var/lib/larkbell/a.json"}).ok());
  ASSERT_TRUE(journal.UnsavedFileWriting("larkbell", "/var/lib/larkbell/a.json").ok());
  ASSERT_TRUE(journal.ComponentChanging("nvm", {"nvm2.zip"}).ok());
  journal.ComponentPutBack("nvm", /*from_archive=*/true);
  journal.ServiceStarted("dunmire");

  base::Result<std::optional<JournalRecord>> read = ReadRunJournal(root.path());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  const JournalRecord& r = **read;
  EXPECT_EQ(r.kind, "restore");
  EXPECT_EQ(r.started, "2027-01-02T08:00:00Z");
  EXPECT_EQ(r.pid, 42);
  ASSERT_EQ(r.stopped.size(), 1u);
  EXPECT_EQ(r.stopped[0].name, "zipgateway");
  EXPECT_EQ(r.stopped[0].init, "daemontools");
  ASSERT_EQ(r.components.size(), 2u);
  EXPECT_EQ(r.components[0].label, "larkbell");
  EXPECT_EQ(r.components[0].paths, std::vector<std::string>{"/var/lib/larkbell/a.json"});
  EXPECT_EQ(r.components[0].state, kComponentChanging);
  EXPECT_EQ(r.components[0].unsaved, std::vector<std::string>{"/var/lib/larkbell/a.json"});
  EXPECT_EQ(r.components[1].state, kComponentArchive);
  EXPECT_TRUE(r.components[1].unsaved.empty());
  // What a rollback asks of the record.
  EXPECT_TRUE(journal.MayHaveChanged("larkbell"));
  EXPECT_FALSE(journal.MayHaveChanged("quorith"));
  EXPECT_TRUE(journal.MayHaveWrittenUnsaved("larkbell", "/var/lib/larkbell/a.json"));
  EXPECT_FALSE(journal.MayHaveWrittenUnsaved("larkbell", "/var/lib/larkbell/b.json"));

  ASSERT_TRUE(journal.Close().ok());
  read = ReadRunJournal(root.path());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(journal.Close().ok());  // Nothing open is fine.
}

// A component still changing (its rollback failed) keeps the record, and so
// the snapshot; settled components leave nothing to undo.
TEST(RunJournal, SettlesOnlyWhenNoComponentIsStillChanging) {
  ScratchDir root;
  RunJournal journal(root.path(), startedRestore());
  ASSERT_TRUE(journal.Open().ok());
  ASSERT_TRUE(journal.ComponentChanging("quorith", {}).ok());
  EXPECT_FALSE(journal.SettleComponents());
  EXPECT_EQ(journal.record().components.size(), 1u);
  journal.ComponentPutBack("quorith", /*from_archive=*/false);
  EXPECT_TRUE(journal.SettleComponents());
  base::Result<std::optional<JournalRecord>> read = ReadRunJournal(root.path());
  ASSERT_TRUE(read && read->has_value());
  EXPECT_TRUE((*read)->components.empty());
}

TEST(RunJournal, AFileThatIsNoRecordIsAnErrorNamingIt) {
  ScratchDir root;
  root.Write(kRunJournalFile, "{\"kind\":\"other\"}");
  base::Result<std::optional<JournalRecord>> read = ReadRunJournal(root.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "run journal " + root.path() + "/" + kRunJournalFile + " is not a run record");
}

// A record that cannot be written stops the change it was to announce.
TEST(RunJournal, AStopThatCannotBeRecordedIsRefused) {
  ScratchDir root;
  RunJournal journal(root.path() + "/missing", startedRestore());
  EXPECT_FALSE(journal.ServiceStopping("dunmire", "daemontools").ok());
  EXPECT_TRUE(journal.record().stopped.empty());
  EXPECT_FALSE(journal.ComponentChanging("nvm", {}).ok());
  EXPECT_TRUE(journal.record().components.empty());
}

}  // namespace
namespace {

// The record is input: what stands at its name is read only when it is a
// small regular file of this user with one link; anything else is an error
// naming it, and neither a pipe nor a device blocks or floods the reader.
TEST(RunJournal, OnlyASmallRegularFileOfThisUserIsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    const char* want;  // In the error.
  };
  const std::vector<Case> cases = {
      {"a pipe",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& p, const std::string&) {
         std::filesystem::create_symlink("/dev/zero", p);
       },
       "is a symbolic link"},
      {"a second link",
       [](const std::string& p, const std::string& dir) {
         ASSERT_TRUE(WriteRunJournal(dir, startedRestore()).ok());
         std::filesystem::create_hard_link(p, dir + "/other");
       },
       "has 2 links"},
      {"too large",
       [](const std::string& p, const std::string&) {
         std::ofstream(p) << "{";
         std::filesystem::resize_file(p, kRunJournalLimit + 1);
       },
       "more than the 1048576"},
      {"another user's",
       [](const std::string& p, const std::string& dir) {
         ASSERT_TRUE(WriteRunJournal(dir, startedRestore()).ok());
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       "belongs to user id 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can hand a file to another user.
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    ScratchDir root;
    const std::string path = root.path() + "/" + kRunJournalFile;
    c.make(path, root.path());
    base::Result<std::optional<JournalRecord>> read = ReadRunJournal(root.path());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.want), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find(path), std::string::npos) << read.error().message();
  }
}

}  // namespace
