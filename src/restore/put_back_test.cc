#include "restore/put_back.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stage/manifest.h"
#include "testing/restore_doubles.h"

namespace restore {
namespace {

using testing_support::FakeCommandRunner;
using testing_support::kArchiveDatabase;

constexpr char kScript[] = "sudo -n /usr/libexec/stowline/stowline-root put-back";

TEST(ComponentsOf, NamesTheKindOfEveryLabel) {
  const stage::RestoreList list = {
      {"appA", {"/a"}}, {"nvm", {"/n"}}, {"quorith", {"/q"}}, {"quorithx", {"/x"}}};
  const std::vector<Component> table = ComponentsOf(list);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].kind, ComponentKind::kApp);
  EXPECT_EQ(table[1].kind, ComponentKind::kControllerMemory);
  EXPECT_EQ(table[2].kind, ComponentKind::kCoreDatabase);
  EXPECT_EQ(table[3].kind, ComponentKind::kApp);
  EXPECT_EQ(table[1].paths, std::vector<std::string>{"/n"});
}

// Which folder a case puts back from.
enum class Source { kArchive, kSnapshot };

class PutBackTest : public testing_support::RestoreFixture {
 protected:
  PutBackTest() {
    root_.settings().Apps = {
        {"appA", {{"files", {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"}}}}};
    WriteRecords();
  }
  stage::StageFolder& From(Source source) {
    return source == Source::kArchive ? Archive() : Snapshot();
  }
};

// The same app with its second file failing: from the archive the first
// failure ends the files, from the snapshot every file is attempted; each
// source's own ownership record follows. A path the configuration does not
// name is refused from either folder, and only the archive counts it.
TEST_F(PutBackTest, AnAppFromEachSource) {
  struct Case {
    const char* name;
    Source source;
    std::vector<std::string> paths;
    std::vector<std::string> want_calls;  // After the folder, as "<app> <path>".
    std::string want_permissions;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"archive, second file fails",
       Source::kArchive,
       {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"},
       {"appA /var/lib/a/one.db", "appA /var/lib/a/two.db"},
       // A component that failed gets none of the archive's owners and modes.
       "",
       false},
      {"snapshot, second file fails",
       Source::kSnapshot,
       {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"},
       {"appA /var/lib/a/one.db", "appA /var/lib/a/two.db", "appA /var/lib/a/three.db"},
       "SetSnapshotPermissions(appA)",
       false},
      {"archive, unconfigured path", Source::kArchive, {"/etc/shadow"}, {}, "", false},
      // Nothing was written, so no owner or mode is set.
      {"snapshot, unconfigured path", Source::kSnapshot, {"/etc/shadow"}, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    const std::string folder = c.source == Source::kArchive ? settings().TmpBackupPath
                                                            : settings().SnapshotFile;
    runner_.fake.OnPrefix(std::string(kScript) + " " + folder + " appA /var/lib/a/two.db",
                          FakeCommandRunner::Exit(1));

    base::Error e = PutBack(From(c.source), {"appA", ComponentKind::kApp, c.paths}, env_);

    EXPECT_EQ(e.ok(), c.want_ok) << e.message();
    std::vector<std::string> want;
    for (const std::string& call : c.want_calls) {
      want.push_back(std::string(kScript) + " " + folder + " " + call);
    }
    if (!c.want_permissions.empty()) want.push_back(c.want_permissions);
    EXPECT_EQ(timeline_, want);
  }
}

// The root side's answer is held against the digest the source's manifest
// records for the file: only the same digest counts as put back, and a file
// the manifest has no digest for is not written at all.
TEST_F(PutBackTest, AWrittenFileCountsOnlyWithTheDigestItsManifestRecords) {
  const std::string path = "/var/lib/a/one.db";
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    Source source;
    std::string answer;  // The root side's output; "RIGHT" for the recorded digest.
    bool runs;
    std::string line;  // Logged under "restore"; empty for success.
  };
  const std::string archive = Archive().ManifestPath();
  const std::string snapshot = Snapshot().ManifestPath();
  const std::string archive_md5 = *stage::RecordedDigest(archive, "appA", path);
  const std::string snapshot_md5 = *stage::RecordedDigest(snapshot, "appA", path);
  const std::string not_verified = "put-back of " + path + " (appA) not verified: the root side ";
  const std::vector<Case> cases = {
      {"archive, same digest", Source::kArchive, "RIGHT", true, ""},
      {"snapshot, same digest", Source::kSnapshot, "RIGHT", true, ""},
      {"archive, another digest", Source::kArchive, "md5 " + wrong + "\n", true,
       not_verified + "wrote md5 " + wrong + ", " + archive + " records " + archive_md5},
      {"snapshot, the archive's digest", Source::kSnapshot, "md5 " + archive_md5 + "\n", true,
       not_verified + "wrote md5 " + archive_md5 + ", " + snapshot + " records " + snapshot_md5},
      {"no digest line", Source::kArchive, "some other line\n", true,
       not_verified + "reported no md5 of what it wrote, " + archive + " records " + archive_md5},
      {"an answer cut short", Source::kArchive, "md5 " + archive_md5.substr(0, 31) + "\n", true,
       not_verified + "reported no md5 of what it wrote, " + archive + " records " + archive_md5},
      {"upper-case digits", Source::kArchive, "md5 ABCDEF0123456789ABCDEF0123456789\n", true,
       not_verified + "reported no md5 of what it wrote, " + archive + " records " + archive_md5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    const std::string folder = c.source == Source::kArchive ? settings().TmpBackupPath
                                                            : settings().SnapshotFile;
    const std::string manifest = c.source == Source::kArchive ? archive : snapshot;
    const std::string right = c.source == Source::kArchive ? archive_md5 : snapshot_md5;
    runner_.fake.Push(FakeCommandRunner::Exit(0, c.answer == "RIGHT" ? "md5 " + right + "\n" : c.answer));

    base::Error e = runRestoreScript(settings(), folder, "appA", path, manifest, env_);

    EXPECT_EQ(e.message(), c.line);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged("<restore> " + c.line));
    }
    EXPECT_EQ(timeline_, std::vector<std::string>{std::string(kScript) + " " + folder + " appA " + path});
  }
  // A manifest without the file's line: nothing is written.
  timeline_.clear();
  testing_support::RestoreRoot::Write(snapshot, "appA\t/var/lib/a/two.db\t" + wrong + "\n");
  base::Error e = runRestoreScript(settings(), settings().SnapshotFile, "appA", path, snapshot, env_);
  EXPECT_EQ(e.message(), "restore refused: no digest of " + path + " (appA) in " + snapshot);
  EXPECT_TRUE(Logged("<restore> " + e.message()));
  EXPECT_TRUE(timeline_.empty());
}

// What is put back is what was checked. The check takes each file's digest
// as the unpack writes it; a file changed on the disk after that is still
// refused. The core database and the controller memory are held against the
// manifest as they are read for the hand-over and never go; an app file is
// written by the root side, whose digest of what it wrote shows the change,
// so it does not count as put back.
TEST_F(PutBackTest, AFileChangedOnTheDiskAfterTheCheckIsNotPutBack) {
  const std::string folder = settings().TmpBackupPath;
  const std::string manifest = Archive().ManifestPath();
  testing_support::RestoreRoot::Write(folder + "/nvm2.zip", "controller memory");
  testing_support::RestoreRoot::Write(
      manifest, testing_support::ReadFile(manifest) + "quorith\t/storage.sqlite\t" +
                    *stage::Md5Of(kArchiveDatabase) + "\nnvm\t" + folder + "/nvm2.zip\t" +
                    *stage::Md5Of("controller memory") + "\n");
  const std::string changed = "changed on the disk";
  const std::string now = *stage::Md5Of(changed);
  struct Case {
    const char* name;
    Component component;
    std::string file;  // In the archive's folder.
    std::string handed;  // The timeline's entry of the hand-over.
    std::string error;
  } cases[] = {
      {"core database", {"quorith", ComponentKind::kCoreDatabase, {"/storage.sqlite"}},
       "quorith_storage.sqlite", "SetQuorithDb(backup)",
       "quorith database not handed back: " + folder + "/quorith_storage.sqlite has md5 " + now +
           ", " + manifest + " records " + *stage::Md5Of(kArchiveDatabase)},
      {"controller memory", {"nvm", ComponentKind::kControllerMemory, {folder + "/nvm2.zip"}},
       "nvm2.zip", "SetNVMBackup(backup)",
       "controller memory not handed back: " + folder + "/nvm2.zip has md5 " + now + ", " +
           manifest + " records " + *stage::Md5Of("controller memory")},
      {"app file", {"appA", ComponentKind::kApp, {"/var/lib/a/one.db"}}, "appA_one.db",
       std::string(kScript) + " " + folder + " appA /var/lib/a/one.db",
       "put-back of /var/lib/a/one.db (appA) not verified: the root side wrote md5 " + now + ", " +
           manifest + " records " +
           *stage::RecordedDigest(manifest, "appA", "/var/lib/a/one.db")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/" + c.file;
    const std::string checked = testing_support::ReadFile(path);
    // As it was checked, it goes.
    timeline_.clear();
    base::Error e = PutBack(Archive(), c.component, env_);
    EXPECT_TRUE(e.ok()) << e.message();
    runner_.Flush();
    EXPECT_THAT(timeline_, testing::Contains(c.handed));

    testing_support::RestoreRoot::Write(path, changed);
    timeline_.clear();
    e = PutBack(Archive(), c.component, env_);
    EXPECT_EQ(e.message(), c.error);
    runner_.Flush();
    if (c.component.kind == ComponentKind::kApp) {
      EXPECT_THAT(timeline_, testing::Contains(c.handed));
    } else {
      EXPECT_THAT(timeline_, testing::Not(testing::Contains(c.handed)));
    }
    testing_support::RestoreRoot::Write(path, checked);
  }
}

// The hub's own components go to their operation with the source's folder.
TEST_F(PutBackTest, CoreDatabaseAndControllerMemoryFromEachSource) {
  for (Source source : {Source::kArchive, Source::kSnapshot}) {
    const std::string which = source == Source::kArchive ? "(backup)" : "(snapshot)";
    SCOPED_TRACE(which);
    timeline_.clear();
    Fail("SetNVMBackup" + which);
    EXPECT_TRUE(
        PutBack(From(source), {"quorith", ComponentKind::kCoreDatabase, {"/q"}}, env_).ok());
    EXPECT_EQ(
        PutBack(From(source), {"nvm", ComponentKind::kControllerMemory, {"/n"}}, env_).message(),
        "exit status 1");
    EXPECT_EQ(timeline_, (std::vector<std::string>{"SetQuorithDb" + which, "SetNVMBackup" + which}));
  }
}

}  // namespace
}  // namespace restore
