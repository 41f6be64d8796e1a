#include "archive/zip_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "archive/archive_key.h"
#include "archive/parallel_deflate.h"
#include "archive/winzip_aes.h"
#include "archive/zip_handle.h"
#include "base/env.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "base/stop_signal.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "logger/progress_line.h"
#include "stage/free_space.h"
#include "stage/manifest.h"
#include "stage/private_mode.h"

namespace archive {
namespace {

constexpr char kTag[] = "util";
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;
// libzip writes an entry's local header before its data, with zip64 sizes
// only when the size it is told could deflate past 4 GiB by libzip's own
// estimate (5 bytes per 16 KiB). The pipeline frames data that does not
// compress a little more (5 bytes more per block), so just below libzip's
// limit an entry could outgrow a header without zip64, and the archive would
// fail. Above this size libzip is told no size before the data, and gives the
// header zip64 fields.
constexpr uint64_t kLargestSizeHint = 4'290'000'000;

// The UTC wall-clock time of `t` in the MS-DOS date and time fields (2-second
// resolution; times before 1980 become 1980-01-01 00:00:00).
void DosTimeUtc(std::time_t t, zip_uint16_t* dos_time, zip_uint16_t* dos_date) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    tm = std::tm{};
    tm.tm_mday = 1;
    tm.tm_year = 80;
  }
  *dos_time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *dos_date = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) |
                                        tm.tm_mday);
}

// Sets the header fields that come from the file's status: Unix mode with
// version-made-by Unix, Deflate, and the modification time in UTC in the DOS
// fields and in an extended-timestamp field (local and central forms).
base::Error SetEntryHeader(zip_t* za, zip_uint64_t index, const std::string& name,
                     const struct stat& st) {
  if (zip_set_file_compression(za, index, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode) << 16) != 0) {
    return ZipError("entry " + name, za);
  }
  zip_uint16_t dos_time = 0;
  zip_uint16_t dos_date = 0;
  DosTimeUtc(st.st_mtime, &dos_time, &dos_date);
  if (zip_file_set_dostime(za, index, dos_time, dos_date, 0) != 0) {
    return ZipError("entry " + name, za);
  }
  // Flags 0x01: the modification time follows, as seconds since 1970 (UTC).
  uint32_t mtime = static_cast<uint32_t>(st.st_mtime);
  const zip_uint8_t field[5] = {0x01, static_cast<zip_uint8_t>(mtime),
                                static_cast<zip_uint8_t>(mtime >> 8),
                                static_cast<zip_uint8_t>(mtime >> 16),
                                static_cast<zip_uint8_t>(mtime >> 24)};
  for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    if (zip_file_extra_field_set(za, index, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, field,
                                 sizeof field, where) != 0) {
      return ZipError("entry " + name, za);
    }
  }
  return base::Error();
}

// One entry's data as libzip takes it: already Deflate-compressed by the
// pipeline, so libzip copies it as it is. The size is known up front; the
// CRC and the compressed size once the stream has been read to its end, which
// is when libzip asks for them to finish the entry's header.
// With a key, the stream is also encrypted here (WinZip AES-256) and the stat
// says so, so that libzip copies it as it is too.
struct DeflatedSource {
  DeflatePipeline* pipeline = nullptr;
  size_t entry = 0;
  uint64_t size = 0;
  std::time_t mtime = 0;
  const ArchiveKey* key = nullptr;
  stage::SpaceWatch* watch = nullptr;  // Asked before each piece goes to the archive.
  // Set to the stop signal that ended the writing, shared by every entry.
  int* stopped_by = nullptr;
  bool finished = false;
  zip_error_t error{};
  // Encryption state, with a key: header bytes sent, data done, code bytes
  // sent. Made as libzip opens the source and dropped once the entry is
  // written, since libzip keeps every source until the archive is closed.
  struct Encryption {
    std::unique_ptr<WinZipAesWriter> aes;
    size_t header_sent = 0;
    bool data_done = false;
    std::array<unsigned char, 10> code{};
    size_t code_sent = 0;
  };
  std::unique_ptr<Encryption> encryption;
};

