#include "recover_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "run_journal.h"
#include "stage/manifest.h"
#include "stage/ownership_record.h"
#include "testing/fake_clock.h"
#include "testing/fake_command_runner.h"
#include "testing/log_capture.h"
#include "testing/root_side_answer.h"
#include "testing/scratch_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::FakeCommandRunner;
using testing_support::ReadFile;
using testing_support::WriteWholeFile;

// The fake runner, answering a put-back as the root side does (its "md5"
// line), unless a rule scripts the answer.
class RootSideRunner final : public base::CommandRunner {
 public:
  base::CommandResult RunShell(const std::string& line) override { return fake.RunShell(line); }
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override {
    return testing_support::AsRootSide(program, args, fake.Run(program, args));
  }
  FakeCommandRunner fake;
};

// A killed restore of appA, whose two files a1 and a2 the snapshot saved as
// the hub had them; the test then changes the hub and the record as its case
// needs, and mends.
class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/storage";
    hub_ = dir_.path() + "/hub";
    std::filesystem::create_directories(root_ + "/snapshot");
    std::filesystem::create_directories(hub_);
    settings_.ChecksumFile = root_;
    settings_.TmpBackupPath = root_ + "/backup";
    settings_.SnapshotFile = root_ + "/snapshot";
    settings_.Apps["appA"]["files"] = {A1(), A2()};
    settings_.Apps["appA"]["service"] = {"systemd"};
    WriteWholeFile(A1(), "own a1");
    WriteWholeFile(A2(), "own a2");
    const std::string snapshot = settings_.SnapshotFile;
    const std::string manifest = stage::ManifestOf(snapshot);
    ASSERT_TRUE(stage::CreateChecksumFile(manifest).ok());
    for (const std::string& file : {A1(), A2()}) {
      const std::string copy = snapshot + "/" + stage::StagedFileName("appA", file);
      WriteWholeFile(copy, ReadFile(file));
      ASSERT_TRUE(stage::WriteChecksumStr(manifest, "appA", file, copy).ok());
    }
    ASSERT_TRUE(stage::GetFileInfo(settings_, snapshot + "/" + stage::kFileInfoName).ok());
    env_.clock = &clock_;
    Fresh();
  }

  // A runner that has seen no call yet.
  void Fresh() {
    runner_ = std::make_unique<RootSideRunner>();
    env_.runner = runner_.get();
  }

  std::string A1() const { return hub_ + "/a1.conf"; }
  std::string A2() const { return hub_ + "/a2.db"; }

  // The snapshot as it is when the service user could not read a2: no copy,
  // no manifest line.
  void SnapshotLacksA2() {
    const std::string manifest = stage::ManifestOf(settings_.SnapshotFile);
    const std::string lines = ReadFile(manifest);
    std::string kept;
    for (size_t at = 0, next; at < lines.size(); at = next + 1) {
      next = lines.find('\n', at);
      const std::string line = lines.substr(at, next - at);
      if (line.find(A2()) == std::string::npos) kept += line + "\n";
    }
    WriteWholeFile(manifest, kept);
    std::filesystem::remove(settings_.SnapshotFile + "/" + stage::StagedFileName("appA", A2()));
  }

  void OpenRecord(std::vector<JournalService> stopped, std::vector<JournalComponent> components) {
    ASSERT_TRUE(WriteRunJournal(root_, {.kind = "restore",
                                        .started = "2027-01-04T10:00:00Z",
                                        .pid = 9,
                                        .stopped = std::move(stopped),
                                        .components = std::move(components),
                                        .packing = false})
                    .ok());
  }

  size_t Calls(const std::string& part) const {
    size_t n = 0;
    for (const std::string& t : runner_->fake.texts()) n += t.find(part) != std::string::npos;
    return n;
  }

  bool RecordOpen() const { return std::filesystem::exists(RunJournalPath(root_)); }

  testing_support::LogCapture log_;
  testing_support::ScratchDir dir_;
  std::string root_;
  std::string hub_;
  config::Settings settings_;
  testing_support::FakeClock clock_;
  std::unique_ptr<RootSideRunner> runner_;
  base::Env env_;
};

// A killed run that had entered appA but not yet written it: every file is
// the snapshot's, so appA is whole, and nothing is written, owned or stopped.
TEST_F(RecoverTest, AComponentWhoseFilesAllMatchIsWholeWithNoRootSideWrite) {
  OpenRecord({}, {{"appA", {A1(), A2()}, kComponentChanging, {}}});

  base::Error mended = MendInterruptedRun(settings_, env_);

  EXPECT_TRUE(mended.ok()) << mended.message();
  EXPECT_FALSE(RecordOpen());
  EXPECT_EQ(Calls("put-back"), 0u);
  EXPECT_EQ(Calls("set-owner"), 0u);
  EXPECT_EQ(Calls("stop appA"), 0u);
  EXPECT_THAT(log_.Text(), HasSubstr("<recover> appA is the pre-restore snapshot's already: "
                                     "nothing to put back\n"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("<recover> put back appA")));
}

