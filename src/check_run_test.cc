#include "check_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_key.h"
#include "archive/zip_pack.h"
#include "stage/manifest.h"
#include "testing/archive_lies.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/restore_doubles.h"
#include "testing/shell.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::RestoreRoot;
using testing_support::Shell;

// An easily found text: the cloud test searches both the report and the log for it.
constexpr char kToken[] = "check-token-5e1f";
constexpr char kAppFile[] = "/var/lib/larkbell/settings.json";
// Includes the line end, so an EndsWith match on it proves that nothing follows the verdict.
constexpr char kGood[] = "verdict: the archive would restore on this hub\n";

// The app configured here is larkbell with one file, which is what makes other apps and other
// paths in an archive count as foreign. The checks call runCheck instead of startCheck because
// only runCheck takes the download as a parameter.
class CheckRunTest : public ::testing::Test {
 public:
  CheckRunTest() {
    root_.settings().Apps["larkbell"]["files"] = {kAppFile};
    root_.settings().CloudRootURL = "https://cloud.test";
    env_.clock = &clock_;
    env_.runner = &runner_;
    // Something of a run in progress that the check must leave alone.
    RestoreRoot::Write(root_.settings().TmpBackupPath + "/in-progress", "x");
  }

  // An archive of the given staged files with a manifest over `manifest_lines`
  // (label TAB path), then `extra` entries that the manifest does not name.
  std::string MakeArchive(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& lines,
                          const std::string& ownership, const std::string& tamper_entry = "") {
    // A fixed folder, so two archives cannot be built at once; it must be empty at the start, or
    // leftovers would be zipped too.
    const std::string staging = root_.root() + "/staging";
    fs::create_directories(staging);
    std::string manifest;
    for (const auto& [label_path, content] : lines) {
      // The first tab separates the two: "quorith\t/storage.sqlite" gives the label "quorith" and
      // the path "/storage.sqlite".
      const std::string label = label_path.substr(0, label_path.find('\t'));
      const std::string path = label_path.substr(label_path.find('\t') + 1);
      // Staged files lie flat in one folder under a name made from label and path: the database
      // above becomes "quorith_storage.sqlite", the entry name that later tests replace or alter.
      const std::string file = staging + "/" + stage::StagedFileName(label, path);
      RestoreRoot::Write(file, content);
      // The checksum is taken from the file just written, so the manifest matches the archive
      // until a test changes an entry afterwards. Each line reads label, tab, path, tab, checksum.
      manifest += label_path + "\t" + stage::checksum(file).value() + "\n";
    }
    if (!tamper_entry.empty()) RestoreRoot::Write(staging + "/" + tamper_entry, "tampered");
    // Written even when there are no lines; the empty manifest case relies on this, and it gives
    // the shell's * at least one file to match.
    RestoreRoot::Write(staging + "/checksum.md5", manifest);
    // An empty ownership text leaves the record out of the archive altogether.
    if (!ownership.empty()) RestoreRoot::Write(staging + "/app_file.info", ownership);
    const std::string archive = root_.root() + "/" + name;
    // Zipping from inside the folder keeps the staging path out of the entry names. EXPECT is used
    // because ASSERT returns without a value, which a function returning a string cannot do.
    EXPECT_EQ(Shell("cd '" + staging + "' && zip -q -X '" + archive + "' *").status, 0);
    fs::remove_all(staging);
    return archive;
  }
  // The contents are chosen for their sizes, which the reports repeat: 1234 bytes of database, 9
  // bytes in "nvm image" and 7 bytes in {"a":1}. The zip has five entries, but the manifest counts
  // three, since it lists neither itself nor the ownership record.
  std::string GoodArchive() {
    return MakeArchive("zv-backup_20261215100000.zip",
                       {{"quorith\t/storage.sqlite", std::string(1234, 'q')},
                        {"nvm\t/var/lib/zelvano/stowline/backup/nvm2.zip", "nvm image"},
                        {std::string("larkbell\t") + kAppFile, "{\"a\":1}"}},
                       std::string("{\"larkbell\":{\"") + kAppFile +
                           "\":[\"0640\",\"larkbell\",\"larkbell\"]}}");
  }
  // Returns the process exit status, 0 for success and 255 for the failures tested here. The
  // report is appended to out_, so a test that checks repeatedly must clear it in between.
  int Check(const std::vector<std::string>& args) {
    return ExitStatus(runCheck(root_.settings(), args, env_, out_,
                               [this](const std::string& url, const std::string& token,
                                      const base::Env&) {
                                 downloads_.push_back(url + " " + token);
                                 return download_;
                               }));
  }
  // The storage root holds only what it held before: the working folders and the log.
  void ExpectNothingLeft(const std::vector<std::string>& archives) {
    // Archives passed in are expected to survive the check. The list is sorted because vectors
    // compare by position: with junk.zip it becomes backup, junk.zip, log, snapshot.
    std::vector<std::string> want = {"backup", "log", "snapshot"};
    for (const std::string& a : archives) want.push_back(fs::path(a).filename());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(RestoreRoot::Entries(root_.root()), want);
    // The file planted by the constructor must still be there, alone: the check neither cleaned
    // this folder nor unpacked into it.
    EXPECT_EQ(RestoreRoot::Entries(root_.settings().TmpBackupPath),
              std::vector<std::string>{"in-progress"});
    EXPECT_THAT(RestoreRoot::Entries(root_.settings().SnapshotFile), IsEmpty());
    EXPECT_THAT(runner_.calls(), IsEmpty());
  }