// The next bytes of an encrypted entry: the header, the encrypted Deflate
// stream, the authentication code, then 0 at the end.
zip_int64_t ReadEncrypted(DeflatedSource* src, char* out, size_t len) {
  if (src->encryption == nullptr) return 0;  // Everything has been sent.
  DeflatedSource::Encryption& enc = *src->encryption;
  if (!enc.data_done) {
    const std::string_view header = enc.aes->Header();
    if (enc.header_sent < header.size()) {
      const size_t n = std::min(len, header.size() - enc.header_sent);
      std::memcpy(out, header.data() + enc.header_sent, n);
      enc.header_sent += n;
      return static_cast<zip_int64_t>(n);
    }
    base::Result<size_t> n = src->pipeline->Read(src->entry, out, len);
    if (!n) {
      zip_error_set(&src->error, ZIP_ER_READ, EIO);
      return -1;
    }
    if (*n > 0) {
      if (!enc.aes->Encrypt(reinterpret_cast<unsigned char*>(out), *n).ok()) {
        zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
        return -1;
      }
      return static_cast<zip_int64_t>(*n);
    }
    base::Result<std::array<unsigned char, 10>> code = enc.aes->Finish();
    if (!code) {
      zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
      return -1;
    }
    enc.code = *code;
    enc.data_done = true;
    enc.aes.reset();
  }
  const size_t n = std::min(len, enc.code.size() - enc.code_sent);
  std::memcpy(out, enc.code.data() + enc.code_sent, n);
  enc.code_sent += n;
  if (n == 0) {
    src->finished = true;
    src->encryption.reset();
  }
  return static_cast<zip_int64_t>(n);
}

// Sets up the encryption, with a key, as libzip opens the source.
zip_int64_t OpenSource(DeflatedSource* src) {
  if (src->key == nullptr) return 0;
  base::Result<std::unique_ptr<WinZipAesWriter>> aes = WinZipAesWriter::Start(src->key->password());
  if (!aes) {
    zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
    return -1;
  }
  src->encryption = std::make_unique<DeflatedSource::Encryption>();
  src->encryption->aes = std::move(*aes);
  return 0;
}

// The next bytes of a plain entry: the Deflate stream, then 0 at the end.
zip_int64_t ReadPlain(DeflatedSource* src, char* out, size_t len) {
  base::Result<size_t> n = src->pipeline->Read(src->entry, out, len);
  if (!n) {
    zip_error_set(&src->error, ZIP_ER_READ, EIO);
    return -1;
  }
  if (*n == 0) src->finished = true;
  return static_cast<zip_int64_t>(*n);
}

// The next piece for the archive, held back when writing it could reach into
// the reserve. A stop signal ends the writing here, at the next block: a
// packing of gigabytes would otherwise hold the run's orderly end for minutes.
zip_int64_t ReadSource(DeflatedSource* src, char* out, size_t len) {
  if (src->stopped_by != nullptr && base::StopPending()) {
    *src->stopped_by = base::StopSignal();
    base::TakeStop();
    zip_error_set(&src->error, ZIP_ER_CANCELLED, 0);
    return -1;
  }
  const zip_int64_t got = src->key != nullptr ? ReadEncrypted(src, out, len) : ReadPlain(src, out, len);
  if (got > 0 && src->watch != nullptr && !src->watch->Before(static_cast<uint64_t>(got)).ok()) {
    zip_error_set(&src->error, ZIP_ER_WRITE, ENOSPC);
    return -1;
  }
  return got;
}

// What libzip is told of the entry: before the data only what is known up
// front, once the data has been read its CRC and sizes.
void StatSource(const DeflatedSource* src, zip_stat_t* st) {
  st->valid |= ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME;
  if (src->finished || src->size <= kLargestSizeHint) {
    st->valid |= ZIP_STAT_SIZE;
    // Once read, the bytes really packed: a file may have shrunk meanwhile.
    st->size = src->finished ? src->pipeline->Size(src->entry) : src->size;
  }
  st->comp_method = ZIP_CM_DEFLATE;
  st->mtime = src->mtime;
  if (src->key != nullptr) {
    st->valid |= ZIP_STAT_ENCRYPTION_METHOD;
    st->encryption_method = ZIP_EM_AES_256;
  }
  if (src->finished) {
    st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
    st->crc = src->pipeline->Crc(src->entry);
    st->comp_size = src->pipeline->CompressedSize(src->entry) +
                    (src->key != nullptr ? WinZipAesWriter::kOverhead : 0);
  }
}

