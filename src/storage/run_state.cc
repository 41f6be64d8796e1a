/*
 * Keeps the last backup and the last restore as one small JSON file under the storage root.
 * RecordRun reads the old state, replaces the record of the run's kind and writes the whole file
 * again; ReadRunState is the way back and is strict about damage. The encoders build the text by
 * hand, while reading goes through Boost.JSON, so a key name must match on both sides.
 */
#include "storage/run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "base/cleanup.h"
#include "base/file_io.h"
#include "base/json_writer.h"
#include "storage/private_mode.h"

namespace storage {
namespace {

namespace json = boost::json;

// `out` must already hold the opening brace: a length of 1 means no field yet, so the first one
// gets no comma.
void appendField(std::string& out, std::string_view key, std::string_view text) {
  if (out.size() > 1) out += ',';
  base::AppendJsonString(out, key, base::JsonEscape::kMinimal);
  out += ':';
  // Error lines may carry any bytes from paths; the web-safe form keeps the
  // file valid UTF-8 so that it always parses back.
  base::AppendJsonString(out, text, base::JsonEscape::kWebSafe);
}

// The sign comes separately so that `n` can use the full unsigned range, which archive sizes may
// need.
void appendNumber(std::string& out, std::string_view key, uint64_t n, bool negative = false) {
  if (out.size() > 1) out += ',';
  base::AppendJsonString(out, key, base::JsonEscape::kMinimal);
  out += ':';
  if (negative) out += '-';
  out += std::to_string(n);
}

// A missing key or a value that is not a string reads as "", so such a field does not cost the
// whole record.
std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A record read back; empty when `v` is not an object with a known kind.
std::optional<RunRecord> decodeRecord(const json::value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const json::object& o = v->get_object();
  RunRecord r;
  r.kind = textOf(o, "kind");
  if (r.kind != "backup" && r.kind != "restore") return std::nullopt;
  r.started = textOf(o, "started");
  r.ended = textOf(o, "ended");
  r.last_error = textOf(o, "lastError");
  r.archive = textOf(o, "archive");
  r.archive_stored = textOf(o, "archiveStored");
  // The one field besides the kind that a record cannot do without: with no whole-number status,
  // success and failure could not be told apart.
  if (const json::value* s = o.if_contains("exitStatus"); s != nullptr && s->is_int64()) {
    r.exit_status = static_cast<int>(s->get_int64());
  } else {
    return std::nullopt;
  }
  if (const json::value* s = o.if_contains("archiveSize"); s != nullptr) {
    // Boost.JSON parses a number as int64 when it fits and as uint64 above that, so both are
    // accepted. A negative size is ignored.
    if (s->is_int64() && s->get_int64() >= 0) r.archive_size = static_cast<uint64_t>(s->get_int64());
    if (s->is_uint64()) r.archive_size = s->get_uint64();
  }
  return r;
}

std::string encodeState(const RunState& state) {
  std::string out = "{";
  for (const auto& [key, record] :
       {std::pair{"backup", &state.backup}, std::pair{"restore", &state.restore}}) {
    // A missing record is left out, not written as null: ReadRunState refuses a key whose value
    // does not decode.
    if (!record->has_value()) continue;
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, key, base::JsonEscape::kMinimal);
    out += ':';
    out += EncodeRunRecord(**record);
  }
  out += "}\n";
  return out;
}

// Writes a temporary file beside `path` and renames it over, so a reader finds the old content or
// the new, never half of it. On failure `path` keeps what it had.
base::Error writeReplacing(const std::string& path, const std::string& content) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp() fills in the X's in place, so `temporary` then holds the real name for the messages
  // and the unlink.
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return base::PosixError("create " + temporary, errno);
  base::Cleanup remove_temporary([&temporary] { ::unlink(temporary.c_str()); });
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return base::PosixError("chmod " + temporary, errno);
  if (base::Error e = base::WriteAll(fd.get(), content, "write " + temporary); !e.ok()) return e;
  // Before the rename, so that the name does not come to point at content that has not reached the
  // disk.
  if (::fsync(fd.get()) != 0) return base::PosixError("fsync " + temporary, errno);
  if (base::Error e = fd.Close("close " + temporary); !e.ok()) return e;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return base::PosixError("rename " + temporary + " to " + path, errno);
  }
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  remove_temporary.Cancel();
  return {};
}

}  // namespace

std::string UtcText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string EncodeRunRecord(const RunRecord& record) {
  std::string out = "{";
  appendField(out, "kind", record.kind);
  appendField(out, "started", record.started);
  appendField(out, "ended", record.ended);
  const bool negative = record.exit_status < 0;
  // Widened before negating, since the smallest int has no positive counterpart. For -1 this
  // passes 1 and the sign, written as -1.
  appendNumber(out, "exitStatus",
               static_cast<uint64_t>(negative ? -static_cast<int64_t>(record.exit_status)
                                              : record.exit_status),
               negative);
  appendField(out, "lastError", record.last_error);
  appendField(out, "archive", record.archive);
  appendNumber(out, "archiveSize", record.archive_size);
  appendField(out, "archiveStored", record.archive_stored);
  out += '}';
  return out;
}

base::Result<RunState> ReadRunState(const std::string& root) {
  const std::string path = root + "/" + kRunStateFile;
  base::Result<std::string> content = base::ReadWholeFile(path);
  if (!content) {
    // errno means something only after access() has failed, hence the order. A file that exists
    // but cannot be read returns the read error instead of an empty state.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return RunState{};
    return std::unexpected(content.error());
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(*content, ec);
  if (ec || !parsed.is_object()) return base::Fail("state file " + path + " is not a run state");
  const json::object& o = parsed.get_object();
  RunState state;
  state.backup = decodeRecord(o.if_contains("backup"));
  state.restore = decodeRecord(o.if_contains("restore"));
  // One bad record refuses the whole file: {"backup": 3} has the key but decodes to nothing.
  if ((o.contains("backup") && !state.backup) || (o.contains("restore") && !state.restore)) {
    return base::Fail("state file " + path + " is not a run state");
  }
  return state;
}

base::Error RecordRun(const std::string& root, const RunRecord& record) {
  RunState state;
  // An unreadable old state does not stop the recording; the new file then holds this record
  // alone.
  if (base::Result<RunState> old = ReadRunState(root); old) state = std::move(*old);
  if (record.kind == "backup") {
    state.backup = record;
  } else {
    // Takes every kind but "backup", so callers must pass "restore" exactly: with another kind the
    // file would be refused when read back.
    state.restore = record;
  }
  return writeReplacing(root + "/" + kRunStateFile, encodeState(state));
}

}  // namespace storage
