/*
 * Exercises the state file through the public calls, each test in a scratch folder that serves as
 * the storage root. Records go in through RecordRun and are checked two ways: read back with
 * ReadRunState, which proves the two directions agree, and as raw text, which pins key order and
 * escaping that a round trip would not notice. The last two tests cover a rename that cannot
 * succeed and files that must be refused.
 */
#include "run_state.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "testing/scratch_dir.h"

namespace {

using testing_support::ScratchDir;

// Every field, so a field that the record does not read back fails here.
bool sameRecord(const RunRecord& a, const RunRecord& b) { return a == b; }

TEST(UtcText, SecondsInUtc) {
  // 1797301800 is 20802 days of 86400 seconds plus 9000 seconds, which is two and a half hours
  // into the day.
  EXPECT_EQ(UtcText(std::chrono::system_clock::time_point(std::chrono::seconds(1797301800))),
            "2026-12-15T02:30:00Z");
}

// Three writes in a row: the first makes the file, the second must keep the backup entry beside
// the new restore, and the third must replace the backup while the restore stays as it was.
TEST(RecordRun, EachKindReplacesOnlyItsOwnEntryAndReadsBack) {
  ScratchDir root;
  base::Result<RunState> none = ReadRunState(root.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->backup);
  EXPECT_FALSE(none->restore);

  // The size is beyond 32 bits, so a narrowing on the way out or back would show.
  const RunRecord backup{.kind = "backup", .started = "2026-12-15T02:30:00Z",
                         .ended = "2026-12-15T02:31:00Z", .exit_status = 0, .last_error = "",
                         .archive = "zv-backup_20261215033000.zip", .archive_size = 5000000000,
                         .archive_stored = "kept", .cause = "", .interrupted = "", .mended = "",
                         .components = "", .left_out = {"/var/lib/a/x", "/var/lib/a/y"}};
  // Bytes from a path that is not UTF-8, quotes and a line feed.
  const RunRecord restore{.kind = "restore", .started = "2026-12-15T03:00:00Z",
                          .ended = "2026-12-15T03:01:00Z", .exit_status = 255,
                          .last_error = "<main> open /x/\"a\"\nb: No such file",
                          .archive = "/x/a.zip", .archive_size = 0, .archive_stored = "",
                          .cause = "<restore> put back larkbell", .interrupted = "killed",
                          .mended = "2026-12-15T03:05:00Z: started zipgateway",
                          .components = "quorith, larkbell", .left_out = {}};
  RunRecord later_backup = backup;
  later_backup.started = "2026-12-16T02:30:00Z";
  later_backup.exit_status = 255;
  // The byte 0xff cannot occur in UTF-8, so this text cannot be stored as it is.
  later_backup.last_error = "<main> Backup FAILED \xff";

  ASSERT_TRUE(RecordRun(root.path(), backup).ok());
  ASSERT_TRUE(RecordRun(root.path(), restore).ok());
  ASSERT_TRUE(RecordRun(root.path(), later_backup).ok());

  base::Result<RunState> state = ReadRunState(root.path());
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->backup && state->restore);
  // The replaced byte is the one expected difference; the other fields, left_out included, must
  // come back as they were given.
  RunRecord want_backup = later_backup;
  want_backup.last_error = "<main> Backup FAILED \xef\xbf\xbd";  // U+FFFD
  EXPECT_TRUE(sameRecord(*state->backup, want_backup)) << state->backup->last_error;
  EXPECT_TRUE(sameRecord(*state->restore, restore)) << state->restore->last_error;

  // Only the state file remains, private like everything in the storage root.
  std::vector<std::string> names;
  // A temporary left by one of the three writes would appear here as a second name.
  for (const auto& e : std::filesystem::directory_iterator(root.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kRunStateFile});
  EXPECT_EQ(testing_support::ModeOf(root / kRunStateFile), 0600);
}

// The file as `stowline --status` and people read it: keys in a fixed order,
// numbers as they are, texts in the web-safe form.
TEST(RecordRun, WritesTheFileInItsExactForm) {
  ScratchDir root;
  // The two extremes guard the number types: -1 must stay signed, and the largest 64-bit value
  // must neither wrap nor turn into a floating-point number. components and left_out are unset, so
  // their keys must not appear.
  const RunRecord restore{.kind = "restore", .started = "2026-12-15T03:00:00Z",
                          .ended = "2026-12-15T03:01:00Z", .exit_status = -1,
                          .last_error = "<main> a & \"b\"\n\xff",
                          .archive = "/x/a.zip", .archive_size = 18446744073709551615u,
                          .archive_stored = "", .cause = "<util> x", .interrupted = "killed",
                          .mended = "2026-12-15T03:02:00Z: started zipgateway"};
  ASSERT_TRUE(RecordRun(root.path(), restore).ok());
  base::Result<std::string> content = base::ReadWholeFile(root.path() + "/" + kRunStateFile);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content,
            R"({"restore":{"kind":"restore","started":"2026-12-15T03:00:00Z",)"
            R"("ended":"2026-12-15T03:01:00Z","exitStatus":-1,)"
            R"("lastError":"\u003cmain\u003e a \u0026 \"b\"\n\ufffd","archive":"/x/a.zip",)"
            R"("archiveSize":18446744073709551615,"archiveStored":"","cause":"\u003cutil\u003e x",)"
            R"("interrupted":"killed","mended":"2026-12-15T03:02:00Z: started zipgateway"}})"
            "\n");
}