void SourceAttributes(const DeflatedSource* src, zip_file_attributes_t* attributes) {
  if (src->key != nullptr) {
    // The version that WinZip AES needs to extract, as libzip's own encoder says.
    attributes->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
    attributes->version_needed = 51;
  }
}

// libzip's entry point into a DeflatedSource.
zip_int64_t DeflatedSourceCall(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<DeflatedSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return OpenSource(src);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ:
      return ReadSource(src, static_cast<char*>(data), static_cast<size_t>(len));
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      StatSource(src, st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      zip_file_attributes_t* attributes =
          ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &src->error);
      if (attributes == nullptr) return -1;
      SourceAttributes(src, attributes);
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One entry to pack and where its bytes come from.
struct PackItem {
  std::string name{};    // The entry's name.
  std::string source{};  // The file; the pipeline opens it when its turn comes.
  // An app file read where it lives: its MD5 is taken as it is packed, and its
  // header records what a staged copy of it would (mode 0600, time `copied`).
  // It was checked when listed and is not opened before its turn: `size` is
  // what it had then.
  bool live = false;
  std::time_t copied = 0;
  // The manifest: its app lines are appended just before it is read, and
  // `size` is what it will hold then.
  std::unique_ptr<DeflatePipeline::BeforeRead> before_read{};
  std::optional<uint64_t> size{};
  size_t entry = 0;  // The pipeline's entry number once added.
  bool added = false;
};

// Adds one item. Leaves `added` false when the file could not be opened
// (logged, left out). Checks the file before adding it: libzip reads the
// content only when the archive is closed, and a source failing there would
// lose the whole archive instead of ending it after the entries before. The
// check closes the file again; the pipeline opens it when its turn comes. An
// app file was checked when listed and needs only its size and times here.
base::Error AddFile(zip_t* za, DeflatePipeline& pipeline, PackItem& item, const ArchiveKey* key,
              stage::SpaceWatch* watch, int* stopped_by, int folder) {
  const std::string& name = item.name;
  struct stat st {};
  if (item.live) {
    st.st_mode = S_IFREG | stage::kPrivateFileMode;
    st.st_mtime = item.copied;
  } else {
    base::UniqueFd fd(::openat(folder, item.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      logger::Error(kTag, base::PosixError("open " + item.source, errno));
      return base::Error();
    }
    if (::fstat(fd.get(), &st) != 0) return base::PosixError("stat " + item.source, errno);
    if (S_ISDIR(st.st_mode)) return base::PosixError("read " + item.source, EISDIR);
    if (!S_ISREG(st.st_mode)) return base::Error::New("read " + item.source + ": not a regular file");
  }
  const uint64_t size = item.size.value_or(static_cast<uint64_t>(st.st_size));
  auto* data = new DeflatedSource();
  data->pipeline = &pipeline;
  // The pipeline keeps the path from here on: one copy per entry.
  data->entry = pipeline.AddPath(std::move(item.source), size, item.live,
                                 item.before_read ? std::move(*item.before_read) : nullptr);
  item.entry = data->entry;
  data->size = size;
  data->mtime = st.st_mtime;
  data->key = key;
  data->watch = watch;
  data->stopped_by = stopped_by;
  zip_error_init(&data->error);
  zip_source_t* source = zip_source_function(za, DeflatedSourceCall, data);
  if (source == nullptr) {
    zip_error_fini(&data->error);
    delete data;
    return ZipError("entry " + name, za);
  }
  zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return ZipError("entry " + name, za);
  }
  item.added = true;
  return SetEntryHeader(za, static_cast<zip_uint64_t>(index), name, st);
}

// Marks every entry added so far as WinZip AES-256, so that libzip writes the
// method and the AES extra field. The data comes encrypted from our source
// (DeflatedSource): it encrypts the pipeline's finished Deflate stream as
// zip_close reads it, while the workers keep compressing ahead. Given no
// password, libzip takes the data as it is; its own encryption would run one
// AES block per call without the processor's AES instructions, adding about a
// third to a backup.
base::Error EncryptEntries(zip_t* za) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    if (zip_file_set_encryption(za, index, ZIP_EM_AES_256, nullptr) != 0) {
      const char* name = zip_get_name(za, index, 0);
      return ZipError("encrypt entry " + std::string(name == nullptr ? "?" : name), za);
    }
  }
  return base::Error();
}