  RestoreRoot root_;
  testing_support::FakeCommandRunner runner_;
  testing_support::FakeClock clock_;
  // Holds pointers to clock_ and runner_, so it is declared after them and destroyed before them.
  base::Env env_;
  std::ostringstream out_;
  // Fails by default, so a check of a local archive that tried to download would end in a failed
  // verdict.
  base::Result<std::string> download_ = base::Fail("no download expected");
  std::vector<std::string> downloads_;
};

TEST_F(CheckRunTest, GoodArchiveIsReportedAndWouldRestore) {
  const std::string archive = GoodArchive();
  EXPECT_EQ(Check({"--check", archive}), 0);
  // Compared whole, so order counts too: apps come first, then controller memory, then the
  // database, although the manifest lists the database first.
  EXPECT_EQ(out_.str(), "archive: " + archive + " (" + std::to_string(fs::file_size(archive)) +
                            " bytes)\n"
                            "encryption: none\n"
                            "checksum manifest: 3 files, all verified\n"
                            "app larkbell: accepted by this hub's configuration\n"
                            "  " + kAppFile + ": 7 bytes, owner larkbell, group larkbell, mode 0640\n"
                            "controller memory: nvm2.zip, 9 bytes, written back with the "
                            "gateway's recover script (zgw_recover.sh)\n"
                            "core database: 1234 bytes\n" + kGood);
  ExpectNothingLeft({archive});
}

TEST_F(CheckRunTest, OnlyReportsTheNamedComponents) {
  const std::string archive = GoodArchive();
  const std::string head = "archive: " + archive + " (" + std::to_string(fs::file_size(archive)) +
                           " bytes)\nencryption: none\n";
  // The cases also pin how the list is read: "nvm,nvm" counts one file and prints the label once,
  // while "quorith,larkbell" keeps its order in the manifest line but still reports the app before
  // the database.
  struct Case {
    const char* only;
    int status;
    std::string report;  // After the archive's and the encryption's lines.
  } cases[] = {
      {"larkbell", 0,
       "checksum manifest: 1 files of larkbell, all verified\n"
       "app larkbell: accepted by this hub's configuration\n"
       "  " + std::string(kAppFile) + ": 7 bytes, owner larkbell, group larkbell, mode 0640\n" +
           kGood},
      {"nvm,nvm", 0,
       "checksum manifest: 1 files of nvm, all verified\n"
       "controller memory: nvm2.zip, 9 bytes, written back with the gateway's recover script "
       "(zgw_recover.sh)\n" + std::string(kGood)},
      {"quorith,larkbell", 0,
       "checksum manifest: 2 files of quorith, larkbell, all verified\n"
       "app larkbell: accepted by this hub's configuration\n"
       "  " + std::string(kAppFile) + ": 7 bytes, owner larkbell, group larkbell, mode 0640\n"
       "core database: 1234 bytes\n" + kGood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.only);
    out_.str("");
    EXPECT_EQ(Check({"--check", archive, "--only", c.only}), c.status);
    EXPECT_EQ(out_.str(), head + c.report);
  }
}

TEST_F(CheckRunTest, OnlyAComponentTheArchiveDoesNotHoldWouldNotRestore) {
  const std::string archive = MakeArchive(
      "zv-backup_20261215100000.zip", {{"quorith\t/storage.sqlite", "db"}}, "");
  EXPECT_EQ(Check({"--check", archive, "--only", "larkbell"}), 255);
  // Zero matching files pass verification trivially, so the refusal has to come from the missing
  // component itself.
  EXPECT_THAT(out_.str(), HasSubstr("checksum manifest: 0 files of larkbell, all verified\n"));
  EXPECT_THAT(out_.str(), HasSubstr("verdict: the archive would NOT restore on this hub: --only "
                                    "larkbell: the archive holds no such component"));
  // The archive does hold a database, but it was not asked for and must not be reported.
  EXPECT_THAT(out_.str(), Not(HasSubstr("core database")));
  ExpectNothingLeft({archive});
}

