/*
 * Checks the checksum manifest of a working folder against real files in a scratch directory, with
 * the md5sum command as the independent reference for digests. The fixture points the settings at
 * two sibling folders, backup and snapshot, and reaches them through StageFolders. Tests stage
 * files, let the folder append lines or write the manifest by hand, and then compare Verify's
 * verdict, restore list and exact log lines. A staged file's name has to follow from the label and
 * the recorded path of its line, since that is how a line finds its file.
 */
#include "stage/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/settings.h"
#include "testing/log_capture.h"
#include "testing/shell.h"
#include "testing/stage_folders.h"

namespace stage {
namespace {

using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// md5sum's verdict on a file: its first 32 characters.
std::string Md5sum(const std::string& path) {
  // The command prints the digest first, so the leading 32 characters are enough. The single
  // quotes keep a name with blanks as one argument; a path that holds a single quote itself must
  // not be passed.
  return testing_support::Shell("md5sum '" + path + "'").output.substr(0, 32);
}

// The same seed gives the same bytes on every run, because the standard fixes the sequence of
// mt19937. The cast keeps the low eight bits of each number.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.ChecksumFile = root_.path();
    s_.TmpBackupPath = root_ / "backup";
    s_.SnapshotFile = root_ / "snapshot";
    // create_directory returns false for a folder that is already there, so these assertions also
    // show that the scratch directory starts without it.
    ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath));
    ASSERT_TRUE(fs::create_directory(s_.SnapshotFile));
  }
  // Stages `content` in the backup folder under `name`; returns its md5.
  std::string Stage(const std::string& name, const std::string& content) {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(WriteFile(s_.TmpBackupPath + "/" + name, content));
    return Md5sum(s_.TmpBackupPath + "/" + name);
  }
  // Replaces the whole manifest. The fatal assertion leaves only this helper; the calling test
  // goes on after it.
  void WriteManifest(const std::string& text) {
    ASSERT_TRUE(WriteFile(s_.TmpBackupPath + "/checksum.md5", text));
  }

  ScratchDir root_;
  LogCapture log_;
  config::Settings s_;
  // Built from s_, so it has to be declared after it. SetUp fills in the paths only after this
  // member exists, and the tests rely on the folders using those later values.
  testing_support::StageFolders stage_{s_};
};

TEST(Checksum, MatchesMd5sum) {
  ScratchDir dir;
  // The case names double as file names, so paths with blanks are covered too. The last content
  // has 3 * 1024 * 1024 + 5 = 3145733 bytes, an odd number, so reading it in chunks of any even
  // size ends with a short read.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"text", "The quick brown fox jumps over the lazy dog\n"},
      {"larger than one read", RandomBytes(3 * 1024 * 1024 + 5, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir / c.name, c.content));
    base::Result<std::string> got = checksum(dir / c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Md5sum(dir / c.name));
    EXPECT_EQ(got->size(), 32u);
  }
  // A failed open comes back as an error that names the path, not as the digest of empty content,
  // which the first case shows to be a valid result.
  base::Result<std::string> missing = checksum(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "absent") + ": No such file or directory");
}

// Only the base name of the recorded path survives, so two paths under one label that differ just
// in their directory share a staged name. A path without a slash is its own base name.
TEST(StagedFileName, FromLabelAndRecordedPath) {
  EXPECT_EQ(StagedFileName("nvm", "/tmp/backup/nvm2.zip"), "nvm2.zip");
  EXPECT_EQ(StagedFileName("quorith", "/storage.sqlite"), "quorith_storage.sqlite");
  EXPECT_EQ(StagedFileName("lights", "/var/lib/apps/lights/db/state.json"), "lights_state.json");
  EXPECT_EQ(StagedFileName("lights", "plain"), "lights_plain");
}

TEST_F(ManifestTest, CreateKeepsExistingLines) {
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot);
    std::string path = stage_.Either(snapshot).ManifestPath();
    EXPECT_EQ(path, root_.path() + (snapshot ? "/snapshot/checksum.md5" : "/backup/checksum.md5"));
    // A umask of 0 strips nothing, so 0600 must come from the creation itself. Under 022 alone, a
    // file asked for with 0644 would look the same as one asked for with 0666.
    for (mode_t mask : {mode_t{022}, mode_t{0}}) {
      SCOPED_TRACE("umask " + std::to_string(mask));
      testing_support::ScopedUmask scoped(mask);
      // Each pass has to create the file anew, or the second mask would only see the first one's
      // file. On the first pass there is nothing to remove, which is no error here.
      std::filesystem::remove(path);
      ASSERT_TRUE(stage_.Either(snapshot).BeginManifest().ok());
      EXPECT_EQ(ModeOf(path), 0600);
      EXPECT_EQ(ReadFile(path), "");
    }
    // Beginning a manifest does not look at the lines it finds: "x" is no digest, yet the line
    // stays as it is.
    ASSERT_TRUE(WriteFile(path, "old\tline\tx\n"));
    ASSERT_TRUE(stage_.Either(snapshot).BeginManifest().ok());
    EXPECT_EQ(ReadFile(path), "old\tline\tx\n");
  }
}