// An archive without entries: its end-of-central-directory record alone.
// libzip would remove the file instead of writing it.
base::Error WriteEmptyArchive(const std::string& path) {
  static constexpr char kEnd[22] = {'P', 'K', 5, 6};
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return base::PosixError("open " + path, errno);
  const ssize_t n = ::write(fd.get(), kEnd, sizeof kEnd);
  const int err = n < 0 ? errno : EIO;
  if (n != static_cast<ssize_t>(sizeof kEnd)) return base::PosixError("write " + path, err);
  return base::Error();
}

struct PackOptions {
  unsigned workers = 1;
  const ArchiveKey* key = nullptr;
  stage::SpaceWatch* watch = nullptr;
  // Where a relative source is opened: the working folder's descriptor, or
  // the process's working directory.
  int folder = AT_FDCWD;
  std::function<void(size_t, uint64_t)> after_block_read{};  // Test seam of the pipeline.
  // Where the packing's progress line goes, timed by `clock` (see Env).
  int progress_fd = -1;
  base::Clock* clock = nullptr;
};

// What the packing will read: the sizes recorded for app files, the staged
// files' sizes now. Only for the progress line, so a file that cannot be
// looked at counts as empty. A relative source is looked up from `folder`, as
// the packing opens it.
uint64_t bytesToRead(const std::vector<PackItem>& items, int folder) {
  uint64_t total = 0;
  for (const PackItem& item : items) {
    struct stat st {};
    if (item.size) {
      total += *item.size;
    } else if (::fstatat(folder, item.source.c_str(), &st, 0) == 0) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

// Makes the archive's file, empty and private, for libzip to open anew.
base::Error CreatePrivateFile(const std::string& archive_path) {
  base::UniqueFd fd(
      ::open(archive_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, stage::kPrivateFileMode));
  if (!fd.valid()) return base::PosixError("open " + archive_path, errno);
  // An archive of the same name (two backups in one second) is replaced, and
  // keeps no wider mode: libzip writes into a temporary file that takes the
  // existing file's mode and is renamed over it.
  if (::fchmod(fd.get(), stage::kPrivateFileMode) != 0) return base::PosixError("chmod " + archive_path, errno);
  return base::Error();
}

// Writes the archive of `items`, in their order. See zipFiles.
base::Error PackItems(const std::string& archive_path, std::vector<PackItem>& items,
                const PackOptions& options) {
  if (base::Error e = CreatePrivateFile(archive_path); !e.ok()) return e;

  int code = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (raw == nullptr) return ZipOpenError(archive_path, code);
  // The progress line and its counts outlive the pipeline, whose workers
  // report to them; the pipeline outlives the archive handle: libzip's
  // sources point into it.
  logger::ProgressLine progress(options.progress_fd, options.clock, "packing", 0);
  if (progress.shown()) progress.SetTotal(bytesToRead(items, options.folder));
  // Blocks are read by the workers in turn, one at a time: the bytes read of
  // each entry so far need no lock of their own.
  std::vector<uint64_t> read_of;
  DeflatePipeline pipeline(options.workers, options.folder);
  if (options.after_block_read || progress.shown()) {
    pipeline.SetAfterBlockRead([&options, &progress, &read_of](size_t entry, uint64_t read) {
      if (entry >= read_of.size()) read_of.resize(entry + 1, 0);
      progress.Add(read - read_of[entry]);
      read_of[entry] = read;
      if (options.after_block_read) options.after_block_read(entry, read);
    });
  }
  ZipPtr za(raw);

  pipeline.Reserve(items.size());
  base::Error failure;
  size_t added = 0;
  int stopped_by = 0;
  for (PackItem& item : items) {
    failure = AddFile(za.get(), pipeline, item, options.key, options.watch, &stopped_by,
                      options.folder);
    if (item.added) ++added;
    if (!failure.ok()) break;
  }

  // The archive is finished on every way out, keeping the entries added so far.
  if (added == 0) {
    base::IgnoreError(WriteEmptyArchive(archive_path));  // Finishing errors are not reported.
    return failure;
  }
  if (options.key != nullptr) {
    // Never a plain archive when an encrypted one was asked for: libzip
    // writes nothing for the discarded handle, and the empty file goes.
    if (base::Error e = EncryptEntries(za.get()); !e.ok()) {
      za.reset();
      ::unlink(archive_path.c_str());
      return e;
    }
  }
  pipeline.Start();
  zip_t* closing = za.release();
  if (zip_close(closing) != 0) {
    // The content is read only now, so this is where a read fails, or the
    // watch stops the writing; libzip has then written no archive at all.
    base::Error e = options.watch != nullptr ? options.watch->stopped() : base::Error();
    if (e.ok() && stopped_by != 0) {
      e = base::Error::New("write " + archive_path + ": packing stopped: the run received " +
                           base::SignalName(stopped_by));
    }
    if (e.ok()) e = pipeline.FirstError();
    if (e.ok()) e = ZipError("write " + archive_path, closing);
    zip_discard(closing);
    // Only the empty file made above is left; it is no archive at all.
    ::unlink(archive_path.c_str());
    if (failure.ok()) failure = e;
    return failure;
  }
  // A file removed between its listing and its turn to be read has an empty
  // entry. An app file's has no manifest line either, so it is left out as if
  // it could not be opened when listed; a staged file's line already stands
  // in the manifest and would fail the restore, so it fails the archive.
  for (const PackItem& item : items) {
    if (!item.added || !pipeline.Vanished(item.entry)) continue;
    base::Error gone = base::PosixError("open " + pipeline.Name(item.entry), ENOENT);
    if (!item.live) return failure.ok() ? gone : failure;
    logger::Error(kTag, gone);
  }
  return failure;
}

// The manifest's app lines, in the order the app files were listed: each
// file's MD5 from the read that packed it. Appended to the staged manifest
// when the pipeline reaches it, after every app file.
class ManifestLines {
 public:
  // Kept small: there is one per app file until the manifest is written.
  struct Line {
    std::string path{};
    PackItem* item = nullptr;  // The app file's item, or null when a later one shadows it.
    uint32_t label = 0;        // In labels_.
    uint32_t shadowed = 0;     // For a null item: 1 + its place in shadowed_paths_.
  };

  void Reserve(size_t lines) { lines_.reserve(lines); }
  // `open_path` is `path` from the folder the run started in, needed only
  // when a later file shadows this one.
  void AddLine(const std::string& label, std::string path, PackItem* item,
               std::string open_path) {
    if (labels_.empty() || labels_.back() != label) labels_.push_back(label);
    Line line{.path = std::move(path), .item = item,
              .label = static_cast<uint32_t>(labels_.size() - 1)};
    if (item == nullptr) {
      shadowed_paths_.push_back(std::move(open_path));
      line.shadowed = static_cast<uint32_t>(shadowed_paths_.size());
    }
    lines_.push_back(std::move(line));
  }

  // The manifest's size once its lines are appended to `now` bytes.
  uint64_t SizeAfter(uint64_t now) const {
    for (const Line& l : lines_) now += LineSize(l);
    return now;
  }

  base::Error Append(const DeflatePipeline& pipeline, int folder, const std::string& manifest,
               uint64_t expected) const {
    // Every digest is known before the first line is written, so a missing
    // one leaves the manifest as it was.
    std::vector<std::array<char, kMd5Digits>> digests(lines_.size());
    std::vector<bool> left_out(lines_.size(), false);
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      std::string digest;
      if (l.item != nullptr && l.item->added && pipeline.Vanished(l.item->entry)) {
        // Removed after it was listed: no line, as for a file that could not
        // be opened then, so a restore leaves the hub's file alone. The
        // manifest's entry ends where its shorter text does.
        expected -= LineSize(l);
        left_out[i] = true;
        continue;
      }
      if (l.item == nullptr) {
        // Its entry was replaced by a later file of the same name; the line
        // still stands for what the file held, as the staged copy's did.
        base::Result<std::string> sum = stage::checksum(shadowed_paths_[l.shadowed - 1]);
        if (!sum) return sum.error();
        digest = *sum;
      } else if (l.item->added) {
        digest = pipeline.Md5(l.item->entry);
      }
      if (digest.size() != kMd5Digits) {
        return base::Error::New("manifest line for " + l.path + ": no digest of the packed file");
      }
      std::copy_n(digest.data(), kMd5Digits, digests[i].data());
    }
    base::UniqueFd fd(::openat(folder, manifest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) return base::PosixError("open " + manifest, errno);
    // Written in pieces: the lines of tens of thousands of app files would
    // otherwise be held whole at the packing's busiest moment.
    constexpr size_t kPiece = 64 * 1024;
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (left_out[i]) continue;
      const Line& l = lines_[i];
      text += labels_[l.label] + "\t" + l.path + "\t";
      text.append(digests[i].data(), kMd5Digits);
      text += "\n";
      if (text.size() >= kPiece || i + 1 == lines_.size()) {
        if (base::Error e = base::WriteAll(fd.get(), text, "write " + manifest); !e.ok()) return e;
        text.clear();
      }
    }
    if (base::Error e = base::WriteAll(fd.get(), text, "write " + manifest); !e.ok()) return e;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::PosixError("stat " + manifest, errno);
    if (static_cast<uint64_t>(st.st_size) != expected) {
      return base::Error::New("write " + manifest + ": it holds " + std::to_string(st.st_size) +
                        " bytes, not the " + std::to_string(expected) + " planned");
    }
    return fd.Close("close " + manifest);
  }

 private:
  static constexpr size_t kMd5Digits = 32;
  uint64_t LineSize(const Line& l) const {
    return labels_[l.label].size() + l.path.size() + kMd5Digits + 3;
  }
  std::vector<Line> lines_;
  std::vector<std::string> labels_;          // Each app's label, once per run of lines.
  std::vector<std::string> shadowed_paths_;
};

// The items of a backup archive: the working folder's files and the app
// files, sorted by entry name, and the manifest last, since its app lines
// are known only once the app files have been read. `manifest` is the staged
// manifest's name in the working folder (the current one); without app files
// it takes its place among the others. An app file whose entry name comes
// again later is left out for the later one, as its staged copy was
// overwritten by the later copy.
base::Result<std::vector<PackItem>> BackupItems(const std::vector<std::string>& staged,
                                          std::vector<LiveFile>& live,
                                          const std::string& manifest, ManifestLines& lines,
                                          const std::string& start_dir, int folder,
                                          std::time_t now) {
  // The folder's own files are opened relative to `folder`, and so would be a
  // relative app path: it is made to mean the directory the run started in.
  auto open_path = [&](const std::string& path) {
    return path.starts_with('/') ? path : start_dir + "/" + path;
  };
  std::vector<PackItem> items;
  items.reserve(staged.size() + live.size() + 1);  // The manifest may come last.
  const bool manifest_last = !live.empty() && std::find(staged.begin(), staged.end(),
                                                        manifest) != staged.end();
  for (const std::string& name : staged) {
    if (manifest_last && name == manifest) continue;
    items.push_back(PackItem{.name = name, .source = name});
  }
  // The last app file of each entry name wins; maps keep this linear in the
  // number of app files, which may be tens of thousands.
  std::unordered_map<std::string_view, size_t> last_of;
  for (size_t i = 0; i < live.size(); ++i) last_of[live[i].entry] = i;
  // A staged file of the same name gives way, as it did to the copy.
  std::erase_if(items, [&](const PackItem& it) { return last_of.contains(it.name); });
  for (size_t i = 0; i < live.size(); ++i) {
    if (last_of.at(live[i].entry) != i) continue;
    items.push_back(PackItem{.name = live[i].entry,
                             .source = open_path(live[i].path),
                             .live = true,
                             .copied = now,
                             .size = live[i].size});
  }
  // Names are unique by now: folder entries, and app entries without repeats.
  std::sort(items.begin(), items.end(),
            [](const PackItem& a, const PackItem& b) { return a.name < b.name; });
  if (!manifest_last) return items;

  struct stat st;
  if (::fstatat(folder, manifest.c_str(), &st, 0) != 0) {
    return std::unexpected(base::PosixError("stat " + manifest, errno));
  }
  items.push_back(PackItem{.name = manifest, .source = manifest});
  // Pointers into `items` are taken once it no longer grows.
  std::unordered_map<std::string_view, PackItem*> item_of;
  for (PackItem& it : items) {
    if (it.live) item_of[it.name] = &it;
  }
  lines.Reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    PackItem* item = last_of.at(live[i].entry) == i ? item_of.at(live[i].entry) : nullptr;
    lines.AddLine(live[i].label, live[i].path, item,
                  item == nullptr ? open_path(live[i].path) : std::string());
  }
  const uint64_t size = lines.SizeAfter(static_cast<uint64_t>(st.st_size));
  items.back().size = size;
  items.back().before_read = std::make_unique<DeflatePipeline::BeforeRead>(
      [&lines, folder, manifest, size](const DeflatePipeline& pipeline) {
        return lines.Append(pipeline, folder, manifest, size);
      });
  return items;
}

}  // namespace

