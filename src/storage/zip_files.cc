#include "storage/zip_files.h"

#include <dirent.h>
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
#include <functional>
#include <memory>
#include <optional>

#include "base/env.h"
#include "base/file_io.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "storage/archive_key.h"
#include "storage/checksum.h"
#include "storage/file_utils.h"
#include "storage/free_space.h"
#include "storage/parallel_deflate.h"
#include "storage/private_mode.h"
#include "storage/winzip_aes.h"

namespace storage {
namespace {

constexpr char kTag[] = "util";
constexpr size_t kCopyChunk = 64 * 1024;
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;
// libzip writes an entry's local header before its data, with zip64 sizes
// only when the size it is told could deflate past 4 GiB by libzip's own
// estimate (5 bytes per 16 KiB). The pipeline frames data that does not
// compress a little more (5 bytes more per block), so just below libzip's
// limit an entry could outgrow a header without zip64, and the archive would
// fail. Above this size libzip is told no size before the data, and gives the
// header zip64 fields.
constexpr uint64_t kLargestSizeHint = 4'290'000'000;

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Keeps the errno of a system error (a write that found no space left), so
// that callers see its kind through libzip's text.
base::Error ZipError(const std::string& context, zip_t* za) {
  const zip_error_t* error = zip_get_error(za);
  const int err = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  return base::Error::FromErrno(err, context + ": " + zip_strerror(za));
}

base::Error ZipOpenError(const std::string& path, int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  base::Error e = base::Error::New("open " + path + ": " + zip_error_strerror(&error));
  zip_error_fini(&error);
  return e;
}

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
  SpaceWatch* watch = nullptr;  // Asked before each piece goes to the archive.
  bool finished = false;
  zip_error_t error{};
  // Encryption state, with a key: header bytes sent, data done, code bytes sent.
  std::unique_ptr<WinZipAesWriter> aes;
  size_t header_sent = 0;
  bool data_done = false;
  std::array<unsigned char, 10> code{};
  size_t code_sent = 0;
};

// The next bytes of an encrypted entry: the header, the encrypted Deflate
// stream, the authentication code, then 0 at the end.
zip_int64_t ReadEncrypted(DeflatedSource* src, char* out, size_t len) {
  const std::string_view header = src->aes->Header();
  if (src->header_sent < header.size()) {
    const size_t n = std::min(len, header.size() - src->header_sent);
    std::memcpy(out, header.data() + src->header_sent, n);
    src->header_sent += n;
    return static_cast<zip_int64_t>(n);
  }
  if (!src->data_done) {
    base::Result<size_t> n = src->pipeline->Read(src->entry, out, len);
    if (!n) {
      zip_error_set(&src->error, ZIP_ER_READ, EIO);
      return -1;
    }
    if (*n > 0) {
      if (!src->aes->Encrypt(reinterpret_cast<unsigned char*>(out), *n).ok()) {
        zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
        return -1;
      }
      return static_cast<zip_int64_t>(*n);
    }
    base::Result<std::array<unsigned char, 10>> code = src->aes->Finish();
    if (!code) {
      zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
      return -1;
    }
    src->code = *code;
    src->data_done = true;
  }
  const size_t n = std::min(len, src->code.size() - src->code_sent);
  std::memcpy(out, src->code.data() + src->code_sent, n);
  src->code_sent += n;
  if (n == 0) src->finished = true;
  return static_cast<zip_int64_t>(n);
}

zip_int64_t DeflatedSourceCall(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<DeflatedSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      if (src->key == nullptr) return 0;
      base::Result<std::unique_ptr<WinZipAesWriter>> aes = WinZipAesWriter::Start(src->key->password());
      if (!aes) {
        zip_error_set(&src->error, ZIP_ER_INTERNAL, 0);
        return -1;
      }
      src->aes = std::move(*aes);
      return 0;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ: {
      zip_int64_t got = 0;
      if (src->aes != nullptr) {
        got = ReadEncrypted(src, static_cast<char*>(data), static_cast<size_t>(len));
      } else {
        base::Result<size_t> n = src->pipeline->Read(src->entry, static_cast<char*>(data),
                                               static_cast<size_t>(len));
        if (!n) {
          zip_error_set(&src->error, ZIP_ER_READ, EIO);
          return -1;
        }
        if (*n == 0) src->finished = true;
        got = static_cast<zip_int64_t>(*n);
      }
      // The piece is not handed over when writing it could reach into the reserve.
      if (got > 0 && src->watch != nullptr &&
          !src->watch->Before(static_cast<uint64_t>(got)).ok()) {
        zip_error_set(&src->error, ZIP_ER_WRITE, ENOSPC);
        return -1;
      }
      return got;
    }
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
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
      return sizeof(*st);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      zip_file_attributes_t* attributes =
          ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &src->error);
      if (attributes == nullptr) return -1;
      if (src->key != nullptr) {
        // The version that WinZip AES needs to extract, as libzip's own encoder says.
        attributes->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
        attributes->version_needed = 51;
      }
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
  std::string source{};  // The file, opened here when `fd` is not valid.
  base::UniqueFd fd{};
  // An app file read where it lives: its MD5 is taken as it is packed, and its
  // header records what a staged copy of it would (mode 0600, time `copied`).
  bool live = false;
  std::time_t copied = 0;
  // The manifest: its app lines are appended just before it is read, and
  // `size` is what it will hold then.
  DeflatePipeline::BeforeRead before_read{};
  std::optional<uint64_t> size{};
  size_t entry = 0;  // The pipeline's entry number once added.
  bool added = false;
};