TEST_F(ManifestTest, CreateFailsWithoutFolder) {
  // Works because the folder is still empty; fs::remove does not delete a folder with content.
  fs::remove(s_.SnapshotFile);
  base::Error e = stage_.Snapshot().BeginManifest();
  EXPECT_EQ(e.message(),
            "open " + stage_.Snapshot().ManifestPath() + ": No such file or directory");
  EXPECT_TRUE(log_.Has("<util> " + e.message()));
}

TEST_F(ManifestTest, WritersAppendExactLines) {
  ASSERT_TRUE(stage_.Backup().BeginManifest().ok());
  // Stands for a line of an earlier component and shows that the writers append and do not
  // truncate. Its short digest does not matter, since nothing verifies this manifest.
  ASSERT_TRUE(WriteFile(stage_.Backup().ManifestPath(), "earlier\t/run\t0123\n"));
  std::string nvm_md5 = Stage("nvm2.zip", "controller memory");
  ASSERT_TRUE(WriteFile(root_ / "state json", "app state"));
  // Holds the same content as the source written just above, so the two digests agree and the line
  // is accepted.
  std::string app_md5 = Stage("lights_state json", "app state");
  std::string db_md5 = Stage("quorith_storage.sqlite", "database");

  // For "nvm" the staged file is both recorded and hashed, so the copy path stays empty.
  ASSERT_TRUE(stage_.Backup().AppendChecksum("nvm", s_.TmpBackupPath + "/nvm2.zip", "").ok());
  ASSERT_TRUE(
      stage_.Backup()
          .AppendChecksum("lights", root_ / "state json", s_.TmpBackupPath + "/lights_state json")
          .ok());
  // The recorded path is only text here; the digest comes from the staged file given as the third
  // argument.
  ASSERT_TRUE(stage_.Backup()
                  .AppendChecksumOf("quorith", "/storage.sqlite",
                                    s_.TmpBackupPath + "/quorith_storage.sqlite")
                  .ok());
  EXPECT_EQ(ReadFile(stage_.Backup().ManifestPath()),
            "earlier\t/run\t0123\n"
            "nvm\t" +
                s_.TmpBackupPath + "/nvm2.zip\t" + nvm_md5 + "\n" + "lights\t" +
                (root_ / "state json") + "\t" + app_md5 + "\n" + "quorith\t/storage.sqlite\t" +
                db_md5 + "\n");
  // The append that compares a source with its copy logs nothing on success, so "lights" has no
  // line here.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"<util> nvm checksum: " + nvm_md5,
                                                    "<util> quorith checksum: " + db_md5}));
  EXPECT_TRUE(ReadFile(stage_.Snapshot().ManifestPath()).empty());
}

TEST_F(ManifestTest, WriteChecksumRefusesDifferingCopy) {
  ASSERT_TRUE(stage_.Snapshot().BeginManifest().ok());
  ASSERT_TRUE(WriteFile(root_ / "src", "original"));
  ASSERT_TRUE(WriteFile(s_.SnapshotFile + "/app_src", "damaged"));
  base::Error e =
      stage_.Snapshot().AppendChecksum("app", root_ / "src", s_.SnapshotFile + "/app_src");
  // A damaged copy does not stop the run: the caller sees success, and only the log and the absent
  // manifest line tell of it.
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(ReadFile(stage_.Snapshot().ManifestPath()), "");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "<util> Checksum of the original and copied files are not the same (" +
                              Md5sum(root_ / "src") + ":" + Md5sum(s_.SnapshotFile + "/app_src") +
                              "), Error in copying!"});
}

TEST_F(ManifestTest, WritersReportMissingFiles) {
  // No manifest yet: the writers never create it.
  base::Error e = stage_.Backup().AppendChecksumOf("quorith", "/storage.sqlite", root_ / "x");
  EXPECT_EQ(e.message(), "open " + stage_.Backup().ManifestPath() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(stage_.Backup().ManifestPath()));

  ASSERT_TRUE(stage_.Backup().BeginManifest().ok());
  ASSERT_TRUE(WriteFile(root_ / "src", "original"));
  // The source can be read, so the error has to come from the copy and name it.
  e = stage_.Backup().AppendChecksum("app", root_ / "src", root_ / "no-copy");
  EXPECT_EQ(e.message(), "open " + (root_ / "no-copy") + ": No such file or directory");
  e = stage_.Backup().AppendChecksum("nvm", root_ / "no-nvm", "");
  EXPECT_EQ(e.message(), "open " + (root_ / "no-nvm") + ": No such file or directory");
  // Neither failed append left anything behind, not even the start of a line.
  EXPECT_EQ(ReadFile(stage_.Backup().ManifestPath()), "");
  EXPECT_TRUE(log_.Has("<util> open " + (root_ / "no-copy") + ": No such file or directory"));
}

