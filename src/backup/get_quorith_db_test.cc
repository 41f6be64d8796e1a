/*
 * Runs the database backup and its counterpart in restore against WsCoreServer, a test server that
 * plays the core service on 127.0.0.1. SetUp points the settings at its port and begins a manifest
 * in a backup and a snapshot folder. A test tells the server how to answer, calls GetQuorithDb,
 * SetQuorithDb or both on one folder, and checks the file, the manifest, the log and the frames
 * the server kept. The decode64Write tests at the end hand over the base64 text themselves and
 * need no answer.
 */
#include "backup/get_quorith_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "base/base64.h"
#include "config/settings.h"
#include "quorith/exchange.h"
#include "restore/set_quorith_db.h"
#include "stage/manifest.h"
#include "testing/fake_clock.h"
#include "testing/fixed_random.h"
#include "testing/log_capture.h"
#include "testing/stage_folders.h"
#include "testing/ws_core_server.h"

namespace backup {
namespace {

using quorith::DecodeQuorithMsg;
using quorith::QuorithHost;
using quorith::QuorithMsg;
using std::chrono::milliseconds;
using testing_support::ReadFile;
using testing_support::WsCoreServer;

// The same size and seed give the same bytes, so a failing case can be repeated. Each byte is the
// low end of one draw and can take any value, zero bytes included.
std::string randomBytes(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  std::mt19937 rng(seed);
  for (char& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// The requests' id, read back from a kept frame.
int32_t requestIdOf(const WsCoreServer::Frame& frame) {
  // A frame that cannot be decoded gives -1, which lies outside the valid id range and so fails
  // the checks on it.
  base::Result<QuorithMsg> m = DecodeQuorithMsg(frame.data);
  return m ? m->Msg.Data.RequestID : -1;
}

class QuorithDbTest : public ::testing::Test {
 protected:
  // This is SetUp and not a constructor because the ASSERT macros return from the function, which
  // a constructor does not allow.
  void SetUp() override {
    settings_.ChecksumFile = dir_.path();
    settings_.TmpBackupPath = dir_ / "backup";
    settings_.SnapshotFile = dir_ / "snapshot";
    settings_.Websocket = "127.0.0.1";
    settings_.WsPort = server_.port() + 0.75;  // The fraction is cut off.
    ASSERT_EQ(::mkdir(settings_.TmpBackupPath.c_str(), 0775), 0);
    ASSERT_EQ(::mkdir(settings_.SnapshotFile.c_str(), 0775), 0);
    ASSERT_TRUE(stage_.Backup().BeginManifest().ok());
    ASSERT_TRUE(stage_.Snapshot().BeginManifest().ok());
    env_.clock = &clock_;
  }

  // The manifest names the entry /storage.sqlite, although the file on disk is
  // quorith_storage.sqlite. A file that cannot be read gives "?", which matches no md5, so the
  // comparison fails.
  std::string manifestLine(const std::string& file) {
    base::Result<std::string> md5 = stage::checksum(file);
    return "quorith\t/storage.sqlite\t" + (md5 ? *md5 : "?") + "\n";
  }

  testing_support::ScratchDir dir_;
  testing_support::LogCapture log_;
  testing_support::FakeClock clock_;
  WsCoreServer server_;
  config::Settings settings_;
  testing_support::StageFolders stage_{settings_};
  base::Env env_;
};

TEST_F(QuorithDbTest, HostIsTheSettingsAddressAndWholePort) {
  config::Settings s;
  s.Websocket = "localhost";
  struct {
    double port;
    const char* host;
  } cases[] = {{4000, "localhost:4000"}, {4000.99, "localhost:4000"}, {0, "localhost:0"}};
  // The port is cut, not rounded: 4000.99 gives 4000 and not 4001. A port of 0 is written out like
  // any other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    s.WsPort = c.port;
    EXPECT_EQ(QuorithHost(s), c.host);
  }
}

TEST_F(QuorithDbTest, DatabaseGoesOutAndComesBackByteForByte) {
  // The small sizes cover the base64 endings: 1 byte ends in "==", 2 bytes in "=", 3 bytes without
  // padding. The large one is 2097153 bytes, which divides by 3 and becomes 2796204 characters.
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"one byte", 1}, {"two bytes", 2}, {"one group", 3}, {"multi-megabyte", 2 * (1 << 20) + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = randomBytes(c.size, static_cast<unsigned>(c.size));
    server_.SetDatabase(db);
    const std::string file = settings_.TmpBackupPath + "/quorith_storage.sqlite";
    const std::string manifest = settings_.TmpBackupPath + "/checksum.md5";
    const std::string before = ReadFile(manifest);
    // The older file is longer than the three small databases, so its tail would stay behind if
    // the write did not truncate.
    ASSERT_TRUE(testing_support::WriteFile(file, "old content that is longer than two bytes"));

    base::Error got = GetQuorithDb(stage_.Backup(), env_);
    ASSERT_TRUE(got.ok()) << got.message();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data into
    // the test output.
    EXPECT_TRUE(ReadFile(file) == db);
    EXPECT_EQ(ReadFile(manifest), before + manifestLine(file));
    EXPECT_TRUE(log_.Has("<quorith>   --> Written Sqlite DB bytes " + std::to_string(c.size)));

    base::Error set = restore::SetQuorithDb(stage_.Backup(), env_);
    ASSERT_TRUE(set.ok()) << set.message();
    EXPECT_TRUE(server_.EditedDatabase() == db);
    EXPECT_TRUE(log_.Has("<quorith> quorith restored"));
  }
}

TEST_F(QuorithDbTest, SendsTheRequestsExactlyAsTheServiceExpects) {
  server_.SetDatabase("tiny");
  ASSERT_TRUE(GetQuorithDb(stage_.Backup(), env_).ok());
  ASSERT_TRUE(restore::SetQuorithDb(stage_.Backup(), env_).ok());

  std::vector<WsCoreServer::Frame> frames = server_.Received();
  ASSERT_EQ(frames.size(), 2u);
  int32_t get_id = requestIdOf(frames[0]);
  int32_t edit_id = requestIdOf(frames[1]);
  for (int32_t id : {get_id, edit_id}) {
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 100000);
  }
  const std::string id_key = R"("requestId":)";
  // Builds the whole frame as text, so key order and the closing newline are checked too. An empty
  // db leaves its key out, giving "quorith":{} in a get. An id of 0, which is a valid draw, leaves
  // out the requestId key; without that branch the test would fail on such a draw.
  auto expected = [&](const char* cmd, int32_t id, const std::string& db) {
    std::string json = R"({"ver":"sevenOfNine","msg":{"type":"request","src":"stowline",)"
                       R"("dst":"quorith","data":{"cmd":")" +
                       std::string(cmd) + R"(","param":{"quorith":{)" +
                       (db.empty() ? "" : R"("db":")" + db + "\"") + R"(}},"component":"config")";
    if (id != 0) json += "," + id_key + std::to_string(id);
    return json + "}}}\n";
  };
  EXPECT_EQ(frames[0].data, expected("get", get_id, ""));
  EXPECT_EQ(frames[1].data, expected("edit", edit_id, "dGlueQ=="));
  EXPECT_TRUE(frames[0].text && frames[1].text);
}