// Adds one item. Leaves `added` false when the file could not be opened
// (logged, left out). Checks the file before adding it: libzip reads the
// content only when the archive is closed, and a source failing there would
// lose the whole archive instead of ending it after the entries before.
base::Error AddFile(zip_t* za, DeflatePipeline& pipeline, PackItem& item, const ArchiveKey* key,
              SpaceWatch* watch) {
  const std::string& name = item.name;
  base::UniqueFd fd = std::move(item.fd);
  if (!fd.valid()) {
    fd = base::UniqueFd(::open(item.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      logger::Error(kTag, base::PosixError("open " + item.source, errno));
      return base::Error();
    }
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PosixError("stat " + item.source, errno);
  if (S_ISDIR(st.st_mode)) return base::PosixError("read " + item.source, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error::New("read " + item.source + ": not a regular file");
  if (item.live) {
    st.st_mode = S_IFREG | kPrivateFileMode;
    st.st_mtime = item.copied;
  }
  const uint64_t size = item.size.value_or(static_cast<uint64_t>(st.st_size));
  auto* data = new DeflatedSource();
  data->pipeline = &pipeline;
  data->entry = pipeline.Add(fd.release(), size, item.source, item.live,
                             std::move(item.before_read));
  item.entry = data->entry;
  data->size = size;
  data->mtime = st.st_mtime;
  data->key = key;
  data->watch = watch;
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

constexpr char kKeyDoesNotOpen[] = "the archive is encrypted and this hub's key does not open it";

// Reads entry `index`'s stored data, decrypted but not inflated, to its end.
// That is what makes libzip check the entry's authentication code: its
// inflater stops at the end of the Deflate stream, which lies exactly at the
// end of the encrypted data, and never asks for the read past it that checks
// the code. `opened_before` tells a wrong key (the first entry does not open)
// from a damaged entry (a later one does not, with the key that opened others).
base::Error VerifyEncryptedEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                           const ArchiveKey& key, bool opened_before) {
  std::unique_ptr<zip_file_t, ZipFileClose> zf(
      zip_fopen_index_encrypted(za, index, ZIP_FL_COMPRESSED, key.password()));
  if (zf == nullptr) {
    if (zip_error_code_zip(zip_get_error(za)) != ZIP_ER_WRONGPASSWD) {
      return ZipError("open entry " + name, za);
    }
    if (!opened_before) return base::Error::New(kKeyDoesNotOpen);
    return base::Error::New("archive entry \"" + name + "\" failed its authentication check");
  }
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.get(), kCopyChunk);
    if (n == 0) return base::Error();
    if (n > 0) continue;
    // libzip reports a code that does not match as a CRC error.
    if (zip_error_code_zip(zip_file_get_error(zf.get())) == ZIP_ER_CRC) {
      return base::Error::New("archive entry \"" + name + "\" failed its authentication check");
    }
    return base::Error::New("read entry " + name + ": " + zip_file_strerror(zf.get()));
  }
}

// Before anything is unpacked. An archive without encrypted entries passes
// whatever `key` is (an archive made before encryption was turned on restores
// as before). Otherwise every entry must be encrypted with WinZip AES-256 and
// `key` must open it and match its authentication code. Returns whether the
// archive is encrypted.
base::Result<bool> VerifyEncryption(zip_t* za, const ArchiveKey* key) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<zip_uint16_t> methods;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return std::unexpected(ZipError("entry " + std::to_string(i), za));
    }
    methods.push_back((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 ? st.encryption_method
                                                                    : ZIP_EM_NONE);
  }
  if (std::all_of(methods.begin(), methods.end(),
                  [](zip_uint16_t m) { return m == ZIP_EM_NONE; })) {
    return false;
  }
  if (key == nullptr) return base::Fail(kKeyDoesNotOpen);
  for (size_t i = 0; i < methods.size(); ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(za, index, 0);
    if (raw_name == nullptr) return std::unexpected(ZipError("entry " + std::to_string(i), za));
    const std::string name = raw_name;
    // A plain entry beside encrypted ones was put there by someone without
    // the key; so was one under a weaker or unauthenticated method.
    if (methods[i] != ZIP_EM_AES_256) {
      return base::Fail("archive entry \"" + name + "\" is not encrypted with WinZip AES-256 as the "
                  "rest of the archive is");
    }
    base::Error e = VerifyEncryptedEntry(za, index, name, *key, i > 0);
    if (!e.ok()) return std::unexpected(e);
  }
  return true;
}