base::Result<std::string> ZipInit(const config::Settings& settings, const base::Env& env,
                            std::vector<LiveFile> live, const PackSeams& seams) {
  std::time_t now = std::chrono::system_clock::to_time_t(env.clock->Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string name = std::string("zv-backup_") + stamp + ".zip";

  std::error_code ec;
  const std::string start_dir = std::filesystem::current_path(ec).string();
  // The folder is held open and its files opened relative to it, so the
  // process's working directory stays where it was.
  base::UniqueFd folder(::open(settings.TmpBackupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    base::Error e = base::PosixError("open " + settings.TmpBackupPath, errno);
    logger::Error(kTag, e);
    return std::unexpected(e);
  }
  base::Result<std::vector<std::string>> names =
      base::ListFolder(base::UniqueFd(::dup(folder.get())), settings.TmpBackupPath);
  if (!names) {
    logger::Error(kTag, names.error());
    return std::unexpected(names.error());
  }
  std::sort(names->begin(), names->end());

  base::Result<std::optional<ArchiveKey>> key = ConfiguredArchiveKey(settings);
  if (!key) {
    logger::Error(kTag, key.error());
    return std::unexpected(key.error());
  }
  ManifestLines lines;
  base::Result<std::vector<PackItem>> items =
      BackupItems(*names, live, "checksum.md5", lines, start_dir, folder.get(), now);
  if (!items) {
    logger::Error(kTag, items.error());
    return std::unexpected(items.error());
  }
  // The items and the manifest's lines hold what is needed from here on;
  // with thousands of app files the list is worth giving back.
  std::vector<LiveFile>().swap(live);
  // The archive goes to the storage root, the working folder's parent.
  stage::SpaceWatch watch(*env.disk, settings.ChecksumFile);
  base::Error e = PackItems(settings.TmpBackupPath + "/../" + name, *items,
                      PackOptions{.workers = seams.workers == 0 ? DefaultDeflateWorkers()
                                                                : seams.workers,
                                  .key = key->has_value() ? &key->value() : nullptr,
                                  .watch = &watch,
                                  .folder = folder.get(),
                                  .after_block_read = seams.after_block_read,
                                  .progress_fd = env.progress_fd,
                                  .clock = env.clock});
  if (!e.ok()) {
    logger::Error(kTag, e);
    return std::unexpected(e);
  }
  return name;
}

base::Error zipFiles(const std::string& archive_path, const std::vector<std::string>& names) {
  return zipFiles(archive_path, names, DefaultDeflateWorkers());
}

base::Error zipFiles(const std::string& archive_path, const std::vector<std::string>& names,
               unsigned workers, const ArchiveKey* key) {
  std::vector<PackItem> items;
  for (const std::string& name : names) items.push_back(PackItem{.name = name, .source = name});
  return PackItems(archive_path, items, PackOptions{.workers = workers, .key = key});
}

}  // namespace archive
