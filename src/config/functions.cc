/*
 * Turns the JSON configuration file into Settings, derives the cloud addresses from the hub file
 * and answers whether a path is listed for an app. ReadConfigFile does not stop at a problem: it
 * reads on, keeps the first one found and returns that at the end, so Settings may be partly
 * filled when an error comes back. Its helpers either return their problem or pass it to the
 * shared note function. StoragePathConfigFile instead falls back to a default without a word.
 */
#include "config/functions.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/file_io.h"

namespace config {
namespace {

namespace json = boost::json;

// The article is part of the text, so that it fits messages such as "key ... is a number, not a
// string".
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

// Call it only when v.is_number() holds; get_double does no check. The parser stores 80 as int64,
// a whole number too large for that as uint64, and 80.5 as double.
double numberOf(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Fills `apps` from the "apps" object. Returns the first problem, if any.
std::optional<std::string> readApps(const json::object& apps_json, AppMap& apps) {
  for (const auto& [app_name, app_value] : apps_json) {
    std::string app(app_name);
    if (!app_value.is_object()) {
      return "app \"" + app + "\" is " + kindName(app_value) + ", not an object";
    }
    // Creates the entry even for an empty object, so an app without lists still counts as
    // configured.
    AppLists& lists = apps[app];
    for (const auto& [list_name, list_value] : app_value.get_object()) {
      std::string list(list_name);
      if (!list_value.is_array()) {
        return "list \"" + list + "\" of app \"" + app + "\" is " + kindName(list_value) +
               ", not an array";
      }
      std::vector<std::string>& texts = lists[list];
      texts.clear();
      // Counted from 0: in ["a", 5] the message names element 1.
      size_t index = 0;
      for (const json::value& element : list_value.get_array()) {
        if (!element.is_string()) {
          return "element " + std::to_string(index) + " of list \"" + list + "\" of app \"" +
                 app + "\" is " + kindName(element) + ", not a string";
        }
        texts.emplace_back(element.get_string());
        ++index;
      }
    }
  }
  return std::nullopt;
}

// "encryptionKeyFile" is optional; when present it must name a file by an
// absolute path, since the run changes its working directory.
template <typename Note>
void readKeyFile(const json::object& root, std::string& field, Note& note) {
  // Cleared first, so an absent or refused key leaves the field empty rather than at an earlier
  // value.
  field.clear();
  const json::value* v = root.if_contains("encryptionKeyFile");
  if (v == nullptr) return;
  if (!v->is_string()) {
    return note(std::string("key \"encryptionKeyFile\" is ") + kindName(*v) + ", not a string");
  }
  std::string path(v->get_string());
  // An empty text is refused here as well, unlike for "jwtTokenFile".
  if (!path.starts_with('/')) {
    return note("key \"encryptionKeyFile\" is not an absolute path");
  }
  field = std::move(path);
}

// The optional keys of scheduled backups; an absent key means its default.
std::optional<std::string> readScheduleKeys(const json::object& root, Settings& settings) {
  settings.KeepLocalBackups = 0;
  settings.JwtTokenFile.clear();
  if (const json::value* v = root.if_contains("keepLocalBackups")) {
    if (!v->is_number()) {
      return std::string("key \"keepLocalBackups\" is ") + kindName(*v) + ", not a number";
    }
    constexpr double kMost = 1000000;
    const double n = numberOf(*v);
    // The range is tested before the cast, since converting a double that does not fit into int is
    // undefined. 3.0 passes as 3; 2.5 and -1 are refused.
    if (n < 0 || n > kMost || std::trunc(n) != n) {
      return "key \"keepLocalBackups\" is not a whole number from 0 to 1000000";
    }
    settings.KeepLocalBackups = static_cast<int>(n);
  }
  if (const json::value* v = root.if_contains("jwtTokenFile")) {
    if (!v->is_string()) {
      return std::string("key \"jwtTokenFile\" is ") + kindName(*v) + ", not a string";
    }
    std::string path(v->get_string());
    // An empty path is accepted and means the same as an absent key.
    if (!path.empty() && path.front() != '/') {
      return "key \"jwtTokenFile\" is not an absolute path";
    }
    settings.JwtTokenFile = std::move(path);
  }
  return std::nullopt;
}

}  // namespace

base::Error ReadConfigFile(Settings& settings, const std::string& path, std::ostream& out) {
  std::optional<std::string> problem;
  // Only the first problem is kept. Later ones are often mere results of it: an unreadable file
  // also fails to parse and then lacks every key.
  auto note = [&problem](std::string what) {
    if (!problem) problem = std::move(what);
  };

  std::string content;
  if (base::Result<std::string> read = base::ReadWholeFile(path); read) {
    content = std::move(*read);
  } else {
    out << "<functions> " << read.error().message() << "\n";
    note("cannot be read (" + read.error().message() + ")");
  }

  // Stays empty when reading or parsing fails, so the lookups below still run and simply find
  // nothing.
  json::object root;
  boost::system::error_code ec;
  // This overload reports through ec instead of throwing; the value is looked at only once ec is
  // clear.
  json::value parsed = json::parse(content, ec);
  if (ec) {
    out << "<functions> " << ec.message() << "\n";
    note("not valid JSON (" + ec.message() + ")");
  } else if (!parsed.is_object()) {
    std::string what = std::string("JSON value is ") + kindName(parsed) + ", not an object";
    out << "<functions> " << what << "\n";
    note(what);
  } else {
    root = std::move(parsed.get_object());
  }

  // Emptied so that a second read replaces the apps instead of merging with them.
  settings.Apps.clear();
  const json::value* apps = root.if_contains("apps");
  // Not noted as a problem: the run may go on with no apps. A wrong type inside "apps" does count
  // as one.
  if (apps == nullptr || !apps->is_object()) {
    out << "<functions> false\n";
  } else if (std::optional<std::string> bad = readApps(apps->get_object(), settings.Apps)) {
    note(*bad);
  }

  // On a missing key or wrong type the field keeps its former value. An empty string is accepted.
  auto text = [&](const char* key, std::string& field) {
    const json::value* v = root.if_contains(key);
    if (v == nullptr) return note(std::string("key \"") + key + "\" is missing");
    if (!v->is_string()) {
      return note(std::string("key \"") + key + "\" is " + kindName(*v) + ", not a string");
    }
    field = std::string(v->get_string());
  };
  auto number = [&](const char* key, double& field) {
    const json::value* v = root.if_contains(key);
    if (v == nullptr) return note(std::string("key \"") + key + "\" is missing");
    if (!v->is_number()) {
      return note(std::string("key \"") + key + "\" is " + kindName(*v) + ", not a number");
    }
    field = numberOf(*v);
  };
  // With several bad keys, this order decides which one is named in the error; a problem in "apps"
  // comes before them all.
  text("websocket", settings.Websocket);
  number("ws_port", settings.WsPort);
  text("client", settings.Client);
  text("appname", settings.AppName);
  text("tmpBackupPath", settings.TmpBackupPath);
  text("snapshotFile", settings.SnapshotFile);
  text("checksumFile", settings.ChecksumFile);
  text("archiveURL", settings.ArchiveURL);
  number("archivePort", settings.ArchivePort);
  text("logFilePath", settings.LogFilePath);
  text("logLevel", settings.LogLevel);
  settings.CommandTimeoutSeconds = kDefaultCommandTimeout;
  // The key is looked up first because number() would note an absent one as missing.
  if (const json::value* v = root.if_contains("commandTimeoutSeconds"); v != nullptr) {
    number("commandTimeoutSeconds", settings.CommandTimeoutSeconds);
    // A fraction is dropped, as for the port.
    settings.CommandTimeoutSeconds = std::trunc(settings.CommandTimeoutSeconds);
    // The range is tested on the truncated value: 0.5 becomes 0 and is refused, while 1.9 passes
    // as 1. A value of the wrong type was noted by number() already and must not reach numberOf.
    if (v->is_number() && !(settings.CommandTimeoutSeconds >= kMinCommandTimeout &&
                            settings.CommandTimeoutSeconds <= kMaxCommandTimeout)) {
      // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars
      // writes no NUL, hence the string is built from the end pointer. The value is shown as
      // given, before truncation.
      char shown[32];
      const double given = numberOf(*v);
      note("key \"commandTimeoutSeconds\" is " +
           std::string(shown, std::to_chars(shown, shown + sizeof shown, given).ptr) +
           ", not a number of seconds from 1 to 86400");
    }
  }
  readKeyFile(root, settings.EncryptionKeyFile, note);
  if (std::optional<std::string> bad = readScheduleKeys(root, settings)) note(*bad);

  if (!problem) return {};
  std::string message = "configuration file " + path + ": " + *problem;
  out << "<functions> " << message << "\n";
  return base::Error::New(std::move(message));
}

// Run it before ParseArgs, which joins "--upload-path" to CloudRootURL and whose UploadPath would
// be overwritten here.
void StoragePathConfigFile(Settings& settings, const std::string& hub_file) {
  // Set first, so that a missing file, bad JSON or a value that is not a string leaves the default
  // standing.
  settings.CloudRootURL = base::kDefaultCloudRootURL;
  if (base::Result<std::string> content = base::ReadWholeFile(hub_file); content) {
    boost::system::error_code ec;
    json::value parsed = json::parse(*content, ec);
    if (!ec && parsed.is_object()) {
      const json::value* url = parsed.get_object().if_contains("cloud_api_root_url");
      if (url != nullptr && url->is_string()) settings.CloudRootURL = url->get_string();
    }
  }
  settings.UploadPath = settings.CloudRootURL + "/hub/backups/";
}

// Paths are compared as plain text: "/a//b" does not match a listed "/a/b". An unknown app or one
// without a "files" list gives false.
bool IsConfiguredFile(const Settings& settings, const std::string& app, const std::string& path) {
  auto entry = settings.Apps.find(app);
  if (entry == settings.Apps.end()) return false;
  auto files = entry->second.find("files");
  return files != entry->second.end() &&
         std::find(files->second.begin(), files->second.end(), path) != files->second.end();
}

}  // namespace config