bool EntryIsEncrypted(const zip_stat_t& st) {
  return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
}

// An archive without entries: its end-of-central-directory record alone.
// libzip would remove the file instead of writing it.
base::Error WriteEmptyArchive(const std::string& path) {
  static constexpr char kEnd[22] = {'P', 'K', 5, 6};
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::PosixError("open " + path, errno);
  ssize_t n = ::write(fd, kEnd, sizeof kEnd);
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof kEnd)) return base::PosixError("write " + path, n < 0 ? err : EIO);
  return base::Error();
}

// Lexical cleaning: repeated "/" collapsed, "." dropped, ".." resolved
// against the preceding component.
std::string CleanPath(const std::string& path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Creates `path` and its missing parents with `mode`, one component at a time
// from the top: a loop over one buffer, so a name's depth costs neither stack
// nor a copy per level.
base::Error MakeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::PosixError("mkdir " + path, ENOTDIR);
  }
  std::string prefix = path;
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    if (!last) prefix[end] = '\0';
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::PosixError("mkdir " + path.substr(0, last ? path.size() : end), err);
      }
    }
    if (last) return base::Error();
    prefix[end] = '/';
  }
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool EntryIsFolder(const std::string& name, zip_uint8_t opsys, zip_uint32_t attributes) {
  if (!name.empty() && name.back() == '/') return true;
  return (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) &&
         S_ISDIR(static_cast<mode_t>(attributes >> 16));
}

// A name as a line shows it: a hostile one can be kilobytes long.
std::string ShownName(const std::string& name) {
  constexpr size_t kShown = 120;
  return name.size() <= kShown ? name : name.substr(0, kShown) + "...";
}

// The non-empty components of an entry's name.
size_t NameDepth(const std::string& name) {
  size_t depth = 0;
  bool in_component = false;
  for (char c : name) {
    if (c == '/') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++depth;
    }
  }
  return depth;
}

// The caps of what an archive may hold, checked on its central directory
// before anything of it is read or unpacked.
base::Error CheckArchiveCaps(zip_t* za, const std::string& archive_path) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return ZipError("entries of " + archive_path, za);
  if (static_cast<uint64_t>(count) > kMaxArchiveEntries) {
    return base::Error::New("archive " + archive_path + " holds " + std::to_string(count) +
                      " entries, more than the " + std::to_string(kMaxArchiveEntries) +
                      " allowed");
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (raw_name == nullptr) return ZipError("entry " + std::to_string(i), za);
    const std::string name = raw_name;
    if (name.size() > kMaxEntryNameBytes) {
      return base::Error::New("archive entry " + std::to_string(i) + " has a name of " +
                        std::to_string(name.size()) + " bytes, more than the " +
                        std::to_string(kMaxEntryNameBytes) + " allowed: \"" + ShownName(name) +
                        "\"");
    }
    if (const size_t depth = NameDepth(name); depth > kMaxEntryNameDepth) {
      return base::Error::New("archive entry \"" + ShownName(name) + "\" has " +
                        std::to_string(depth) + " path components, more than the " +
                        std::to_string(kMaxEntryNameDepth) + " allowed");
    }
  }
  return base::Error();
}

