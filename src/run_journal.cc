/*
 * Keeps the record of a running backup or restore as one JSON file and reads it back with strict
 * checks. RunJournal holds the record in memory; its calls that change the record edit that copy
 * and then have encode and WriteRunJournal replace the whole file, so disk and memory move
 * together. Calls that announce a change return an error if the write fails, while calls that
 * report a finished one log it. ReadRunJournal goes the other way, through readRecordText and the
 * lenient field readers. Open comes first and Close last, since a recorded change after Close
 * would create the file again.
 */
#include "run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <utility>

#include "base/file_io.h"
#include "base/json_writer.h"
#include "logger/logging.h"
#include "run_state.h"

namespace {

namespace json = boost::json;

constexpr char kTag[] = "journal";


// A missing key and a value of another type both give an empty string, so the caller has to check
// any field it cannot do without.
std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Items that are not strings are dropped and the rest keep their order: ["a", 1, "b"] gives a and
// b.
std::vector<std::string> textsOf(const json::object& o, std::string_view key) {
  std::vector<std::string> texts;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return texts;
  for (const json::value& item : v->get_array()) {
    if (item.is_string()) texts.emplace_back(item.get_string());
  }
  return texts;
}

// The keys here must match those ReadRunJournal looks up: a key renamed on one side only would
// read back as its default, without an error.
std::string encode(const JournalRecord& record) {
  json::array stopped;
  for (const JournalService& s : record.stopped) {
    stopped.push_back(json::object{{"name", s.name}, {"init", s.init}});
  }
  json::array components;
  for (const JournalComponent& c : record.components) {
    json::array paths;
    for (const std::string& p : c.paths) paths.push_back(json::string(p));
    json::object component{{"label", c.label}, {"paths", std::move(paths)}, {"state", c.state}};
    // Written only when set, so that every other record reads as before.
    if (!c.unsaved.empty()) {
      json::array unsaved;
      for (const std::string& p : c.unsaved) unsaved.push_back(json::string(p));
      component.emplace("unsaved", std::move(unsaved));
    }
    components.push_back(std::move(component));
  }
  json::object doc{{"kind", record.kind},
                   {"started", record.started},
                   {"pid", record.pid},
                   {"stopped", std::move(stopped)},
                   {"components", std::move(components)},
                   {"packing", record.packing}};
  // Written only when set, so that every other record reads as before.
  if (record.narrowed) doc.emplace("narrowed", true);
  // The closing newline is harmless to the reader, as the JSON parser accepts white space after
  // the value.
  return base::SerializeJson(json::value(std::move(doc)), base::JsonEscape::kWebSafe) + "\n";
}

// The record's text, read as untrusted input: no link is followed, a pipe
// does not block the open, and only a small regular file of this user with
// one link is read. Empty when there is none.
base::Result<std::optional<std::string>> readRecordText(const std::string& path) {
  // All later checks use this descriptor, not the path, so the file that is checked is the file
  // that is read, even if the name is given to another file meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // No file is a normal answer, not a failure: it means no run is open.
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) return base::Fail("run journal " + path + " is a symbolic link: not read");
    return std::unexpected(base::PosixError("open " + path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PosixError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("run journal " + path + " is not a regular file: not read");
  if (st.st_uid != ::geteuid()) {
    return base::Fail("run journal " + path + " belongs to user id " + std::to_string(st.st_uid) +
                      ", not to this user: not read");
  }
  // A file with a second name could be changed through that name. A count of 0, for a file removed
  // since the open, is refused too.
  if (st.st_nlink != 1) {
    return base::Fail("run journal " + path + " has " + std::to_string(st.st_nlink) +
                      " links: not read");
  }
  // The limit itself is allowed: 1048576 bytes pass, 1048577 do not.
  if (static_cast<uint64_t>(st.st_size) > kRunJournalLimit) {
    return base::Fail("run journal " + path + " holds " + std::to_string(st.st_size) +
                      " bytes, more than the " + std::to_string(kRunJournalLimit) +
                      " a record may: not read");
  }
  base::Result<std::string> text = base::ReadAll(fd.get(), path, kRunJournalLimit);
  if (!text) return std::unexpected(text.error());
  // The size may have grown since the check.
  if (text->size() > kRunJournalLimit) {
    return base::Fail("run journal " + path + " holds more than the " +
                      std::to_string(kRunJournalLimit) + " bytes a record may: not read");
  }
  return *text;
}

}  // namespace

std::string RunJournalPath(const std::string& root) { return root + "/" + kRunJournalFile; }

base::Result<std::optional<JournalRecord>> ReadRunJournal(const std::string& root) {
  const std::string path = RunJournalPath(root);
  base::Result<std::optional<std::string>> content = readRecordText(path);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::nullopt;
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec instead of a syntax
  // exception. An empty file counts as malformed, so it is an error and not "no record".
  json::value parsed = json::parse(**content, ec);
  if (ec || !parsed.is_object()) return base::Fail("run journal " + path + " is not a run record");
  const json::object& o = parsed.get_object();
  JournalRecord record;
  record.kind = textOf(o, "kind");
  // The kind is the one field a record must have. A missing one reads as empty and fails here; the
  // fields below fall back to their defaults.
  if (record.kind != "backup" && record.kind != "restore") {
    return base::Fail("run journal " + path + " is not a run record");
  }
  record.started = textOf(o, "started");
  // A number that is fractional or too large for a signed 64-bit integer is not held as int64, so
  // pid then stays 0.
  if (const json::value* pid = o.if_contains("pid"); pid != nullptr && pid->is_int64()) {
    record.pid = static_cast<long>(pid->get_int64());
  }
  if (const json::value* v = o.if_contains("stopped"); v != nullptr && v->is_array()) {
    for (const json::value& item : v->get_array()) {
      if (!item.is_object()) continue;
      record.stopped.push_back(
          {textOf(item.get_object(), "name"), textOf(item.get_object(), "init")});
    }
  }
  if (const json::value* v = o.if_contains("components"); v != nullptr && v->is_array()) {
    for (const json::value& item : v->get_array()) {
      if (!item.is_object()) continue;
      const json::object& c = item.get_object();
      // An absent "unsaved" gives an empty list, which matches encode leaving the key out for an
      // empty one.
      record.components.push_back(
          {textOf(c, "label"), textsOf(c, "paths"), textOf(c, "state"), textsOf(c, "unsaved")});
    }
  }
  if (const json::value* v = o.if_contains("packing"); v != nullptr && v->is_bool()) {
    record.packing = v->get_bool();
  }
  if (const json::value* v = o.if_contains("narrowed"); v != nullptr && v->is_bool()) {
    record.narrowed = v->get_bool();
  }
  return record;
}

base::Error WriteRunJournal(const std::string& root, const JournalRecord& record) {
  return ReplaceFileSynced(RunJournalPath(root), encode(record));
}

// Can be repeated: a file already gone counts as closed, and the folder is then not synced again.
base::Error CloseRunJournal(const std::string& root) {
  const std::string path = RunJournalPath(root);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::PosixError("remove " + path, errno);
  }
  return SyncFolderOf(path);
}