TEST_F(ManifestTest, CheckVerifiesAndBuildsRestoreList) {
  std::string nvm = Stage("nvm2.zip", "memory");
  std::string a = Stage("lights_state.json", "A");
  std::string b = Stage("lights_scenes", "B");
  std::string db = Stage("quorith_storage.sqlite", "D");
  std::string blank = Stage("music_my songs.db", "M");
  // The text mixes forms the check has to accept: an empty line, a line ending in CR LF, a
  // recorded path without a directory and a path with a blank. The directory /tmp/backup is not
  // the scratch folder, which does no harm because only the base name leads to the staged file.
  WriteManifest("nvm\t/tmp/backup/nvm2.zip\t" + nvm + "\n\n" +
                "lights\t/var/lib/apps/lights/state.json\t" + a + "\r\n" +
                "quorith\t/storage.sqlite\t" + db + "\n" +
                "lights\tscenes\t" + b + "\n" +
                "music\t/data/my songs.db\t" + blank + "\n");
  ChecksumCheck got = stage_.Backup().Verify();
  EXPECT_TRUE(got.valid);
  // Labels come out sorted by the map, but the paths under one label keep the manifest's order:
  // "scenes" stays second although it sorts before neither its own line nor the other path's
  // position. The two "lights" lines are joined although "quorith" stands between them.
  EXPECT_EQ(got.restore_list,
            (RestoreList{{"lights", {"/var/lib/apps/lights/state.json", "scenes"}},
                         {"music", {"/data/my songs.db"}},
                         {"nvm", {"/tmp/backup/nvm2.zip"}},
                         {"quorith", {"/storage.sqlite"}}}));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ManifestTest, CheckVerdicts) {
  const std::string kMismatch =
      "<util> Checksums of the original and backed up files are not the same. Error in copying!";
  const std::string kWrong = "<util> Wrong checksum and hence, aborting restore!";
  // The one staged file of the table. Both /x/good and /y/good lead to it, as each gives app_good
  // under the label "app".
  std::string good = Stage("app_good", "good");
  std::string upper = good;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A differing digest lets the check go on and keeps the full list, with the second log line
  // written once at the end. An unreadable file, a malformed line or a name leading out of the
  // folder ends it with an empty list. In the row with the absent file, the second line carries a
  // wrong digest, so its mismatch would show in the log if the check went on.
  struct Case {
    const char* name;
    std::string manifest;
    bool valid;
    RestoreList list;
    std::vector<std::string> log;
  } cases[] = {
      {"empty manifest", "", true, {}, {}},
      {"uppercase digest", "app\t/x/good\t" + upper + "\n", false, {{"app", {"/x/good"}}},
       {kMismatch, kWrong}},
      {"mismatch first, later lines still verified",
       "app\t/x/good\t" + std::string(32, '0') + "\napp\t/y/good\t" + good + "\n", false,
       {{"app", {"/x/good", "/y/good"}}}, {kMismatch, kWrong}},
      {"missing staged file ends the check",
       "app\t/x/absent\t" + good + "\napp\t/x/good\t" + std::string(32, '0') + "\n", false, {},
       {"<util> open " + root_.path() + "/backup/app_absent: No such file or directory"}},
      {"fields split at blanks do not count", "app /x/good " + good + "\n", false, {},
       {"<util> Malformed checksum line: app /x/good " + good}},
      {"label with a slash", "../app\t/x/good\t" + good + "\n", false, {},
       {"<util> Checksum line leads outside the backup folder: ../app\t/x/good"}},
      {"nvm path naming the parent", "nvm\t/x/..\t" + good + "\n", false, {},
       {"<util> Checksum line leads outside the backup folder: nvm\t/x/.."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so that lines logged by earlier rows do not count.
    LogCapture log;
    WriteManifest(c.manifest);
    ChecksumCheck got = stage_.Backup().Verify();
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.restore_list, c.list);
    EXPECT_EQ(log.Lines(), c.log);
  }
}

// The digests an unpack took as it wrote stand for those files: the check
// holds them against the manifest and reads only the files they do not
// cover. A file changed on the disk after its digest was taken passes here;
// its hand-over holds the disk against the manifest again.
TEST_F(ManifestTest, TakenDigestsStandForTheFilesTheyWereTakenOf) {
  const std::string kMismatch =
      "<util> Checksums of the original and backed up files are not the same. Error in copying!";
  const std::string kWrong = "<util> Wrong checksum and hence, aborting restore!";
  const std::string zeros(32, '0');
  struct Case {
    const char* name;
    FileDigests taken;
    const char* changed;  // Rewritten on the disk after the digests were taken.
    bool valid;
    std::vector<std::string> log;
  };
  // The table below needs this digest while it is being built, so the file is written and hashed
  // in place first.
  const std::string a = Md5sum([&] {
    EXPECT_TRUE(WriteFile(s_.TmpBackupPath + "/app_a", "A"));
    return s_.TmpBackupPath + "/app_a";
  }());
  // In the first row the taken digest matches, so the changed file is not noticed; in the third,
  // app_b has no taken digest and its change is found on the disk. The last row shows that a
  // digest for an unlisted file is ignored, even one of a file that was never staged.
  const std::vector<Case> cases = {
      {"taken, the file changed since", {{"app_a", a}}, "app_a", true, {}},
      {"taken, another digest", {{"app_a", zeros}}, nullptr, false, {kMismatch, kWrong}},
      {"not taken: read from the disk", {{"app_a", a}}, "app_b", false, {kMismatch, kWrong}},
      {"a digest of a file no line names", {{"app_a", a}, {"app_c", zeros}}, nullptr, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written again for each case, because an earlier one may have left "changed"
    // in them.
    const std::string b = Stage("app_b", "B");
    Stage("app_a", "A");
    WriteManifest("app\t/x/a\t" + a + "\napp\t/x/b\t" + b + "\n");
    StageFolder& folder = stage_.Backup();
    folder.TakeDigests(c.taken);
    // Has to come after the digests are handed over and the manifest is written, so that both
    // still describe the old content.
    if (c.changed != nullptr) Stage(c.changed, "changed");
    LogCapture log;
    ChecksumCheck got = folder.Verify();
    EXPECT_EQ(got.valid, c.valid);
    // The list is the same in each row, also where a digest differs, since no file was unreadable.
    EXPECT_EQ(got.restore_list, (RestoreList{{"app", {"/x/a", "/x/b"}}}));
    EXPECT_EQ(log.Lines(), c.log);
  }
  // Emptying the folder drops them: what is unpacked next is read.
  StageFolder& folder = stage_.Backup();
  folder.TakeDigests({{"app_a", a}});
  ASSERT_TRUE(folder.Empty().ok());
  Stage("app_a", "changed");
  WriteManifest("app\t/x/a\t" + a + "\n");
  // The manifest and the dropped digest both describe the content "A". Had the digest survived
  // Empty, the two would agree and the check would pass.
  EXPECT_FALSE(folder.Verify().valid);
}

TEST_F(ManifestTest, CheckWithoutManifest) {
  ChecksumCheck got = stage_.Backup().Verify();
  EXPECT_FALSE(got.valid);
  EXPECT_TRUE(got.restore_list.empty());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"<util> Checksum file doesn't exist!"});
}