// Only what differs from the snapshot goes back; a file the snapshot holds no
// copy of needs none when the run never entered it as written, and blocks
// the mend, with the cause and the way out, when it did.
TEST_F(RecoverTest, AFileWithoutASnapshotCopyCountsOnlyWhenTheRunWroteIt) {
  struct Case {
    const char* name;
    std::vector<std::string> unsaved;  // What the record says the run wrote.
    bool mended;
  };
  for (const Case& c : {Case{"never written", {}, true}, Case{"written", {A2()}, false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    SnapshotLacksA2();
    WriteWholeFile(A1(), "archive a1");
    Fresh();
    OpenRecord({}, {{"appA", {A1(), A2()}, kComponentChanging, c.unsaved}});

    base::Error mended = MendInterruptedRun(settings_, env_);

    EXPECT_EQ(mended.ok(), c.mended) << mended.message();
    EXPECT_EQ(Calls("put-back " + settings_.SnapshotFile + " appA " + A1()), 1u);
    EXPECT_EQ(Calls("put-back " + settings_.SnapshotFile + " appA " + A2()), 0u);
    EXPECT_EQ(RecordOpen(), !c.mended);
    if (c.mended) {
      EXPECT_THAT(log_.Text(), HasSubstr("<recover> put back appA from the pre-restore snapshot\n"));
    } else {
      EXPECT_THAT(mended.message(), HasSubstr("could not be mended: appA still to do (<restore> "
                                              "restore refused: "));
      EXPECT_THAT(mended.message(), HasSubstr(A2()));
      EXPECT_THAT(mended.message(), HasSubstr("once the hub is checked, stowline --recover "
                                              "--accept closes the record as it is"));
    }
  }
}

// "put back" is said only of what the root side confirmed with its digest.
TEST_F(RecoverTest, APutBackTheRootSideDidNotConfirmIsNotLoggedAsDone) {
  struct Case {
    const char* name;
    base::CommandResult answer;
  };
  const Case cases[] = {
      {"refused", FakeCommandRunner::Exit(1, "refused: 8.0 MiB must stay free\n")},
      {"no digest", FakeCommandRunner::Exit(0, "done\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    WriteWholeFile(A1(), "archive a1");
    Fresh();
    runner_->fake.OnPrefix("sudo -n /usr/libexec/stowline/stowline-root put-back", c.answer);
    OpenRecord({}, {{"appA", {A1(), A2()}, kComponentChanging, {}}});

    base::Error mended = MendInterruptedRun(settings_, env_);

    EXPECT_FALSE(mended.ok());
    EXPECT_TRUE(RecordOpen());
    EXPECT_THAT(log_.Text(), Not(HasSubstr("<recover> put back appA")));
    EXPECT_THAT(mended.message(), HasSubstr("appA still to do"));
  }
}

// The record is input: a name the configuration does not give never reaches
// a command, and a configured service starts without a shell.
TEST_F(RecoverTest, NamesTheConfigurationDoesNotGiveAreRefusedBeforeAnyCommand) {
  struct Case {
    const char* name;
    std::vector<JournalService> stopped;
    std::vector<JournalComponent> components;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"a shell in a service name", {{"appA; touch /tmp/x", "systemd"}}, {},
       "the service appA; touch /tmp/x"},
      {"an unknown service", {{"sshd", "systemd"}}, {}, "the service sshd"},
      {"another init", {{"appA", "daemontools"}}, {}, "the service appA with init daemontools"},
      {"an unknown component", {}, {{"$(reboot)", {"/x"}, kComponentChanging, {}}},
       "the component $(reboot)"},
      {"an unconfigured file", {}, {{"appA", {"/etc/shadow"}, kComponentChanging, {}}},
       "the file /etc/shadow of appA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    OpenRecord(c.stopped, c.components);

    base::Error mended = MendInterruptedRun(settings_, env_);

    EXPECT_THAT(mended.message(), HasSubstr("run journal " + RunJournalPath(root_) + " names " +
                                            c.named + ", which the configuration does not"));
    EXPECT_THAT(mended.message(), HasSubstr("stowline --recover --accept"));
    EXPECT_TRUE(runner_->fake.calls().empty());
    EXPECT_TRUE(RecordOpen());
  }

  Fresh();
  OpenRecord({{"appA", "systemd"}}, {});
  ASSERT_TRUE(MendInterruptedRun(settings_, env_).ok());
  ASSERT_EQ(runner_->fake.calls().size(), 1u);
  EXPECT_FALSE(runner_->fake.calls()[0].shell);
  EXPECT_EQ(runner_->fake.calls()[0].program, "/bin/systemctl");
  EXPECT_EQ(runner_->fake.calls()[0].args, (std::vector<std::string>{"start", "appA.service"}));
}

// The way out: the record is closed as it is, the state file and the log say
// so, and the snapshot goes where no run empties it.
TEST_F(RecoverTest, AcceptClosesTheRecordAsItIsAndSetsTheSnapshotAside) {
  OpenRecord({{"appA", "systemd"}}, {{"appA", {A1(), A2()}, kComponentChanging, {A2()}}});

  ASSERT_TRUE(AcceptInterruptedRun(settings_, env_).ok());

  EXPECT_FALSE(RecordOpen());
  EXPECT_TRUE(runner_->fake.calls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(settings_.SnapshotFile));
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    if (e.path().filename().string().starts_with("snapshot.accepted-")) aside = e.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(ReadFile(aside + "/" + stage::StagedFileName("appA", A1())), "own a1");
  EXPECT_THAT(log_.Text(), HasSubstr("<recover> closed the record of the interrupted restore of "
                                     "2027-01-04T10:00:00Z: accepted as it is (appA, appA left "
                                     "as they are); the pre-restore snapshot is kept in " +
                                     aside + "\n"));
  EXPECT_THAT(ReadFile(root_ + "/stowline-state.json"), HasSubstr("accepted as it is"));

  // Nothing open: nothing to accept.
  EXPECT_TRUE(AcceptInterruptedRun(settings_, env_).ok());
  // A good backup removes what was set aside.
  RemoveAcceptedSnapshots(settings_);
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(std::filesystem::exists(settings_.SnapshotFile));
}

}  // namespace