// Touches no disk; the file first appears with Open or the first recorded change.
RunJournal::RunJournal(std::string root, JournalRecord record)
    : root_(std::move(root)), record_(std::move(record)) {}

base::Error RunJournal::Open() { return WriteRunJournal(root_, record_); }

base::Error RunJournal::ArchivePacking(bool packing) {
  record_.packing = packing;
  return WriteRunJournal(root_, record_);
}

// True means no component is left to undo. One component still changing gives false and leaves the
// whole list as it was, including those already settled; "archive" and "own" both count as
// settled.
bool RunJournal::SettleComponents() {
  for (const JournalComponent& c : record_.components) {
    if (c.state == kComponentChanging) return false;
  }
  if (record_.components.empty()) return true;
  record_.components.clear();
  // Not on the disk: the record still asks for the snapshot, which then stays.
  if (base::Error e = WriteRunJournal(root_, record_); !e.ok()) {
    logger::Error(kTag, e);
    return false;
  }
  return true;
}

base::Error RunJournal::Close() { return CloseRunJournal(root_); }

// To be called before the service is stopped, so that a kill in between leaves it listed. A name
// already listed succeeds without a write: dunmire, zipgateway, dunmire gives two entries, with
// the first init kept.
base::Error RunJournal::ServiceStopping(const std::string& name, const std::string& init) {
  auto known = std::find_if(record_.stopped.begin(), record_.stopped.end(),
                            [&](const JournalService& s) { return s.name == name; });
  if (known != record_.stopped.end()) return {};
  record_.stopped.push_back({name, init});
  if (base::Error e = WriteRunJournal(root_, record_); !e.ok()) {
    // The new entry is the last one, so removing it brings memory back to what it was before the
    // call.
    record_.stopped.pop_back();
    return e;
  }
  return {};
}

