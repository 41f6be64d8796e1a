/*
 * Collects mode, owner and group of the configured app files and turns them into JSON and back.
 * GetFileInfo opens the output first, then looks up each listed file, and writes the encoded
 * record in one piece at the end. DecodeFileInfo undoes EncodeFileInfo and checks the shape at
 * each level, so a caller gets either a whole record or an error.
 */
#include "stage/ownership_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json_writer.h"
#include "base/users.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "stage/private_mode.h"

namespace stage {
namespace {

constexpr char kTag[] = "util";
constexpr mode_t kRecordMode = kPrivateFileMode;

// The user's name, or its number when the database has none (or cannot tell),
// as `ls -l` shows it.
std::string userName(uid_t uid) {
  base::Result<std::string> name = base::UserName(uid);
  return name ? *name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  base::Result<std::string> name = base::GroupName(gid);
  return name ? *name : std::to_string(gid);
}

}  // namespace

FileOwnership OwnershipOf(const struct stat& st) {
  return FileOwnership{ModeText(st.st_mode), userName(st.st_uid), groupName(st.st_gid)};
}

std::string ModeText(mode_t mode) {
  // Drops the file type and the set-id and sticky bits: 0100644 becomes 0644 and 04755 becomes
  // 0755.
  mode &= 0777;
  // Without this case the format below would give "00".
  if (mode == 0) return "0";
  // The longest text is "0777", four characters and the closing null, so nothing is cut off and n
  // is the true length.
  char buf[8];
  int n = std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode));
  return std::string(buf, static_cast<size_t>(n));
}

std::string EncodeFileInfo(const FileInfoRecord& record) {
  // std::map iterates in ascending key order and boost::json::object keeps
  // insertion order, so the keys come out sorted at every level.
  boost::json::value doc(boost::json::object_kind);
  boost::json::object& top = doc.get_object();
  for (const auto& [app, files] : record) {
    boost::json::object members;
    for (const auto& [path, values] : files) {
      boost::json::array list;
      for (const std::string& v : values) list.emplace_back(v);
      // The map's keys are unique, so emplace never meets a key that is already there.
      members.emplace(path, std::move(list));
    }
    top.emplace(app, std::move(members));
  }
  return base::SerializeJson(doc, base::JsonEscape::kMinimal);
}

base::Result<FileInfoRecord> DecodeFileInfo(std::string_view text) {
  // With an error code passed in, malformed text is reported through it and does not throw.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return base::Fail("app_file.info: " + ec.message());
  if (!doc.is_object()) return base::Fail("app_file.info: the top level is not an object");
  FileInfoRecord record;
  for (const auto& app : doc.get_object()) {
    // Creates the entry before the null test, so an app whose value is null stays in the record
    // with no files. The paths below are handled in the same way.
    auto& files = record[std::string(app.key())];
    if (app.value().is_null()) continue;
    if (!app.value().is_object()) {
      return base::Fail("app_file.info: the member of " + std::string(app.key()) + " is not an object");
    }
    for (const auto& file : app.value().get_object()) {
      auto& values = files[std::string(file.key())];
      if (file.value().is_null()) continue;
      if (!file.value().is_array()) {
        return base::Fail("app_file.info: the entry of " + std::string(file.key()) + " is not an array");
      }
      for (const auto& v : file.value().get_array()) {
        if (!v.is_string()) {
          return base::Fail("app_file.info: the entry of " + std::string(file.key()) +
                      " holds a value that is not a string");
        }
        values.emplace_back(v.get_string());
      }
    }
  }
  return record;
}

base::Error GetFileInfo(const config::Settings& settings, const std::string& path) {
  // Opening comes first, so an unusable path fails before any file is looked up. O_TRUNC empties
  // an earlier record at once, and a shorter new one leaves no old bytes behind.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kRecordMode));
  if (!fd.valid()) {
    base::Error err = base::PosixError("open " + path, errno);
    logger::Error(kTag, err);
    return err;
  }

  FileInfoRecord record;
  for (const auto& [app, lists] : settings.Apps) {
    auto files = lists.find("files");
    if (files == lists.end()) continue;
    // Made before the files are looked up, so an app whose files are all missing still appears, as
    // an empty object.
    auto& member = record[app];
    for (const std::string& file : files->second) {
      struct stat st {};
      // stat follows symbolic links, so a link is recorded with its target's mode and owners.
      if (::stat(file.c_str(), &st) != 0) {
        // Kept at once, because later calls may change errno.
        int e = errno;
        // A listed file that is not there is an expected case on a hub (the
        // app may not have written it yet); its copy failure is logged later.
        if (e == ENOENT || e == ENOTDIR) {
          logger::Debug(kTag, base::PosixError("stat " + file, e));
        } else {
          logger::Error(kTag, base::PosixError("stat " + file, e));
        }
        continue;
      }
      FileOwnership listed = OwnershipOf(st);
      member[file] = {listed.mode, listed.owner, listed.group};
    }
  }

  base::Error result = base::WriteAll(fd.get(), EncodeFileInfo(record), "write " + path);
  if (!result.ok()) logger::Error(kTag, "couldn't write file info of apps");
  return result;
}

}  // namespace stage
