/*
 * Exercises the settings readers and checks on files in a scratch folder, mostly through tables of
 * cases run in a loop. The ReadConfigFile tests build their JSON around kKeys, the valid required
 * keys, and add or repeat a key for the behaviour under test; repeating works because the parser
 * keeps the last value. Several records start with stale values, so a field that the reader merely
 * left alone would not pass. What ReadConfigFile prints is caught in a string stream, and most of
 * its tests compare that text or the returned message exactly.
 */
#include "config/settings.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace config {
namespace {

using testing_support::ScratchDir;

// Every key but "apps", with valid values.
const std::string kKeys = R"(
  "websocket": "127.0.0.1", "ws_port": 8080, "client": "cli", "appname": "stowline",
  "tmpBackupPath": "/var/lib/zelvano/stowline/backup",
  "snapshotFile": "/var/lib/zelvano/stowline/snapshot",
  "checksumFile": "/var/lib/zelvano/stowline",
  "archiveURL": "http://archive", "archivePort": 8.5,
  "logFilePath": "/var/log/stowline", "logLevel": "debug")";

// The unknown key, the extra list and the repeated logLevel must all pass without a problem. The
// app "empty" has to stay in the map with no lists, and "nolist" has to keep its "files" entry
// with no texts.
TEST(ReadConfigFile, FillsEveryFieldFromAValidFile) {
  ScratchDir dir;
  std::string path = dir.Write("config.json", R"({
    "apps": {
      "skyrell": {"files": ["/a/b.db", "/a/c"], "service": ["systemd"], "extra": ["x"]},
      "empty": {},
      "nolist": {"files": []}
    },
    "unknown": [1, 2],
    "logLevel": "info",)" + kKeys + "}");
  Settings s;
  // Not a key of the configuration file; the last check shows that the reader leaves it alone.
  s.JwtToken = "kept";
  std::ostringstream out;
  base::Error err = ReadConfigFile(s, path, out);

  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out.str(), "");
  AppMap want_apps = {
      {"skyrell", {{"files", {"/a/b.db", "/a/c"}}, {"service", {"systemd"}}, {"extra", {"x"}}}},
      {"empty", {}},
      {"nolist", {{"files", {}}}},
  };
  EXPECT_EQ(s.Apps, want_apps);
  EXPECT_EQ(s.Websocket, "127.0.0.1");
  EXPECT_EQ(s.WsPort, 8080.0);
  EXPECT_EQ(s.Client, "cli");
  EXPECT_EQ(s.AppName, "stowline");
  EXPECT_EQ(s.TmpBackupPath, "/var/lib/zelvano/stowline/backup");
  EXPECT_EQ(s.SnapshotFile, "/var/lib/zelvano/stowline/snapshot");
  EXPECT_EQ(s.ChecksumFile, "/var/lib/zelvano/stowline");
  EXPECT_EQ(s.ArchiveURL, "http://archive");
  EXPECT_EQ(s.ArchivePort, 8.5);
  EXPECT_EQ(s.LogFilePath, "/var/log/stowline");
  EXPECT_EQ(s.LogLevel, "debug") << "a key that stands twice counts with its last value";
  EXPECT_EQ(s.JwtToken, "kept");
}

// The first row leaves the key out, the others give it as an array and as null. Each must succeed
// with the single "false" line, whereas a wrong type inside an apps object is an error.
TEST(ReadConfigFile, AppsAbsentOrNotAnObjectPrintsFalseAndGoesOn) {
  for (const std::string& apps : {std::string(), std::string(R"("apps": ["x"],)"),
                                 std::string(R"("apps": null,)")}) {
    SCOPED_TRACE(apps);
    ScratchDir dir;
    std::string path = dir.Write("config.json", "{" + apps + kKeys + "}");
    Settings s;
    // A leftover entry, which must go even when no apps are read in its place.
    s.Apps["stale"] = {};
    std::ostringstream out;
    EXPECT_TRUE(ReadConfigFile(s, path, out).ok());
    EXPECT_EQ(out.str(), "<functions> false\n");
    EXPECT_TRUE(s.Apps.empty());
    EXPECT_EQ(s.Websocket, "127.0.0.1");
  }
}