// What an unpack has written against what it may write. libzip checks an
// entry's CRC once it has been read to its end, but not its length, so the
// directory's sizes are believed only as far as this count: no entry may
// write more than it declares, and all of them no more than the space rule
// allowed. A chunk is counted before it is written, so nothing beyond either
// bound reaches the disk.
class WrittenBytes {
 public:
  WrittenBytes(const std::string& archive_path, uint64_t max_total)
      : archive_path_(archive_path), max_total_(max_total), total_left_(max_total) {}

  void StartEntry(const std::string& name, uint64_t declared) {
    name_ = name;
    declared_ = declared;
    entry_left_ = declared;
  }

  base::Error Count(uint64_t n) {
    if (n > entry_left_) {
      return base::Error::New("archive entry \"" + ShownName(name_) + "\" holds more than the " +
                        std::to_string(declared_) + " bytes its directory declares");
    }
    if (n > total_left_) {
      return base::Error::New("archive " + archive_path_ + " holds more than the " +
                        std::to_string(max_total_) +
                        " bytes the space check allowed (at entry \"" + ShownName(name_) + "\")");
    }
    entry_left_ -= n;
    total_left_ -= n;
    return base::Error();
  }

 private:
  const std::string archive_path_;
  const uint64_t max_total_;
  uint64_t total_left_;
  std::string name_;
  uint64_t declared_ = 0;
  uint64_t entry_left_ = 0;
};

base::Error CopyEntry(zip_file_t* zf, const std::string& name, int fd, const std::string& dest,
                WrittenBytes& written) {
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.get(), kCopyChunk);
    if (n < 0) return base::Error::New("read entry " + name + ": " + zip_file_strerror(zf));
    if (n == 0) return base::Error();
    base::Error e = written.Count(static_cast<uint64_t>(n));
    if (!e.ok()) return e;
    e = base::WriteAll(fd, std::string_view(buf.get(), static_cast<size_t>(n)), "write " + dest);
    if (!e.ok()) return e;
  }
}

// A new file is private whatever mode its entry records: only this run and
// the tools it starts read the unpacked files, and the app files' real modes
// travel in app_file.info, which the restore applies. An existing file keeps
// its own bits.
base::Error UnpackFile(zip_file_t* zf, const std::string& name, const std::string& dest,
                 WrittenBytes& written) {
  base::Error e = MakeFolders(Parent(dest), kPrivateFolderMode);
  if (!e.ok()) return e;
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return base::PosixError("open " + dest, errno);
  e = CopyEntry(zf, name, fd, dest, written);
  if (::close(fd) != 0 && e.ok()) e = base::PosixError("close " + dest, errno);
  return e;
}

struct PackOptions {
  unsigned workers = 1;
  const ArchiveKey* key = nullptr;
  SpaceWatch* watch = nullptr;
  std::function<void(size_t, uint64_t)> after_block_read{};  // Test seam of the pipeline.
};

// Writes the archive of `items`, in their order. See zipFiles.
base::Error PackItems(const std::string& archive_path, std::vector<PackItem>& items,
                const PackOptions& options) {
  int fd = ::open(archive_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return base::PosixError("open " + archive_path, errno);
  // An archive of the same name (two backups in one second) is replaced, and
  // keeps no wider mode: libzip writes into a temporary file that takes the
  // existing file's mode and is renamed over it.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    base::Error e = base::PosixError("chmod " + archive_path, errno);
    ::close(fd);
    return e;
  }
  ::close(fd);

  int code = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (raw == nullptr) return ZipOpenError(archive_path, code);
  // The pipeline outlives the archive handle: libzip's sources point into it.
  DeflatePipeline pipeline(options.workers);
  if (options.after_block_read) pipeline.SetAfterBlockRead(options.after_block_read);
  ZipPtr za(raw);

  base::Error failure;
  size_t added = 0;
  for (PackItem& item : items) {
    failure = AddFile(za.get(), pipeline, item, options.key, options.watch);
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
    if (e.ok()) e = pipeline.FirstError();
    if (e.ok()) e = ZipError("write " + archive_path, closing);
    zip_discard(closing);
    // Only the empty file made above is left; it is no archive at all.
    ::unlink(archive_path.c_str());
    if (failure.ok()) failure = e;
  }
  return failure;
}

// The manifest's app lines, in the order the app files were listed: each
// file's MD5 from the read that packed it. Appended to the staged manifest
// when the pipeline reaches it, after every app file.
class ManifestLines {
 public:
  struct Line {
    std::string label{};
    std::string path{};
    PackItem* item = nullptr;  // The app file's item, or null when a later one shadows it.
  };

