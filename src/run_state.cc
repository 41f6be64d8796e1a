/*
 * Turns the two last-run records into JSON text and back, and replaces files by way of a temporary
 * and a rename. RecordRun is a read, change and write: ReadRunState fetches the old pair through
 * decodeRecord, one entry is overwritten, and encodeState's text goes to writeReplacing. Nothing
 * is held in memory between calls and no lock is taken here, so writers rely on the run lock to
 * keep one from dropping the other's entry. ReplaceFileSynced shares writeReplacing and adds the
 * folder sync.
 */
#include "run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "base/cleanup.h"
#include "base/file_io.h"
#include "base/json_writer.h"
#include "base/rfc3339.h"
#include "stage/private_mode.h"

namespace {

namespace json = boost::json;

// A missing member and one of another type both give "", so a record written before a field
// existed still decodes.
std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A record read back from the member `kind`; empty when `v` is not an object
// of that kind (a record filed under the other kind's member is as damaged as
// one of no known kind: which of the two it speaks for would be a guess).
std::optional<RunRecord> decodeRecord(const json::value* v, std::string_view kind) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const json::object& o = v->get_object();
  RunRecord r;
  r.kind = textOf(o, "kind");
  if (r.kind != kind) return std::nullopt;
  r.started = textOf(o, "started");
  r.ended = textOf(o, "ended");
  r.last_error = textOf(o, "lastError");
  r.archive = textOf(o, "archive");
  r.archive_stored = textOf(o, "archiveStored");
  r.cause = textOf(o, "cause");
  r.interrupted = textOf(o, "interrupted");
  r.mended = textOf(o, "mended");
  r.components = textOf(o, "components");
  // An absent list means nothing was left out. A present one of the wrong shape condemns the
  // record, where a text field of the wrong type merely reads as "".
  if (const json::value* list = o.if_contains("leftOut"); list != nullptr) {
    if (!list->is_array()) return std::nullopt;
    for (const json::value& path : list->get_array()) {
      if (!path.is_string()) return std::nullopt;
      r.left_out.emplace_back(path.get_string());
    }
  }
  // The one number a record must have: without it a damaged entry would pass for exit status 0, a
  // success.
  if (const json::value* s = o.if_contains("exitStatus"); s != nullptr && s->is_int64()) {
    r.exit_status = static_cast<int>(s->get_int64());
  } else {
    return std::nullopt;
  }
  // The parser yields int64 for what fits and uint64 above that: 5000000000 takes the first test,
  // 18446744073709551615 the second. A negative size or another type leaves 0.
  if (const json::value* s = o.if_contains("archiveSize"); s != nullptr) {
    if (s->is_int64() && s->get_int64() >= 0) r.archive_size = static_cast<uint64_t>(s->get_int64());
    if (s->is_uint64()) r.archive_size = s->get_uint64();
  }
  return r;
}

std::string encodeState(const RunState& state) {
  json::value doc(json::object_kind);
  json::object& o = doc.get_object();
  // An absent entry gets no member, not a null: ReadRunState takes a member that does not decode
  // as damage to the whole file.
  if (state.backup) o.emplace("backup", RunRecordJson(*state.backup));
  if (state.restore) o.emplace("restore", RunRecordJson(*state.restore));
  // Error lines may carry any bytes from paths; the web-safe form keeps the
  // file valid UTF-8 so that it always parses back.
  return base::SerializeJson(doc, base::JsonEscape::kWebSafe) + "\n";
}

base::Error writeReplacing(const std::string& path, const std::string& content) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the final name into `temporary`, which the messages, the unlink and the rename
  // then use. It lies in the same folder because a rename cannot cross file systems.
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return base::PosixError("create " + temporary, errno);
  base::Cleanup remove_temporary([&temporary] { ::unlink(temporary.c_str()); });
  if (::fchmod(fd.get(), stage::kPrivateFileMode) != 0) return base::PosixError("chmod " + temporary, errno);
  if (base::Error e = base::WriteAll(fd.get(), content, "write " + temporary); !e.ok()) return e;
  // Flushed before the rename, or a crash could leave the new name on content that never reached
  // the disk.
  if (::fsync(fd.get()) != 0) return base::PosixError("fsync " + temporary, errno);
  if (base::Error e = fd.Close("close " + temporary); !e.ok()) return e;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return base::PosixError("rename " + temporary + " to " + path, errno);
  }
  remove_temporary.Cancel();
  return {};
}

}  // namespace

base::Error ReplaceFileSynced(const std::string& path, const std::string& content) {
  if (base::Error e = writeReplacing(path, content); !e.ok()) return e;
  return SyncFolderOf(path);
}

base::Error SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::PosixError("open " + folder, errno);
  if (::fsync(dir.get()) != 0) return base::PosixError("fsync " + folder, errno);
  return {};
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  return base::Rfc3339(t, std::chrono::seconds(0), base::Rfc3339Fraction::kNone);
}

json::object RunRecordJson(const RunRecord& record) {
  // The object keeps insertion order, so the order of this list is the key order in the file.
  json::object o{
      {"kind", record.kind},
      {"started", record.started},
      {"ended", record.ended},
      {"exitStatus", record.exit_status},
      {"lastError", record.last_error},
      {"archive", record.archive},
      {"archiveSize", record.archive_size},
      {"archiveStored", record.archive_stored},
      {"cause", record.cause},
      {"interrupted", record.interrupted},
      {"mended", record.mended},
  };
  // Only a narrowed restore has it; every older record reads as before.
  if (!record.components.empty()) o.emplace("components", record.components);
  if (!record.left_out.empty()) {
    json::array paths;
    for (const std::string& path : record.left_out) paths.emplace_back(path);
    o.emplace("leftOut", std::move(paths));
  }
  return o;
}

base::Result<RunState> ReadRunState(const std::string& root) {
  const std::string path = root + "/" + kRunStateFile;
  base::Result<std::string> content = base::ReadWholeFile(path);
  if (!content) {
    // Asks afresh whether the file is there, as errno may have changed since the failed read. Just
    // ENOENT counts as "no run yet"; other failures keep the read's own error.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return RunState{};
    return std::unexpected(content.error());
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(*content, ec);
  if (ec || !parsed.is_object()) return base::Fail("state file " + path + " is not a run state");
  const json::object& o = parsed.get_object();
  RunState state;
  state.backup = decodeRecord(o.if_contains("backup"), "backup");
  state.restore = decodeRecord(o.if_contains("restore"), "restore");
  // decodeRecord returns the same empty value for a missing and a damaged member; contains() tells
  // them apart. One damaged entry refuses the file, even if the other is sound.
  if ((o.contains("backup") && !state.backup) || (o.contains("restore") && !state.restore)) {
    return base::Fail("state file " + path + " is not a run state");
  }
  return state;
}

base::Error RecordRun(const std::string& root, const RunRecord& record) {
  RunState state;
  if (base::Result<RunState> old = ReadRunState(root); old) state = std::move(*old);
  // record.kind must be one of the two names: another text would be filed under "restore", and the
  // next ReadRunState would refuse the file.
  if (record.kind == "backup") {
    state.backup = record;
  } else {
    state.restore = record;
  }
  // The folder is not synced, so after a power cut the previous state may still be the one found.
  return writeReplacing(root + "/" + kRunStateFile, encodeState(state));
}