// Rows must return an error and print exactly the given lines in order. A file that cannot be read
// or parsed prints its own trouble first, then "false" because the empty root has no apps, then
// the closing line. A missing file gives four lines, since its empty content is parsed as well.
TEST(ReadConfigFile, ProblemsPrintTheirLinesAndStop) {
  ScratchDir dir;
  const std::string missing = dir.File("missing.json");
  // A valid apps object with its trailing comma, so that the rows using it print no "false" line
  // and show the closing line alone.
  const std::string apps = R"("apps": {"a": {"files": ["/x"]}},)";
  // Many rows append a bad key after kKeys, where it replaces the valid value: of two logLevel
  // entries the second, 5, is read. The "missing key" row holds only websocket and ws_port, so
  // client, next in reading order, is reported and the later missing keys are not. The limit 0.5
  // is refused as 0 but shown as 0.5.
  struct Case {
    const char* name;
    std::string path;  // empty: write `content` to a file
    std::string content;
    std::string want_out;
  } cases[] = {
      {"missing file", missing, "",
       "<functions> open " + missing + ": No such file or directory\n"
       "<functions> incomplete JSON\n<functions> false\n"
       "<functions> configuration file " + missing +
           ": cannot be read (open " + missing + ": No such file or directory)\n"},
      {"a folder", dir.path(), "",
       "<functions> read " + dir.path() + ": Is a directory\n"
       "<functions> incomplete JSON\n<functions> false\n"
       "<functions> configuration file " + dir.path() +
           ": cannot be read (read " + dir.path() + ": Is a directory)\n"},
      {"not JSON", "", "{\"websocket\": ",
       "<functions> incomplete JSON\n<functions> false\n"
       "<functions> configuration file P: not valid JSON (incomplete JSON)\n"},
      {"bad JSON", "", "{\"websocket\" 1}",
       "<functions> syntax error\n<functions> false\n"
       "<functions> configuration file P: not valid JSON (syntax error)\n"},
      {"not an object", "", "[1, 2]",
       "<functions> JSON value is an array, not an object\n<functions> false\n"
       "<functions> configuration file P: JSON value is an array, not an object\n"},
      {"missing key", "", "{" + apps + R"("websocket": "h", "ws_port": 1})",
       "<functions> configuration file P: key \"client\" is missing\n"},
      {"wrong-typed text", "", "{" + apps + kKeys + R"(, "logLevel": 5})",
       "<functions> configuration file P: key \"logLevel\" is a number, not a string\n"},
      {"port as text", "", "{" + apps + kKeys + R"(, "ws_port": "8080"})",
       "<functions> configuration file P: key \"ws_port\" is a string, not a number\n"},
      {"app not an object", "", R"({"apps": {"a": ["/x"]},)" + kKeys + "}",
       "<functions> configuration file P: app \"a\" is an array, not an object\n"},
      {"list not an array", "", R"({"apps": {"a": {"files": "/x"}},)" + kKeys + "}",
       "<functions> configuration file P: list \"files\" of app \"a\" is a string, "
       "not an array\n"},
      {"element not a string", "", R"({"apps": {"a": {"files": ["/x", 3]}},)" + kKeys + "}",
       "<functions> configuration file P: element 1 of list \"files\" of app \"a\" is "
       "a number, not a string\n"},
      {"command limit as text", "", "{" + apps + kKeys + R"(, "commandTimeoutSeconds": "60"})",
       "<functions> configuration file P: key \"commandTimeoutSeconds\" is a string, not a "
       "number\n"},
      {"command limit of 0", "", "{" + apps + kKeys + R"(, "commandTimeoutSeconds": 0.5})",
       "<functions> configuration file P: key \"commandTimeoutSeconds\" is 0.5, not a number "
       "of seconds from 1 to 86400\n"},
      {"command limit too long", "", "{" + apps + kKeys + R"(, "commandTimeoutSeconds": 86401})",
       "<functions> configuration file P: key \"commandTimeoutSeconds\" is 86401, not a number "
       "of seconds from 1 to 86400\n"},
      {"key file not a string", "", "{" + apps + kKeys + R"(, "encryptionKeyFile": true})",
       "<functions> configuration file P: key \"encryptionKeyFile\" is a boolean, "
       "not a string\n"},
      {"key file relative", "", "{" + apps + kKeys + R"(, "encryptionKeyFile": "archive.key"})",
       "<functions> configuration file P: key \"encryptionKeyFile\" is not an absolute path\n"},
      {"key file empty", "", "{" + apps + kKeys + R"(, "encryptionKeyFile": ""})",
       "<functions> configuration file P: key \"encryptionKeyFile\" is not an absolute path\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path.empty() ? dir.Write("config.json", c.content) : c.path;
    std::string want = c.want_out;
    // " P: " marks where the path of the file just written belongs; its four characters are
    // replaced by the path between the same space and colon. The missing-file and folder rows
    // already carry their paths and have no mark.
    if (size_t at = want.find(" P: "); at != std::string::npos) {
      want.replace(at, 4, " " + path + ": ");
    }
    Settings s;
    std::ostringstream out;
    base::Error err = ReadConfigFile(s, path, out);
    EXPECT_EQ(out.str(), want);
    // Ends the test if no error came back, as the next check needs the error's message.
    ASSERT_FALSE(err.ok());
    // The returned error is the closing line's text.
    EXPECT_THAT(out.str(), ::testing::EndsWith("<functions> " + err.message() + "\n"));
  }
}

// No key gives 300, 20 stays 20, and 7.9 loses its fraction and gives 7.
TEST(ReadConfigFile, CommandTimeoutIsOptional) {
  struct Case {
    std::string key;
    double want;
  } cases[] = {{"", 300}, {R"(, "commandTimeoutSeconds": 20)", 20},
               {R"(, "commandTimeoutSeconds": 7.9)", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ScratchDir dir;
    std::string path = dir.Write("config.json", "{" + kKeys + c.key + "}");
    Settings s;
    // Differs from every wanted value, so the first row passes only if the reader itself writes
    // the default.
    s.CommandTimeoutSeconds = 1;
    std::ostringstream out;
    ASSERT_TRUE(ReadConfigFile(s, path, out).ok()) << out.str();
    EXPECT_EQ(s.CommandTimeoutSeconds, c.want);
  }
}

// One record is read into twice: first without the key, which must clear "/stale", then with an
// absolute path, which must be stored.
TEST(ReadConfigFile, KeyFileIsOptional) {
  ScratchDir dir;
  Settings s;
  s.EncryptionKeyFile = "/stale";
  std::ostringstream out;
  ASSERT_TRUE(ReadConfigFile(s, dir.Write("a.json", "{" + kKeys + "}"), out).ok());
  EXPECT_EQ(s.EncryptionKeyFile, "") << "absent: archives are not encrypted";
  ASSERT_TRUE(ReadConfigFile(s, dir.Write("b.json", "{" + kKeys +
                                                        R"(, "encryptionKeyFile": "/k/a.key"})"),
                             out)
                  .ok());
  EXPECT_EQ(s.EncryptionKeyFile, "/k/a.key");
}

// An empty jwtTokenFile is accepted as none, whereas an empty encryptionKeyFile is an error. -1
// and 1e12 lie outside 0 to 1000000, 1.5 lies inside but is not whole, and 2.0 counts as whole.
TEST(ReadConfigFile, ScheduleKeysAreOptionalAndChecked) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string keys;  // added after the required ones
    int want_keep;
    std::string want_token_file;
    std::string want_problem;  // empty: accepted
  } cases[] = {
      {"both absent", "", 0, "", ""},
      {"both given", R"(, "keepLocalBackups": 3, "jwtTokenFile": "/etc/t")", 3, "/etc/t", ""},
      {"whole float", R"(, "keepLocalBackups": 2.0)", 2, "", ""},
      {"empty token file is none", R"(, "jwtTokenFile": "")", 0, "", ""},
      {"negative", R"(, "keepLocalBackups": -1)", 0, "",
       "key \"keepLocalBackups\" is not a whole number from 0 to 1000000"},
      {"fraction", R"(, "keepLocalBackups": 1.5)", 0, "",
       "key \"keepLocalBackups\" is not a whole number from 0 to 1000000"},
      {"too large", R"(, "keepLocalBackups": 1e12)", 0, "",
       "key \"keepLocalBackups\" is not a whole number from 0 to 1000000"},
      {"text", R"(, "keepLocalBackups": "2")", 0, "",
       "key \"keepLocalBackups\" is a string, not a number"},
      {"relative token file", R"(, "jwtTokenFile": "token")", 0, "",
       "key \"jwtTokenFile\" is not an absolute path"},
      {"token file not text", R"(, "jwtTokenFile": 1)", 0, "",
       "key \"jwtTokenFile\" is a number, not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("config.json", "{" + kKeys + c.keys + "}");
    Settings s;
    // Neither value is wanted by a row, so an absent key must reset its field to 0 or to empty.
    s.KeepLocalBackups = 9;
    s.JwtTokenFile = "/stale";
    std::ostringstream out;
    base::Error err = ReadConfigFile(s, path, out);
    if (c.want_problem.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(s.KeepLocalBackups, c.want_keep);
      EXPECT_EQ(s.JwtTokenFile, c.want_token_file);
    } else {
      // The wanted field values are not compared for a refused row. The output is not compared
      // either: these files have no apps and so print "false" as well.
      EXPECT_EQ(err.message(), "configuration file " + path + ": " + c.want_problem);
    }
  }
}

TEST(StoragePathConfigFile, TakesTheHubsRootUrlOrTheDefault) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no hub file
    std::string want_root;
  } cases[] = {
      {"root url given", R"({"serial": 1, "cloud_api_root_url": "https://r.example/api"})",
       "https://r.example/api"},
      {"no hub file", nullptr, base::kDefaultCloudRootURL},
      {"not JSON", "{cloud", base::kDefaultCloudRootURL},
      {"not an object", R"(["https://x"])", base::kDefaultCloudRootURL},
      {"no key", R"({"other": "x"})", base::kDefaultCloudRootURL},
      {"number", R"({"cloud_api_root_url": 5})", base::kDefaultCloudRootURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One file name per row, because the folder is shared: under a common name the "no hub file"
    // row would find what the row before it wrote.
    std::string path = dir.File("hub-" + std::string(c.name) + ".json");
    if (c.content != nullptr) dir.Write("hub-" + std::string(c.name) + ".json", c.content);
    Settings s;
    s.UploadPath = "stale";
    ::testing::internal::CaptureStdout();
    StoragePathConfigFile(s, path);
    // The reader takes no stream, so its silence is checked on captured standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.CloudRootURL, c.want_root);
    EXPECT_EQ(s.UploadPath, c.want_root + "/hub/backups/");
  }
}

TEST(CheckCloudRootURL, TakesHttpsOnlyAndNamesTheUrl) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com/v1", true},
      {"http://127.0.0.1:8099", false},
      {"ftp://files.example.com", false},
      {"dict://127.0.0.1", false},
      {"https:/api.example.com", false},
      {"httpsx://api.example.com", false},
      {"api.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Settings s;
    s.CloudRootURL = c.url;
    base::Error err = CheckCloudRootURL(s, "/etc/hub.json");
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), std::string("hub file /etc/hub.json: \"cloud_api_root_url\" is \"") +
                                 c.url + "\", not an https:// URL; the cloud is reached over TLS only");
  }
}

TEST(DefaultCloudRootURL, IsHttpsWithoutTrailingSlash) {
  // A run without a hub file uses this URL, so it must pass CheckCloudRootURL. Paths are joined to
  // it with a leading "/", so a slash at its end would be doubled.
  std::string url = base::kDefaultCloudRootURL;
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_FALSE(url.ends_with("/"));
}

}  // namespace
}  // namespace config