TEST_F(ManifestTest, CheckWithUnreadableManifest) {
  // A directory in place of the manifest exists but cannot be read as a file, even by root, for
  // whom permission bits would be no obstacle. The log line differs from the one for a missing
  // manifest.
  ASSERT_TRUE(fs::create_directory(s_.TmpBackupPath + "/checksum.md5"));
  ChecksumCheck got = stage_.Backup().Verify();
  EXPECT_FALSE(got.valid);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "<util> Could not read checksum file to validate backup for restore!"});
}

// Joins writer and check: what AppendChecksum writes must be accepted by Verify, also with a blank
// in the name.
TEST_F(ManifestTest, WrittenManifestVerifies) {
  ASSERT_TRUE(stage_.Backup().BeginManifest().ok());
  ASSERT_TRUE(WriteFile(root_ / "my file", RandomBytes(100000, 3)));
  // The copy's name has to be the label, "_" and the source's base name; the check would not find
  // it under another one.
  ASSERT_TRUE(fs::copy_file(root_ / "my file", s_.TmpBackupPath + "/app_my file"));
  ASSERT_TRUE(stage_.Backup()
                  .AppendChecksum("app", root_ / "my file", s_.TmpBackupPath + "/app_my file")
                  .ok());
  Stage("nvm.bin", "chip");
  ASSERT_TRUE(stage_.Backup().AppendChecksum("nvm", s_.TmpBackupPath + "/nvm.bin", "").ok());
  ChecksumCheck got = stage_.Backup().Verify();
  EXPECT_TRUE(got.valid);
  // "app" yields the source's path, while "nvm" yields the path of the staged file itself.
  EXPECT_EQ(got.restore_list, (RestoreList{{"app", {root_ / "my file"}},
                                           {"nvm", {s_.TmpBackupPath + "/nvm.bin"}}}));
}

}  // namespace
}  // namespace stage