// The ids come from the run's random source: fixed, the frames carry
// exactly the ids drawn, each below 100000.
TEST_F(QuorithDbTest, RequestIdsAreDrawnFromTheRunsRandomSource) {
  // Each exchange draws one number and keeps its remainder by 100000: 1234567 becomes 34567 for
  // the get, and 99999, the highest possible id, stays as it is for the edit.
  testing_support::FixedRandom random({1234567, 99999});
  env_.random = &random;
  server_.SetDatabase("tiny");
  ASSERT_TRUE(GetQuorithDb(stage_.Backup(), env_).ok());
  ASSERT_TRUE(restore::SetQuorithDb(stage_.Backup(), env_).ok());
  // The fixed source is local to this test, so env_ must not keep pointing at it.
  env_.random = &base::RealRandom();

  std::vector<WsCoreServer::Frame> frames = server_.Received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(requestIdOf(frames[0]), 34567);
  EXPECT_EQ(requestIdOf(frames[1]), 99999);
}

TEST_F(QuorithDbTest, AnswerWithoutDbGivesAnEmptyFileThatIsNotSentBack) {
  // The answer still reports success, which separates this case from a refused get: the backup
  // writes a file of 0 bytes with a manifest line. The restore then sends nothing, so the get
  // remains the only request received, and it ends without an error.
  server_.SetOmitDb(true);
  ASSERT_TRUE(GetQuorithDb(stage_.Backup(), env_).ok());
  const std::string file = settings_.TmpBackupPath + "/quorith_storage.sqlite";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/checksum.md5"), manifestLine(file));

  base::Error set = restore::SetQuorithDb(stage_.Backup(), env_);
  EXPECT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(server_.Received().size(), 1u);
  std::vector<std::string> lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "<quorith> quorith db not encoded!");
  EXPECT_EQ(lines.back(), "<quorith> quorith db not read!");
}