// The good archive encrypted with this hub's key, checked with that key,
// another key or none configured; and the plain one on a hub with a key.
TEST_F(CheckRunTest, EncryptionIsReportedAndTheKeyChecked) {
  const std::string plain = GoodArchive();
  const std::string unpacked = root_.root() + "/unpacked";
  const std::string encrypted = root_.root() + "/encrypted.zip";
  const std::string key = "check-key-0123456789-abcdefghijklmnopq";
  ASSERT_EQ(Shell("mkdir '" + unpacked + "' && cd '" + unpacked + "' && unzip -q '" + plain + "'")
                .status,
            0);
  {
    // Entries are added by bare name, so the working directory has to be the unpacked folder. It
    // belongs to the whole process and is restored before the ASSERT, which may leave the test
    // early; otherwise later code would run in a folder that is about to be deleted.
    const fs::path cwd = fs::current_path();
    fs::current_path(unpacked);
    archive::ArchiveKey archive_key(key);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(unpacked)) names.push_back(e.path().filename());
    base::Error e = archive::zipFiles(encrypted, names, 1, &archive_key);
    fs::current_path(cwd);
    ASSERT_TRUE(e.ok()) << e.message();
  }
  fs::remove_all(unpacked);
  const std::string key_file = root_.root() + "/archive.key";
  const std::string other_file = root_.root() + "/other.key";
  // The file ends in a newline that the encrypting key above does not have; the first case
  // succeeds only if the newline is not taken as part of the key.
  RestoreRoot::Write(key_file, key + "\n");
  RestoreRoot::Write(other_file, "another-key-0123456789-abcdefghijklmno\n");
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(other_file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string not_opened = "the archive is encrypted and this hub's key does not open it";
  // WinZip AES proves the data, not the headers: an entry taken out of it
  // passes no authentication check, and is named.
  const std::string swapped = root_.root() + "/swapped.zip";
  fs::copy_file(encrypted, swapped);
  // Method 0 is "stored", so this entry no longer claims to be encrypted while the others do.
  testing_support::SetEntryMethod(swapped, "nvm2.zip", 0);
  const std::string inner = root_.root() + "/inner.zip";
  fs::copy_file(encrypted, inner);
  // Here the entry stays encrypted, but its decrypted data is taken as uncompressed. The 9 bytes
  // of "nvm image" take 11 bytes when deflated, hence 11 against the declared 9 in the expected
  // line.
  testing_support::SetAesInnerMethod(inner, "nvm2.zip", 0);
  struct Case {
    const char* name;
    std::string archive;
    std::string key_file;
    int want_status;
    std::string want_line;
  } cases[] = {
      {"this hub's key", encrypted, key_file, 0,
       "encryption: WinZip AES-256; this hub's key opens it and every entry passes its "
       "authentication check\n"},
      {"another key", encrypted, other_file, 255, "encryption: WinZip AES-256; " + not_opened + "\n"},
      {"no key", encrypted, "", 255, "encryption: WinZip AES-256; " + not_opened + "\n"},
      {"a plain archive on a hub with a key", plain, key_file, 0,
       "encryption: none (this hub encrypts its backups; the archive restores without the key)\n"},
      {"an entry's method swapped to stored", swapped, key_file, 255,
       "encryption: WinZip AES-256; archive entry \"nvm2.zip\" is not encrypted with WinZip "
       "AES-256 as the rest of the archive is\n"},
      {"the method inside the AES field swapped to stored", inner, key_file, 255,
       "encryption: WinZip AES-256; archive entry \"nvm2.zip\" is stored, but holds 11 bytes "
       "where its directory declares 9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    // An empty path stands for a hub without a key.
    root_.settings().EncryptionKeyFile = c.key_file;
    EXPECT_EQ(Check({"--check", c.archive}), c.want_status);
    EXPECT_THAT(out_.str(), HasSubstr(c.want_line));
    if (c.want_status == 0) {
      EXPECT_THAT(out_.str(), HasSubstr("checksum manifest: 3 files, all verified\n"));
      EXPECT_THAT(out_.str(), ::testing::EndsWith(kGood));
    } else {
      // Takes the text after the first "; " of the encryption line, since the verdict must repeat
      // the same reason. The line end stays in it, so none is added to the expected ending.
      const std::string reason = c.want_line.substr(c.want_line.find("; ") + 2);
      EXPECT_THAT(out_.str(), ::testing::EndsWith("verdict: the archive would NOT restore on this "
                                                  "hub: the archive cannot be unpacked: " +
                                                  reason));
    }
    // Checked in every case, including those where the key does not open the archive.
    EXPECT_THAT(out_.str(), Not(HasSubstr(key)));
  }
  // The key files lie in the storage root, where the exact listing below would count them as
  // leftovers.
  fs::remove(key_file);
  fs::remove(other_file);
  ExpectNothingLeft({plain, encrypted, swapped, inner});
}

TEST_F(CheckRunTest, ArchivesThatWouldNotRestore) {
  struct Case {
    const char* name;
    // A function, so that each archive is built only when its turn comes and the root holds one at
    // a time.
    std::function<std::string()> make;
    std::string reason;
  } cases[] = {
      {"tampered file",
       [&] {
         std::string a = GoodArchive();
         // The database's staged file replaced after the manifest was made.
         std::string staging = root_.root() + "/t";
         fs::create_directories(staging);
         RestoreRoot::Write(staging + "/quorith_storage.sqlite", "other");
         // Zipping onto an existing archive replaces the entry of the same name. The database is
         // now the 5 bytes "other", while the manifest still has the checksum of the 1234 bytes.
         EXPECT_EQ(Shell("cd '" + staging + "' && zip -q '" + a + "' *").status, 0);
         fs::remove_all(staging);
         return a;
       },
       "the checksum manifest does not verify (the log names the file)"},
      {"app of another hub",
       [&] {
         // The checksums match here and in the next three cases, so the refusal comes from
         // comparing the contents with this hub's configuration.
         return MakeArchive("zv-backup_20261215100001.zip",
                            {{"tidewatch\t/opt/tidewatch/state.bin", "state"}}, "");
       },
       "app tidewatch: not configured on this hub"},
      {"path the app does not list here",
       [&] {
         return MakeArchive("zv-backup_20261215100002.zip",
                            {{"larkbell\t/etc/passwd", "root::0:0"}}, "");
       },
       "app larkbell: /etc/passwd is not among its files here"},
      {"ownership that chown would refuse",
       [&] {
         // As an owner, "-R" would reach chown looking like its recursive option.
         return MakeArchive("zv-backup_20261215100003.zip",
                            {{std::string("larkbell\t") + kAppFile, "{}"}},
                            std::string("{\"larkbell\":{\"") + kAppFile +
                                "\":[\"0640\",\"-R\",\"root\"]}}");
       },
       std::string("app larkbell: the recorded ownership of ") + kAppFile + " would be refused"},
      {"set-user-id mode that a restore would refuse",
       [&] {
         // The leading 4 in 4755 is the set-user-id bit, which would let the file run with root's
         // rights.
         return MakeArchive("zv-backup_20261215100005.zip",
                            {{std::string("larkbell\t") + kAppFile, "{}"}},
                            std::string("{\"larkbell\":{\"") + kAppFile +
                                "\":[\"4755\",\"root\",\"root\"]}}");
       },
       std::string("app larkbell: the recorded ownership of ") + kAppFile + " would be refused"},
      {"empty manifest",
       [&] { return MakeArchive("zv-backup_20261215100004.zip", {}, ""); },
       "the archive names no component to restore"},
      {"not an archive",
       [&] {
         RestoreRoot::Write(root_.root() + "/junk.zip", "no zip here");
         return root_.root() + "/junk.zip";
       },
       "the archive cannot be read: open " + root_.root() + "/junk.zip: Not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    const std::string archive = c.make();
    EXPECT_EQ(Check({"--check", archive}), 255);
    EXPECT_THAT(out_.str(), ::testing::EndsWith("verdict: the archive would NOT restore on this "
                                                "hub: " + c.reason + "\n"));
    ExpectNothingLeft({archive});
    // The next case lists only its own archive as allowed to remain.
    fs::remove(archive);
  }
}

TEST_F(CheckRunTest, EntryLeadingOutsideIsRefusedAsByARestore) {
  const std::string archive = root_.root() + "/zv-backup_20261215100005.zip";
  // Python's zipfile writes an entry name as given, including the leading "../../".
  const std::string maker =
      "import zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('checksum.md5', '')\n"
      "    z.writestr('../../escaped-entry', 'escaped')\n";
  RestoreRoot::Write(root_.root() + "/make.py", maker);
  ASSERT_EQ(Shell("python3 '" + root_.root() + "/make.py' '" + archive + "'").status, 0);
  fs::remove(root_.root() + "/make.py");

  EXPECT_EQ(Check({"--check", archive}), 255);
  EXPECT_THAT(out_.str(), HasSubstr("the archive cannot be unpacked: archive entry "
                                    "\"../../escaped-entry\" leads outside"));
  // From a private folder directly below the storage root, two steps up lead to the root's parent;
  // the next line covers a folder one level deeper.
  EXPECT_FALSE(fs::exists(fs::path(root_.root()).parent_path() / "escaped-entry"));
  EXPECT_FALSE(fs::exists(root_.root() + "/escaped-entry"));
  ExpectNothingLeft({archive});
}

TEST_F(CheckRunTest, CloudArchiveIsDownloadedCheckedAndRemovedWithoutShowingTheToken) {
  const std::string archive = GoodArchive();
  const std::string saved = root_.root() + "/1765792800000000000.zip";
  fs::copy_file(archive, saved);
  download_ = saved;
  root_.settings().FileHref = "hub/backups/1";
  root_.settings().JwtToken = kToken;

  EXPECT_EQ(Check({"--check", "--file-path", "hub/backups/1", "--jwt-token", kToken}), 0);

  // Exactly one download, its address formed from the cloud root, a slash and the file reference.
  EXPECT_EQ(downloads_, std::vector<std::string>{std::string("https://cloud.test/hub/backups/1 ") +
                                                 kToken});
  EXPECT_THAT(out_.str(), ::testing::EndsWith(kGood));
  EXPECT_THAT(out_.str(), Not(HasSubstr(kToken)));
  EXPECT_THAT(root_.LogText(), Not(HasSubstr(kToken)));
  ExpectNothingLeft({archive});  // The downloaded copy is gone.
}

TEST_F(CheckRunTest, NoArchiveAndFailedDownload) {
  EXPECT_EQ(Check({"--check"}), 255);
  // With nothing to open, the verdict is the entire report.
  EXPECT_EQ(out_.str(), "verdict: the archive would NOT restore on this hub: no archive given\n");

  out_.str("");
  root_.settings().FileHref = "hub/backups/9";
  root_.settings().JwtToken = kToken;
  download_ = base::Fail("404 Not Found");
  EXPECT_EQ(Check({"--check", "--file-path", "hub/backups/9", "--jwt-token", kToken}), 255);
  EXPECT_EQ(out_.str(), "verdict: the archive would NOT restore on this hub: the archive could "
                        "not be downloaded: 404 Not Found\n");
  // No archive was created, so only the root's usual folders may be there.
  ExpectNothingLeft({});
}

// The archives that once wrote 200 MiB past the space rule or crashed the
// check: refused with the reason on the verdict line, the private folder gone.
TEST_F(CheckRunTest, HostileArchivesAreRefusedAndLeaveNothing) {
  const std::string lying = GoodArchive();
  // The entry really holds 1234 bytes, so unpacking must notice when the data runs past the
  // declared 10.
  testing_support::DeclareEntrySize(lying, "quorith_storage.sqlite", 10);
  const std::string deep = root_.root() + "/zv-backup_20261215100006.zip";
  std::string name;  // With "f": 65,535 bytes, the longest name a zip entry can have.
  // 32,767 times two characters make 65,534; the "f" is appended in the command below.
  for (int i = 0; i < 32767; ++i) name += "a/";
  RestoreRoot::Write(root_.root() + "/make.py",
                     "import zipfile, sys\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    z.writestr(sys.argv[2], 'x')\n");
  ASSERT_EQ(Shell("python3 '" + root_.root() + "/make.py' '" + deep + "' '" + name + "f'").status,
            0);
  fs::remove(root_.root() + "/make.py");
  struct Case {
    std::string archive;
    std::string verdict;
  } cases[] = {
      {lying, "the archive cannot be unpacked: archive entry \"quorith_storage.sqlite\" holds "
              "more than the 10 bytes its directory declares"},
      {deep, "the archive cannot be read: archive entry 0 has a name of 65535 bytes, more than "
             "the 4096 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    out_.str("");
    EXPECT_EQ(Check({"--check", c.archive}), 255);
    EXPECT_THAT(out_.str(), HasSubstr("verdict: the archive would NOT restore on this hub: " +
                                      c.verdict));
  }
  // Both archives stay in the root throughout the loop, so they are checked for together at the
  // end.
  ExpectNothingLeft({lying, deep});
}

}  // namespace