  void AddLine(Line line) { lines_.push_back(std::move(line)); }

  // The manifest's size once its lines are appended to `now` bytes.
  uint64_t SizeAfter(uint64_t now) const {
    for (const Line& l : lines_) now += l.label.size() + l.path.size() + kMd5Digits + 3;
    return now;
  }

  base::Error Append(const DeflatePipeline& pipeline, const std::string& manifest,
               uint64_t expected) const {
    std::string text;
    for (const Line& l : lines_) {
      std::string digest;
      if (l.item == nullptr) {
        // Its entry was replaced by a later file of the same name; the line
        // still stands for what the file held, as the staged copy's did.
        base::Result<std::string> sum = checksum(l.path);
        if (!sum) return sum.error();
        digest = *sum;
      } else if (l.item->added) {
        digest = pipeline.Md5(l.item->entry);
      }
      if (digest.size() != kMd5Digits) {
        return base::Error::New("manifest line for " + l.path + ": no digest of the packed file");
      }
      text += l.label + "\t" + l.path + "\t" + digest + "\n";
    }
    base::UniqueFd fd(::open(manifest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) return base::PosixError("open " + manifest, errno);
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
  std::vector<Line> lines_;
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
                                          const std::string& manifest, ManifestLines& lines) {
  std::vector<PackItem> items;
  const bool manifest_last = !live.empty() && std::find(staged.begin(), staged.end(),
                                                        manifest) != staged.end();
  for (const std::string& name : staged) {
    if (manifest_last && name == manifest) continue;
    items.push_back(PackItem{.name = name, .source = name});
  }
  std::vector<bool> shadowed(live.size(), false);
  for (size_t i = 0; i < live.size(); ++i) {
    for (size_t j = i + 1; j < live.size(); ++j) {
      if (live[j].entry == live[i].entry) shadowed[i] = true;
    }
  }
  const std::time_t now = std::time(nullptr);
  for (size_t i = 0; i < live.size(); ++i) {
    if (shadowed[i]) continue;
    // A staged file of the same name gives way, as it did to the copy.
    std::erase_if(items, [&](const PackItem& it) { return it.name == live[i].entry; });
    items.push_back(PackItem{.name = live[i].entry,
                             .source = live[i].path,
                             .fd = std::move(live[i].fd),
                             .live = true,
                             .copied = now});
  }
  // Names are unique by now: folder entries, and app entries without repeats.
  std::sort(items.begin(), items.end(),
            [](const PackItem& a, const PackItem& b) { return a.name < b.name; });
  if (!manifest_last) return items;

  base::UniqueFd fd(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::PosixError("open " + manifest, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PosixError("stat " + manifest, errno));
  items.push_back(PackItem{.name = manifest, .source = manifest, .fd = std::move(fd)});
  // Pointers into `items` are taken once it no longer grows.
  for (size_t i = 0; i < live.size(); ++i) {
    PackItem* item = nullptr;
    if (!shadowed[i]) {
      for (PackItem& it : items) {
        if (it.live && it.source == live[i].path && it.name == live[i].entry) item = &it;
      }
    }
    lines.AddLine({.label = live[i].label, .path = live[i].path, .item = item});
  }
  const uint64_t size = lines.SizeAfter(static_cast<uint64_t>(st.st_size));
  items.back().size = size;
  items.back().before_read = [&lines, manifest, size](const DeflatePipeline& pipeline) {
    return lines.Append(pipeline, manifest, size);
  };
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

  if (::chdir(settings.TmpBackupPath.c_str()) != 0) {
    base::Error e = base::PosixError("chdir " + settings.TmpBackupPath, errno);
    logger::Error(kTag, e);
    return std::unexpected(e);
  }
  DIR* dir = ::opendir(".");
  if (dir == nullptr) {
    base::Error e = base::PosixError("open .", errno);
    logger::Error(kTag, e);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string n = entry->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    base::Error e = base::PosixError("readdirent .", read_errno);
    logger::Error(kTag, e);
    return std::unexpected(e);
  }
  std::sort(names.begin(), names.end());

  base::Result<std::optional<ArchiveKey>> key = ConfiguredArchiveKey(settings);
  if (!key) {
    logger::Error(kTag, key.error());
    return std::unexpected(key.error());
  }
  ManifestLines lines;
  base::Result<std::vector<PackItem>> items = BackupItems(names, live, "checksum.md5", lines);
  if (!items) {
    logger::Error(kTag, items.error());
    return std::unexpected(items.error());
  }
  // The archive goes to the storage root, the working folder's parent.
  SpaceWatch watch(*env.disk, settings.ChecksumFile);
  base::Error e = PackItems("../" + name, *items,
                      PackOptions{.workers = seams.workers == 0 ? DefaultDeflateWorkers()
                                                                : seams.workers,
                                  .key = key->has_value() ? &key->value() : nullptr,
                                  .watch = &watch,
                                  .after_block_read = seams.after_block_read});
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

base::Result<std::vector<ArchiveEntry>> ListArchive(const std::string& archive_path) {
  int code = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) return std::unexpected(ZipOpenError(archive_path, code));
  ZipPtr za(raw);
  if (base::Error e = CheckArchiveCaps(za.get(), archive_path); !e.ok()) return std::unexpected(e);
  std::vector<ArchiveEntry> entries;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
      return std::unexpected(ZipError("entry " + std::to_string(i), za.get()));
    }
    entries.push_back(ArchiveEntry{st.name, st.size, EntryIsEncrypted(st)});
  }
  return entries;
}

base::Result<uint64_t> DeclaredSize(const std::vector<ArchiveEntry>& entries) {
  uint64_t total = 0;
  for (const ArchiveEntry& entry : entries) {
    if (__builtin_add_overflow(total, entry.size, &total)) {
      return std::unexpected(
          base::Error::New("the archive's entries declare more bytes than can be counted"));
    }
  }
  return total;
}

base::Error UnzipInit(const config::Settings& settings, const std::string& archive_path,
                uint64_t max_total) {
  base::Error e = CreateBackupFolder(settings);
  if (!e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  base::Result<std::optional<ArchiveKey>> key = ConfiguredArchiveKey(settings);
  if (!key) {
    logger::Error(kTag, key.error());
    return key.error();
  }
  e = unzipFiles(archive_path, settings.TmpBackupPath + "/", max_total,
                 key->has_value() ? &key->value() : nullptr);
  if (!e.ok()) {
    logger::Error(kTag, "unzip unsuccessful!");
    logger::Error(kTag, e);
    return e;
  }
  logger::Debug(kTag, "Unzipped files successfully");
  return base::Error();
}

base::Error unzipFiles(const std::string& archive_path, const std::string& target,
                 uint64_t max_total, const ArchiveKey* key) {
  int code = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) return ZipOpenError(archive_path, code);
  ZipPtr za(raw);
  if (base::Error e = CheckArchiveCaps(za.get(), archive_path); !e.ok()) return e;
  WrittenBytes written(archive_path, max_total);
  base::Result<bool> encrypted = VerifyEncryption(za.get(), key);
  if (!encrypted) return encrypted.error();
  if (!*encrypted && key != nullptr) {
    logger::Info(kTag, "archive " + archive_path + " is not encrypted; unpacked without the key");
  }

  const std::string clean_target = CleanPath(target);
  const std::string inside = clean_target == "/" ? "/" : clean_target + "/";
  std::vector<std::string> unpacked;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(za.get(), index, 0);
    if (raw_name == nullptr) return ZipError("entry " + std::to_string(i), za.get());
    const std::string name = raw_name;
    std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index_encrypted(
        za.get(), index, 0, key == nullptr ? nullptr : key->password()));
    if (zf == nullptr) return ZipError("open entry " + name, za.get());

    std::string dest = CleanPath(target + name);
    if (!dest.starts_with(inside)) {
      logger::Error(kTag, dest);
      return base::Error::New("archive entry \"" + name + "\" leads outside " + clean_target);
    }
    unpacked.push_back(dest);

    zip_uint8_t opsys = ZIP_OPSYS_DOS;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) != 0) {
      return ZipError("entry " + name, za.get());
    }
    if (EntryIsFolder(name, opsys, attributes)) {
      base::IgnoreError(MakeFolders(dest, kPrivateFolderMode));
      continue;
    }
    zip_stat_t st;
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return ZipError("entry " + name, za.get());
    }
    written.StartEntry(name, st.size);
    base::Error e = UnpackFile(zf.get(), name, dest, written);
    if (!e.ok()) return e;
    if (zip_fclose(zf.release()) != 0) return base::Error::New("read entry " + name + ": close failed");
  }
  logger::Debug(kTag, unpacked);
  return base::Error();
}

}  // namespace storage
