/*
 * Checks the ownership record from both ends: GetFileInfo against real files with chosen modes and
 * owners, and the encoder and decoder against each other and against malformed text. The fixture
 * makes a backup folder and a "hub" folder in a scratch directory; tests list hub files in the
 * settings and compare the written record byte for byte. RecordsModesOwnersAndGroups has to run as
 * root, since it gives files to other users.
 */
#include "stage/ownership_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/users.h"
#include "config/settings.h"
#include "testing/log_capture.h"

namespace stage {
namespace {

using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteWholeFile;

TEST(ModeText, Table) {
  // Some modes carry bits above 0777, which must vanish: a sticky bit alone, 01000, gives "0", the
  // same as no bits at all. Small values get one leading zero and no padding, so 07 stays "07".
  struct Case {
    mode_t mode;
    const char* text;
  };
  const Case cases[] = {
      {0644, "0644"},    {0755, "0755"},  {0, "0"},     {0600, "0600"}, {07, "07"},
      {0100644, "0644"}, {04755, "0755"}, {01000, "0"}, {0777, "0777"}, {040, "040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ModeText(c.mode), c.text);
  }
}

// Makes a file with the given bits and owner ids; chmod after the write so the
// umask does not interfere.
void MakeFile(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  WriteWholeFile(path, "data");
  // Comes before the chmod because Linux may clear the set-user-ID bit when an executable file
  // changes owner, which would spoil the 04755 case.
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class GetFileInfoTest : public ::testing::Test {
 protected:
  GetFileInfoTest() {
    settings_.TmpBackupPath = dir_ / "backup";
    ::mkdir(settings_.TmpBackupPath.c_str(), 0775);
    ::mkdir((dir_ / "hub").c_str(), 0755);
  }
  std::string Hub(const std::string& name) { return dir_ / ("hub/" + name); }
  std::string Record() { return ReadFile(settings_.TmpBackupPath + "/app_file.info"); }

  ScratchDir dir_;
  LogCapture log_;
  config::Settings settings_;
};

TEST_F(GetFileInfoTest, RecordsModesOwnersAndGroups) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests set owners and run as root";
  const std::string plain = Hub("plain.db");
  const std::string nameless = Hub("nameless.db");  // Ids without user or group names.
  const std::string odd = Hub("my file;$(touch x) `y` & 'z'.conf");  // A shell would split this.
  const std::string special = Hub("setuid.bin");
  const std::string link = Hub("link.db");
  MakeFile(plain, 0644, 0, 0);
  MakeFile(nameless, 0, 4242, 4343);
  MakeFile(odd, 0600, 65534, 1);
  MakeFile(special, 04755, 1, 65534);
  // The link is expected with its target's 0644 and root as owner; looking at the link itself
  // would give other permission bits.
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);

  // Apps and paths are listed out of order on purpose of the comparison below, which expects them
  // sorted.
  settings_.Apps["zeta"]["files"] = {plain, odd};
  settings_.Apps["alpha"]["files"] = {special, nameless, link, Hub("missing.db")};
  // Both files are missing, so the app ends up as an empty object. "nofiles" has no "files" list
  // and gets no member at all.
  settings_.Apps["gone"]["files"] = {Hub("missing.db"), Hub("nodir/x")};
  settings_.Apps["nofiles"]["service"] = {"systemd"};

  ::umask(0);
  base::Error err = GetFileInfo(settings_, settings_.TmpBackupPath + "/app_file.info");
  ::umask(022);
  // Checked only after the umask is back, because a failing ASSERT leaves the test and would pass
  // the changed umask on to the next ones.
  ASSERT_TRUE(err.ok()) << err.message();
  // Keys sorted at every level, no white space, no closing line feed.
  const std::string expected =
      "{\"alpha\":{"
      "\"" +
      link +
      "\":[\"0644\",\"root\",\"root\"],"
      "\"" +
      nameless +
      "\":[\"0\",\"4242\",\"4343\"],"
      "\"" +
      special +
      "\":[\"0755\",\"daemon\",\"nogroup\"]},"
      "\"gone\":{},"
      "\"zeta\":{"
      "\"" +
      odd +
      "\":[\"0600\",\"nobody\",\"daemon\"],"
      "\"" +
      plain + "\":[\"0644\",\"root\",\"root\"]}}";
  // The names for ids 1 and 65534 are those of a Debian user database, where the latter is the
  // user "nobody" and the group "nogroup". Ids 4242 and 4343 must have no name there, as they are
  // expected as numbers.
  EXPECT_EQ(Record(), expected);
  EXPECT_EQ(ModeOf(settings_.TmpBackupPath + "/app_file.info"), 0600);  // Made at umask 0.
  // Missing files are passed over at debug level only.
  EXPECT_EQ(log_.Text(), "<util> stat " + Hub("missing.db") +
                             ": No such file or directory\n"
                             "<util> stat " +
                             Hub("missing.db") +
                             ": No such file or directory\n"
                             "<util> stat " +
                             Hub("nodir/x") + ": No such file or directory\n");
}

TEST_F(GetFileInfoTest, ReplacesAnEarlierRecord) {
  // Far longer than the new record: without truncation, 498 of these bytes would follow the "{}".
  WriteWholeFile(settings_.TmpBackupPath + "/app_file.info", std::string(500, 'x'));
  settings_.Apps["app"]["service"] = {"systemd"};
  ASSERT_TRUE(GetFileInfo(settings_, settings_.TmpBackupPath + "/app_file.info").ok());
  EXPECT_EQ(Record(), "{}");
}

TEST_F(GetFileInfoTest, SnapshotRecordGoesToTheSnapshotFolderOnly) {
  settings_.SnapshotFile = dir_ / "snapshot";
  ::mkdir(settings_.SnapshotFile.c_str(), 0775);
  const std::string file = Hub("app.db");
  WriteWholeFile(file, "data");
  // Set explicitly, so the expected "0640" does not depend on the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  settings_.Apps["app"]["files"] = {file};

  ASSERT_TRUE(GetFileInfo(settings_, settings_.SnapshotFile + "/app_file.info").ok());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Falls back to the number just as the record does, so this test works for any user running it,
  // with or without a name.
  const std::string owner = base::UserName(st.st_uid).value_or(std::to_string(st.st_uid));
  const std::string group = base::GroupName(st.st_gid).value_or(std::to_string(st.st_gid));
  EXPECT_EQ(ReadFile(settings_.SnapshotFile + "/app_file.info"),
            "{\"app\":{\"" + file + "\":[\"0640\",\"" + owner + "\",\"" + group + "\"]}}");
  // The archive's record, unpacked into the backup folder, is left alone.
  EXPECT_FALSE(std::filesystem::exists(settings_.TmpBackupPath + "/app_file.info"));
}

TEST_F(GetFileInfoTest, UnwritableRecordFails) {
  // Opening with O_CREAT makes the file but not its folder, so the open fails.
  settings_.TmpBackupPath = dir_ / "no-such-folder";
  base::Error err = GetFileInfo(settings_, settings_.TmpBackupPath + "/app_file.info");
  ASSERT_FALSE(err.ok());
  // The whole log is compared, so the failure has to be logged exactly once.
  EXPECT_EQ(log_.Text(), "<util> " + err.message() + "\n");
  EXPECT_NE(err.message().find("no-such-folder/app_file.info"), std::string::npos);
}

TEST(FileInfoRecord, RoundTripsAwkwardText) {
  FileInfoRecord record;
  // The path holds a backslash, a line feed, a tab, a non-ASCII letter and a control character,
  // which JSON must escape or carry through unchanged.
  record["app \"quoted\""]["/a\\b\n\tc/é/\x01"] = {"0644", "us-er", "gr.oup"};
  // An empty list, and below it an app without files, must come back as present but empty and not
  // disappear.
  record["app \"quoted\""]["/plain"] = {};
  record["empty"] = {};
  std::string text = EncodeFileInfo(record);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  base::Result<FileInfoRecord> back = DecodeFileInfo(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, record);
}

TEST(FileInfoRecord, DecodeTable) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // The failing rows break the shape at each level in turn: the text, the top level, an app's
  // member, a path's entry and a single value. White space around the tokens is accepted although
  // the encoder writes none.
  const Case cases[] = {
      {"record", R"({"a":{"/x":["0644","u","g"]}})", true},
      {"nulls stand for empty", R"({"a":null,"b":{"/x":null}})", true},
      {"white space", " { \"a\" : { } } \n", true},
      {"not json", "{\"a\":", false},
      {"empty text", "", false},
      {"top level array", "[]", false},
      {"app member a string", R"({"a":"x"})", false},
      {"entry an object", R"({"a":{"/x":{}}})", false},
      {"entry with a number", R"({"a":{"/x":["0644",0,"g"]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<FileInfoRecord> r = DecodeFileInfo(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // Parser errors and shape errors share this prefix, so a message names the record whichever
      // check failed.
      EXPECT_TRUE(r.error().message().starts_with("app_file.info: "));
    }
  }
  base::Result<FileInfoRecord> nulls = DecodeFileInfo(R"({"a":null,"b":{"/x":null}})");
  ASSERT_TRUE(nulls.has_value());
  // The keys with null values are kept, with an empty map for "a" and an empty list for "/x".
  EXPECT_EQ(*nulls, (FileInfoRecord{{"a", {}}, {"b", {{"/x", {}}}}}));
}

}  // namespace
}  // namespace stage
