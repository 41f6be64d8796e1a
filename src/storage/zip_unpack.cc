#include "storage/zip_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/file_io.h"
#include "base/paths.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "storage/archive_key.h"
#include "storage/file_utils.h"
#include "storage/private_mode.h"
#include "storage/zip_handle.h"

namespace storage {
namespace {

constexpr char kTag[] = "util";
constexpr size_t kCopyChunk = 64 * 1024;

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
  base::Error e = MakeFolders(base::SplitPath(dest).dir, kPrivateFolderMode);
  if (!e.ok()) return e;
  base::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) return base::PosixError("open " + dest, errno);
  e = CopyEntry(zf, name, fd.get(), dest, written);
  base::Error closed = fd.Close("close " + dest);
  return e.ok() ? closed : e;
}

}  // namespace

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