// To be called once the service runs again. A name that is not listed causes no write.
void RunJournal::ServiceStarted(const std::string& name) {
  auto known = std::find_if(record_.stopped.begin(), record_.stopped.end(),
                            [&](const JournalService& s) { return s.name == name; });
  if (known == record_.stopped.end()) return;
  record_.stopped.erase(known);
  writeAfterChange();
}

base::Error RunJournal::ComponentChanging(const std::string& label,
                                          const std::vector<std::string>& paths) {
  auto known = std::find_if(record_.components.begin(), record_.components.end(),
                            [&](const JournalComponent& c) { return c.label == label; });
  // The change below is either a new entry or a new state on an old one; a full copy undoes both
  // the same way if the write fails.
  const JournalRecord before = record_;
  if (known == record_.components.end()) {
    record_.components.push_back({label, paths, kComponentChanging, {}});
  } else {
    // A component entered before keeps its first paths and its unsaved list; the paths passed now
    // are not used.
    known->state = kComponentChanging;
  }
  if (base::Error e = WriteRunJournal(root_, record_); !e.ok()) {
    record_ = before;
    return e;
  }
  return {};
}

void RunJournal::ComponentPutBack(const std::string& label, bool from_archive) {
  auto known = std::find_if(record_.components.begin(), record_.components.end(),
                            [&](const JournalComponent& c) { return c.label == label; });
  // A rollback of a component the run never touched changes nothing to undo.
  if (known == record_.components.end()) return;
  // Only the state changes. The entry stays, so MayHaveChanged still answers true for this label
  // until SettleComponents clears the list.
  known->state = from_archive ? kComponentArchive : kComponentOwn;
  writeAfterChange();
}

// Needs an earlier ComponentChanging for the label, since the path is stored inside that
// component's entry. A path already entered succeeds without a write.
base::Error RunJournal::UnsavedFileWriting(const std::string& label, const std::string& path) {
  auto known = std::find_if(record_.components.begin(), record_.components.end(),
                            [&](const JournalComponent& c) { return c.label == label; });
  if (known == record_.components.end()) {
    return base::Error::New("run journal: " + path + " of " + label +
                            " is written before its component was entered");
  }
  if (std::find(known->unsaved.begin(), known->unsaved.end(), path) != known->unsaved.end()) {
    return {};
  }
  known->unsaved.push_back(path);
  if (base::Error e = WriteRunJournal(root_, record_); !e.ok()) {
    known->unsaved.pop_back();
    return e;
  }
  return {};
}

bool RunJournal::MayHaveChanged(const std::string& label) const {
  return std::any_of(record_.components.begin(), record_.components.end(),
                     [&](const JournalComponent& c) { return c.label == label; });
}

// ComponentChanging adds a label only when it is absent, so the first match decides. An unknown
// label gives false.
bool RunJournal::MayHaveWrittenUnsaved(const std::string& label, const std::string& path) const {
  for (const JournalComponent& c : record_.components) {
    if (c.label != label) continue;
    return std::find(c.unsaved.begin(), c.unsaved.end(), path) != c.unsaved.end();
  }
  return false;
}

// Kept in memory only: encode does not write this list, so a later run cannot read it from the
// record.
void RunJournal::FilePutBack(const std::string& label, const std::string& path) {
  put_back_.emplace_back(label, path);
}

// Paths come in the order they were confirmed, and one confirmed twice is listed twice.
std::vector<std::string> RunJournal::PutBackFiles(const std::string& label) const {
  std::vector<std::string> files;
  for (const auto& [l, path] : put_back_) {
    if (l == label) files.push_back(path);
  }
  return files;
}

void RunJournal::writeAfterChange() {
  // The record then still names the change as to be mended: a mend repeats
  // what was done, which is harmless, where the reverse would lose it.
  if (base::Error e = WriteRunJournal(root_, record_); !e.ok()) logger::Error(kTag, e);
}