TEST_F(QuorithDbTest, SnapshotFlagSelectsTheSnapshotFolderBothWays) {
  server_.SetDatabase("snapshot db");
  ASSERT_TRUE(GetQuorithDb(stage_.Snapshot(), env_).ok());
  const std::string file = settings_.SnapshotFile + "/quorith_storage.sqlite";
  EXPECT_EQ(ReadFile(file), "snapshot db");
  EXPECT_EQ(ReadFile(settings_.SnapshotFile + "/checksum.md5"), manifestLine(file));
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/checksum.md5"), "");

  // The backup folder gets a different database, so a restore that read the wrong folder would
  // hand "backup db" to the server.
  ASSERT_TRUE(testing_support::WriteFile(settings_.TmpBackupPath + "/quorith_storage.sqlite",
                                         "backup db"));
  ASSERT_TRUE(restore::SetQuorithDb(stage_.Snapshot(), env_).ok());
  EXPECT_EQ(server_.EditedDatabase(), "snapshot db");
}

TEST_F(QuorithDbTest, NoAnswerInTimeIsTheTimeoutError) {
  server_.SetSilent(true);
  // The error text is fixed and says 5 sec although the limit here is 50 ms. The function returns
  // before decode64Write, so neither the file nor a manifest line appears.
  base::Error e = GetQuorithDbWithin(stage_.Backup(), milliseconds(50), env_);
  EXPECT_EQ(e, base::Error::New("Timeout 5 sec"));
  EXPECT_NE(::access((settings_.TmpBackupPath + "/quorith_storage.sqlite").c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/checksum.md5"), "");
  // The request was written when the wait began; the server takes it in on its own thread.
  EXPECT_TRUE(server_.WaitForReceived(1, milliseconds(30000)));
  EXPECT_EQ(server_.Received().size(), 1u);
}

TEST_F(QuorithDbTest, RefusedGetFailsWithTheServicesErrorTextAndWritesNothing) {
  // A plain JSON string loses its quotes, a structured value is shown as the JSON it came as, and
  // null leaves no text, so the fallback words are used.
  struct Case {
    const char* name;
    std::string errors;  // The answer's "errors" as JSON.
    std::string error;
  } cases[] = {
      {"text", R"("database locked")",
       "quorith refused to hand out its database: database locked"},
      {"structured", R"([{"code":5,"msg":"busy"}])",
       R"(quorith refused to hand out its database: [{"code":5,"msg":"busy"}])"},
      {"no text", "null", "quorith refused to hand out its database: no error text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetGetRefused(c.errors);
    EXPECT_EQ(GetQuorithDb(stage_.Backup(), env_), base::Error::New(c.error));
    // No empty database and no manifest line that a restore would trust.
    EXPECT_NE(::access((settings_.TmpBackupPath + "/quorith_storage.sqlite").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/checksum.md5"), "");
  }
}

TEST_F(QuorithDbTest, HandBackFailsWhenTheServiceRefusesOrStaysSilent) {
  ASSERT_TRUE(testing_support::WriteFile(settings_.TmpBackupPath + "/quorith_storage.sqlite", "db"));
  // Both cases end with the same log line, but the returned error tells them apart. The timeout
  // text says 60 sec whatever limit was passed, here 200 ms.
  struct Case {
    const char* name;
    bool silent;
    std::string error;
  } cases[] = {{"refused", false, "quorith could not be restored"},
               {"silent", true, "Timeout 60 sec"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetEditSuccess(false);
    server_.SetSilent(c.silent);
    base::Error e = restore::SetQuorithDbWithin(stage_.Backup(), milliseconds(200), env_);
    EXPECT_EQ(e, base::Error::New(c.error));
    EXPECT_EQ(log_.Lines().back(), "<quorith> quorith could not be restored");
  }
}

// The file is read before any connection is made, so the server sees no client at all and a
// missing database counts as nothing to restore.
TEST_F(QuorithDbTest, MissingDatabaseFileIsSkippedWithoutError) {
  base::Error e = restore::SetQuorithDb(stage_.Backup(), env_);
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"<quorith> quorith db not read!"});
  EXPECT_EQ(server_.Accepted(), 0);
}

TEST_F(QuorithDbTest, Decode64WriteReportsEachFailure) {
  const std::string file_as_folder = dir_ / "plain-file";
  // A plain file stands where the folder should be. The mkdir error is ignored, and the open that
  // follows fails with the path in its text.
  ASSERT_TRUE(testing_support::WriteFile(file_as_folder, "x"));
  config::Settings in_file = settings_;
  in_file.TmpBackupPath = file_as_folder;
  // The folder is made, but no manifest was begun in it.
  config::Settings no_manifest = settings_;
  no_manifest.TmpBackupPath = dir_ / "missing";
  // Bad base64 is returned without a log line, while failures from the open onwards are logged
  // under the quorith tag as well as returned. "QUJD" is valid and decodes to "ABC", so those two
  // cases get past the decoding.
  struct Case {
    const char* name;
    const config::Settings* settings;
    std::string text;
    std::string error_part;
    bool logged;
  } cases[] = {
      {"bad base64", &settings_, "not base64!", "illegal base64 data at input byte", false},
      {"folder cannot hold the file", &in_file, "QUJD", file_as_folder, true},
      {"manifest missing", &no_manifest, "QUJD", no_manifest.TmpBackupPath + "/checksum.md5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines_before = log_.Lines().size();
    stage::StageFolder stage = stage::StageFolder::Backup(*c.settings);
    base::Error e = decode64Write(stage, c.text);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.error_part), std::string::npos) << e.message();
    std::vector<std::string> lines = log_.Lines();
    if (c.logged) {
      EXPECT_EQ(lines.back(), "<quorith> " + e.message());
    } else {
      EXPECT_EQ(lines.size(), lines_before);
    }
  }
  EXPECT_EQ(ReadFile(settings_.TmpBackupPath + "/checksum.md5"), "");
}

TEST_F(QuorithDbTest, Decode64WriteMakesTheMissingFolderAndTheFileWithTheirModes) {
  // Neither mode has group or other bits, so a umask of 022 takes nothing away and both rounds
  // expect 0700 and 0600. With a umask of 0, any wider mode asked for would show up unmasked.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    testing_support::ScopedUmask scoped(mask);
    // The mask is printed in decimal, so octal 022 gives the folder fresh18 and the second round
    // fresh0; each round starts without its folder.
    const std::string folder = dir_ / ("fresh" + std::to_string(mask));
    config::Settings fresh = settings_;
    fresh.TmpBackupPath = folder;
    stage::StageFolder stage = stage::StageFolder::Backup(fresh);
    // The manifest lives in the folder, so a folder made here has none yet:
    // the file is written, and only its manifest line fails.
    base::Error e = decode64Write(stage, "QUJD");
    EXPECT_EQ(e.message(), "open " + folder + "/checksum.md5: No such file or directory");
    EXPECT_EQ(testing_support::ModeOf(folder), 0700);
    EXPECT_EQ(testing_support::ModeOf(folder + "/quorith_storage.sqlite"), 0600);
    EXPECT_EQ(ReadFile(folder + "/quorith_storage.sqlite"), "ABC");
  }
}

}  // namespace
}  // namespace backup