TEST(RecordRun, ANarrowedRestoreRecordsItsComponentsAfterTheOtherKeys) {
  ScratchDir root;
  RunRecord restore;
  restore.kind = "restore";
  restore.started = "2026-12-15T03:00:00Z";
  restore.components = "nvm, appA";
  ASSERT_TRUE(RecordRun(root.path(), restore).ok());
  base::Result<std::string> content = base::ReadWholeFile(root.path() + "/" + kRunStateFile);
  ASSERT_TRUE(content) << content.error().message();
  // Pins both the place of the key, right after "mended", and the absence of "leftOut": the two
  // braces that close the record and the document follow at once.
  EXPECT_TRUE(content->ends_with(R"("mended":"","components":"nvm, appA"}})" "\n")) << *content;
  base::Result<RunState> state = ReadRunState(root.path());
  ASSERT_TRUE(state && state->restore);
  EXPECT_EQ(state->restore->components, "nvm, appA");
}

TEST(RecordRun, ABackupRecordsTheFilesItLeftOutAfterTheOtherKeys) {
  ScratchDir root;
  RunRecord backup;
  backup.kind = "backup";
  // The quotes in the second path check that list elements are escaped as the plain texts are.
  backup.left_out = {"/var/lib/a/one.db", "/var/lib/b/x \"y\""};
  ASSERT_TRUE(RecordRun(root.path(), backup).ok());
  base::Result<std::string> content = base::ReadWholeFile(root.path() + "/" + kRunStateFile);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_TRUE(content->ends_with(
      R"("mended":"","leftOut":["/var/lib/a/one.db","/var/lib/b/x \"y\""]}})" "\n"))
      << *content;
  base::Result<RunState> state = ReadRunState(root.path());
  ASSERT_TRUE(state && state->backup);
  // Vectors compare in order, so the configuration order of the paths has to survive as well.
  EXPECT_EQ(state->backup->left_out, backup.left_out);
}

TEST(RecordRun, AFailedReplaceRemovesItsTemporary) {
  ScratchDir root;
  RunRecord backup;
  backup.kind = "backup";
  // The rename fails: a folder stands where the temporary would be renamed to.
  std::filesystem::create_directory(root / kRunStateFile);
  testing_support::WriteWholeFile(root / kRunStateFile + "/x", "");
  // The folder cannot be read as a state either, but RecordRun then starts from an empty one, so
  // the error seen here is the rename's.
  base::Error err = RecordRun(root.path(), backup);
  ASSERT_FALSE(err.ok());
  // The check stops at the dot because mkostemp picks the characters that follow it.
  EXPECT_TRUE(err.message().starts_with("rename " + root.File(kRunStateFile) + "."))
      << err.message();
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path())) {
    ++entries;
  }
  // The one entry is the folder that blocks the rename.
  EXPECT_EQ(entries, 1u) << "the temporary is removed";
}

TEST(ReadRunState, NotAStateIsAnError) {
  // Each text fails at a different step: no JSON, JSON that is no object, no exit status, an
  // unknown kind, a kind under the wrong member, a list that is a string, and a list holding a
  // number.
  for (const char* content : {"", "[]", "{\"backup\": {\"kind\": \"backup\"}}",
                              "{\"backup\": {\"kind\": \"other\", \"exitStatus\": 0}}",
                              // Filed under the other kind's member.
                              "{\"restore\": {\"kind\": \"backup\", \"exitStatus\": 0}}",
                              "{\"backup\": {\"kind\": \"restore\", \"exitStatus\": 0}}",
                              "{\"backup\": {\"kind\": \"backup\", \"exitStatus\": 0, "
                              "\"leftOut\": \"/a\"}}",
                              "{\"backup\": {\"kind\": \"backup\", \"exitStatus\": 0, "
                              "\"leftOut\": [1]}}"}) {
    SCOPED_TRACE(content);
    ScratchDir root;
    root.Write(kRunStateFile, content);
    base::Result<RunState> state = ReadRunState(root.path());
    ASSERT_FALSE(state);
    // The same message for each kind of damage, naming the file rather than the reason.
    EXPECT_EQ(state.error().message(),
              "state file " + root.File(kRunStateFile) + " is not a run state");
  }
}

}  // namespace
