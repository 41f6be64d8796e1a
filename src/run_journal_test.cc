#include "run_journal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(r.components[1].state, kComponentArchive);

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