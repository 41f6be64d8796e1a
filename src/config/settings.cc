/*
 * Turns the JSON configuration file and the hub file into the fields of one Settings record, and
 * answers questions about that record. ReadConfigFile parses its file into a root object, then
 * hands that object to helpers for the apps, the required keys and the optional keys. A problem in
 * one step does not stop the next, and the earliest one noted becomes the returned error, so the
 * order of the calls decides what is reported. StoragePathConfigFile falls back to a default
 * instead of failing; CheckCloudRootURL judges the URL it stored and so belongs after it.
 */
#include "config/settings.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/file_io.h"

namespace config {
namespace {

namespace json = boost::json;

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
    // Created before the lists are read, so an app written as {} still gets an entry. A problem
    // found later leaves the entries made so far in place.
    AppLists& lists = apps[app];
    for (const auto& [list_name, list_value] : app_value.get_object()) {
      std::string list(list_name);
      if (!list_value.is_array()) {
        return "list \"" + list + "\" of app \"" + app + "\" is " + kindName(list_value) +
               ", not an array";
      }
      std::vector<std::string>& texts = lists[list];
      texts.clear();
      // Counts from 0 for the message: in ["/x", 3] the number is element 1.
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

// The first problem found in a file: the one reported, however many follow.
class FirstProblem {
 public:
  void Note(std::string what) {
    if (!problem_) problem_ = std::move(what);
  }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  std::optional<std::string> problem_;
};

// The file's top-level object; empty (and the reason logged and noted) when
// the file cannot be read or does not hold a JSON object.
json::object readRoot(const std::string& path, std::ostream& out, FirstProblem& problem) {
  std::string content;
  if (base::Result<std::string> read = base::ReadWholeFile(path); read) {
    content = std::move(*read);
  } else {
    out << "<functions> " << read.error().message() << "\n";
    problem.Note("cannot be read (" + read.error().message() + ")");
  }

  // Runs even after a failed read: the content is then empty, the parse adds its own line to
  // `out`, and the read problem noted above stays the one kept. With an error_code, bad syntax
  // comes back in `ec` and not as an exception.
  boost::system::error_code ec;
  json::value parsed = json::parse(content, ec);
  if (ec) {
    out << "<functions> " << ec.message() << "\n";
    problem.Note("not valid JSON (" + ec.message() + ")");
    return {};
  }
  if (!parsed.is_object()) {
    std::string what = std::string("JSON value is ") + kindName(parsed) + ", not an object";
    out << "<functions> " << what << "\n";
    problem.Note(what);
    return {};
  }
  return std::move(parsed.get_object());
}

// On a missing key or a wrong type the field keeps what it held, so the settings are not fit for
// use once a problem is noted.
void readText(const json::object& root, const char* key, std::string& field,
              FirstProblem& problem) {
  const json::value* v = root.if_contains(key);
  if (v == nullptr) return problem.Note(std::string("key \"") + key + "\" is missing");
  if (!v->is_string()) {
    return problem.Note(std::string("key \"") + key + "\" is " + kindName(*v) + ", not a string");
  }
  field = std::string(v->get_string());
}

void readNumber(const json::object& root, const char* key, double& field, FirstProblem& problem) {
  const json::value* v = root.if_contains(key);
  if (v == nullptr) return problem.Note(std::string("key \"") + key + "\" is missing");
  if (!v->is_number()) {
    return problem.Note(std::string("key \"") + key + "\" is " + kindName(*v) + ", not a number");
  }
  field = numberOf(*v);
}

// The keys every configuration holds.
void readRequiredKeys(const json::object& root, Settings& settings, FirstProblem& problem) {
  readText(root, "websocket", settings.Websocket, problem);
  readNumber(root, "ws_port", settings.WsPort, problem);
  readText(root, "client", settings.Client, problem);
  readText(root, "appname", settings.AppName, problem);
  readText(root, "tmpBackupPath", settings.TmpBackupPath, problem);
  readText(root, "snapshotFile", settings.SnapshotFile, problem);
  readText(root, "checksumFile", settings.ChecksumFile, problem);
  readText(root, "archiveURL", settings.ArchiveURL, problem);
  readNumber(root, "archivePort", settings.ArchivePort, problem);
  readText(root, "logFilePath", settings.LogFilePath, problem);
  readText(root, "logLevel", settings.LogLevel, problem);
}

// "commandTimeoutSeconds" is optional: whole seconds within the limits.
void readCommandTimeout(const json::object& root, Settings& settings, FirstProblem& problem) {
  // Set before the lookup so that an absent key also replaces an earlier value; a value of the
  // wrong type leaves this default too.
  settings.CommandTimeoutSeconds = kDefaultCommandTimeout;
  const json::value* v = root.if_contains("commandTimeoutSeconds");
  if (v == nullptr) return;
  readNumber(root, "commandTimeoutSeconds", settings.CommandTimeoutSeconds, problem);
  // A fraction is dropped, as for the port.
  settings.CommandTimeoutSeconds = std::trunc(settings.CommandTimeoutSeconds);
  // The limits apply to the truncated value: 0.5 becomes 0 and is refused, 86400.5 becomes 86400
  // and is accepted. A wrong type, already noted by readNumber, must stay out of this branch
  // because numberOf needs a number.
  if (v->is_number() && !(settings.CommandTimeoutSeconds >= kMinCommandTimeout &&
                          settings.CommandTimeoutSeconds <= kMaxCommandTimeout)) {
    // Room for the shortest form of a double, at most 24 characters. to_chars writes no
    // terminating zero, so its end pointer bounds the string. The message shows the value as
    // given, 0.5 and not 0.
    char shown[32];
    const double given = numberOf(*v);
    problem.Note("key \"commandTimeoutSeconds\" is " +
                 std::string(shown, std::to_chars(shown, shown + sizeof shown, given).ptr) +
                 ", not a number of seconds from 1 to 86400");
  }
}

// "encryptionKeyFile" is optional; when present it must name a file by an
// absolute path, since the run changes its working directory.
void readKeyFile(const json::object& root, std::string& field, FirstProblem& problem) {
  field.clear();
  const json::value* v = root.if_contains("encryptionKeyFile");
  if (v == nullptr) return;
  if (!v->is_string()) {
    return problem.Note(std::string("key \"encryptionKeyFile\" is ") + kindName(*v) +
                        ", not a string");
  }
  std::string path(v->get_string());
  // An empty string fails here too, unlike for jwtTokenFile.
  if (!path.starts_with('/')) {
    return problem.Note("key \"encryptionKeyFile\" is not an absolute path");
  }
  field = std::move(path);
}

// The optional keys of scheduled backups; an absent key means its default.
std::optional<std::string> readScheduleKeys(const json::object& root, Settings& settings) {
  // Both defaults come first, since the function returns at its first problem: a bad
  // keepLocalBackups leaves jwtTokenFile unread.
  settings.KeepLocalBackups = 0;
  settings.JwtTokenFile.clear();
  if (const json::value* v = root.if_contains("keepLocalBackups")) {
    if (!v->is_number()) {
      return std::string("key \"keepLocalBackups\" is ") + kindName(*v) + ", not a number";
    }
    constexpr double kMost = 1000000;
    const double n = numberOf(*v);
    // Checked while still a double, because converting one outside the range of int is undefined:
    // 1e12 stops here. 2.0 equals its truncation and passes; 1.5 is refused, where the command
    // timeout would drop the fraction.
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
    if (!path.empty() && path.front() != '/') {
      return "key \"jwtTokenFile\" is not an absolute path";
    }
    settings.JwtTokenFile = std::move(path);
  }
  return std::nullopt;
}

}  // namespace

base::Error ReadConfigFile(Settings& settings, const std::string& path, std::ostream& out) {
  FirstProblem problem;
  // An unreadable or malformed file yields an empty object, and the steps below still run on it:
  // "false" is printed for the absent apps, and the notes about missing keys come too late to be
  // kept.
  const json::object root = readRoot(path, out, problem);

  settings.Apps.clear();
  const json::value* apps = root.if_contains("apps");
  if (apps == nullptr || !apps->is_object()) {
    out << "<functions> false\n";
  } else if (std::optional<std::string> bad = readApps(apps->get_object(), settings.Apps)) {
    problem.Note(*bad);
  }
  readRequiredKeys(root, settings, problem);
  readCommandTimeout(root, settings, problem);
  readKeyFile(root, settings.EncryptionKeyFile, problem);
  if (std::optional<std::string> bad = readScheduleKeys(root, settings)) problem.Note(*bad);

  if (!problem.problem()) return {};
  std::string message = "configuration file " + path + ": " + *problem.problem();
  // Must come before the return, which moves the text out of `message`.
  out << "<functions> " << message << "\n";
  return base::Error::New(std::move(message));
}

void StoragePathConfigFile(Settings& settings, const std::string& hub_file) {
  // Stands whenever the lookup below fails: no file, bad JSON, no object, no key, or a value that
  // is not a string.
  settings.CloudRootURL = base::kDefaultCloudRootURL;
  if (base::Result<std::string> content = base::ReadWholeFile(hub_file); content) {
    boost::system::error_code ec;
    json::value parsed = json::parse(*content, ec);
    if (!ec && parsed.is_object()) {
      const json::value* url = parsed.get_object().if_contains("cloud_api_root_url");
      if (url != nullptr && url->is_string()) settings.CloudRootURL = url->get_string();
    }
  }
  // Rewritten on each call, so an upload path from the command line has to be set afterwards.
  settings.UploadPath = settings.CloudRootURL + "/hub/backups/";
}

base::Error CheckCloudRootURL(const Settings& settings, const std::string& hub_file) {
  constexpr std::string_view kScheme = "https://";
  const std::string& url = settings.CloudRootURL;
  const bool https = url.size() >= kScheme.size() &&
                     std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
                       return a == std::tolower(static_cast<unsigned char>(b));
                     });
  if (https) return {};
  return base::Error::New("hub file " + hub_file + ": \"cloud_api_root_url\" is \"" + url +
                          "\", not an https:// URL; the cloud is reached over TLS only");
}

// Paths are compared as exact text, so "/a/c" does not match "/a/c/". find is used because
// operator[] would insert and cannot be called on a const map.
bool IsConfiguredFile(const Settings& settings, const std::string& app, const std::string& path) {
  auto entry = settings.Apps.find(app);
  if (entry == settings.Apps.end()) return false;
  auto files = entry->second.find("files");
  return files != entry->second.end() &&
         std::find(files->second.begin(), files->second.end(), path) != files->second.end();
}

}  // namespace config
