#include "restore/put_back.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/restore_doubles.h"

namespace restore {
namespace {

using testing_support::FakeCommandRunner;

constexpr char kScript[] = "sudo -n /usr/libexec/stowline/stowline-root put-back";

TEST(ComponentsOf, NamesTheKindOfEveryLabel) {
  const storage::RestoreList list = {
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
  storage::StageFolder& From(Source source) {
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
       "SetPermissions(appA)",
       false},
      {"snapshot, second file fails",
       Source::kSnapshot,
       {"/var/lib/a/one.db", "/var/lib/a/two.db", "/var/lib/a/three.db"},
       {"appA /var/lib/a/one.db", "appA /var/lib/a/two.db", "appA /var/lib/a/three.db"},
       "SetSnapshotPermissions(appA)",
       false},
      {"archive, unconfigured path", Source::kArchive, {"/etc/shadow"}, {},
       "SetPermissions(appA)", false},
      // The snapshot's record has nothing of the path, so its owner and mode stay.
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
    if (c.want_permissions.empty()) {
      EXPECT_TRUE(Logged("<restore> no snapshot owner and mode for /etc/shadow, left as they are"));
    }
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
