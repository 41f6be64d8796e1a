#include "archive/zip_unpack.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <stop_token>
#include <thread>

#include "archive/archive_key.h"
#include "archive/parallel_deflate.h"
#include "archive/winzip_aes.h"
#include "archive/zip_handle.h"
#include "base/env.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "logger/progress_line.h"
#include "stage/files.h"
#include "stage/manifest.h"
#include "stage/private_mode.h"

namespace archive {
namespace {

constexpr char kTag[] = "util";
constexpr size_t kCopyChunk = 64 * 1024;

constexpr char kKeyDoesNotOpen[] = "the archive is encrypted and this hub's key does not open it";

std::string FailedAuthentication(const std::string& name) {
  return "archive entry \"" + name + "\" failed its authentication check";
}

// The archive opened for reading. libzip reports a directory record whose
// size or offset is marked as kept in a zip64 field (0xFFFFFFFF) while the
// record holds no such field with the code of a missing file; the file
// being there tells the two apart.
base::Result<ZipPtr> OpenToRead(const std::string& archive_path) {
  int code = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (raw != nullptr) return ZipPtr(raw);
  struct stat st;
  if (code == ZIP_ER_NOENT && ::stat(archive_path.c_str(), &st) == 0) {
    return base::Fail("open " + archive_path +
                      ": the archive is damaged: an entry's directory record marks a size or "
                      "offset as kept in a zip64 field, and has no zip64 field");
  }
  return std::unexpected(ZipOpenError(archive_path, code));
}

// What the central directory says of an encrypted entry, once libzip has
// read its WinZip AES field into the encryption and compression methods.
struct AesEntry {
  zip_uint64_t index = 0;
  std::string name;
  zip_uint16_t method = ZIP_CM_STORE;  // Of the data inside the encryption.
  uint64_t stored = 0;                 // Header, encrypted data and code.
  uint64_t size = 0;                   // Unpacked, as declared.
  // The CRC of the unpacked data where the entry keeps one. AE-1 always
  // does; AE-2 may store 0 in its place, since a CRC tells something of
  // short content: 7-Zip always does, libzip and so our writer below 20
  // bytes. libzip hides which version the field names, so a CRC of 0 is taken
  // as none: the authentication code is what proves the data.
  std::optional<uint32_t> crc;

  uint64_t data() const { return stored - kWinZipAesHeaderLength - kWinZipAesCodeLength; }
};

// The AES facts of entry `index`, and the rules an entry of an encrypted
// archive must follow before any of its bytes is read. WinZip AES
// authenticates the encrypted bytes only, never the headers: an entry whose
// method says it is not AES, or whose sizes or inner method do not fit its
// data, was changed by someone without the key.
base::Result<AesEntry> DescribeAesEntry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) != 0) {
    return std::unexpected(ZipError("entry " + std::to_string(index), za));
  }
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
  if ((st.valid & kNeeded) != kNeeded) {
    return std::unexpected(ZipError("entry " + std::to_string(index), za));
  }
  AesEntry entry;
  entry.index = index;
  entry.name = st.name;
  entry.method = st.comp_method;
  entry.stored = st.comp_size;
  entry.size = st.size;
  if ((st.valid & ZIP_STAT_CRC) != 0 && st.crc != 0) entry.crc = st.crc;
  // A plain entry beside encrypted ones was put there by someone without
  // the key; so was one under a weaker or unauthenticated method, or one
  // whose method no longer says AES (libzip reads the WinZip AES field only
  // under that method).
  const zip_uint16_t encryption =
      (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 ? st.encryption_method : ZIP_EM_NONE;
  if (encryption != ZIP_EM_AES_256) {
    return base::Fail("archive entry \"" + entry.name +
                      "\" is not encrypted with WinZip AES-256 as the rest of the archive is");
  }
  if (entry.method != ZIP_CM_DEFLATE && entry.method != ZIP_CM_STORE) {
    return base::Fail("archive entry \"" + entry.name + "\" names compression method " +
                      std::to_string(entry.method) + " inside its encryption, neither Deflate nor "
                      "stored");
  }
  // Too short to hold its salt, verifier and code: cut.
  if (entry.stored < kWinZipAesHeaderLength + kWinZipAesCodeLength) {
    return base::Fail(FailedAuthentication(entry.name));
  }
  // Stored data is its content: a method changed from Deflate to stored
  // shows in the sizes, where the code cannot see it.
  if (entry.method == ZIP_CM_STORE && entry.data() != entry.size) {
    return base::Fail("archive entry \"" + entry.name + "\" is stored, but holds " +
                      std::to_string(entry.data()) + " bytes where its directory declares " +
                      std::to_string(entry.size));
  }
  return entry;
}

// Exactly `len` of an entry's raw bytes. Never a read past the entry's end:
// for a stored entry libzip checks the raw bytes there against the CRC and
// size of the unpacked content, which they are not.
base::Error ReadRaw(zip_file_t* zf, const std::string& name, unsigned char* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    const zip_int64_t n = zip_fread(zf, out + got, len - got);
    if (n < 0) return base::Error::New("read entry " + name + ": " + zip_file_strerror(zf));
    if (n == 0) return base::Error::New(FailedAuthentication(name));
    got += static_cast<size_t>(n);
  }
  return base::Error();
}

// An encrypted entry opened for its raw bytes, the header read. `reader` is
// null when the key's verifier does not match the header's.
struct OpenedAesEntry {
  std::unique_ptr<zip_file_t, ZipFileClose> file;
  std::unique_ptr<WinZipAesReader> reader;
};

base::Result<OpenedAesEntry> OpenAesEntry(zip_t* za, const AesEntry& entry, const ArchiveKey& key) {
  OpenedAesEntry opened;
  opened.file.reset(zip_fopen_index(za, entry.index, ZIP_FL_ENCRYPTED));
  if (opened.file == nullptr) return std::unexpected(ZipError("open entry " + entry.name, za));
  unsigned char header[kWinZipAesHeaderLength];
  base::Error e = ReadRaw(opened.file.get(), entry.name, header, sizeof header);
  if (!e.ok()) return std::unexpected(e);
  base::Result<std::unique_ptr<WinZipAesReader>> reader = WinZipAesReader::Start(
      key.password(), std::string_view(reinterpret_cast<const char*>(header), sizeof header));
  if (!reader) return std::unexpected(reader.error());
  opened.reader = std::move(*reader);
  return opened;
}

// Whether the entry's last bytes are the code of what `reader` took.
base::Error CheckCode(zip_file_t* zf, const AesEntry& entry, WinZipAesReader& reader) {
  char code[kWinZipAesCodeLength];
  base::Error e = ReadRaw(zf, entry.name, reinterpret_cast<unsigned char*>(code), sizeof code);
  if (!e.ok()) return e;
  base::Result<bool> matches = reader.CodeMatches(std::string_view(code, sizeof code));
  if (!matches) return matches.error();
  return *matches ? base::Error() : base::Error::New(FailedAuthentication(entry.name));
}

// Authenticates entry's encrypted bytes with HMAC-SHA1, without decrypting
// them. `opened_before` tells a wrong key (the first entry does not open)
// from a damaged entry (a later one does not, with the key that opened others).
// A stop asked for ends it between chunks, its result then of no use.
base::Error VerifyEncryptedEntry(zip_t* za, const AesEntry& entry, const ArchiveKey& key,
                                 bool opened_before, const std::stop_token& stop) {
  base::Result<OpenedAesEntry> opened = OpenAesEntry(za, entry, key);
  if (!opened) return opened.error();
  if (opened->reader == nullptr) {
    return base::Error::New(opened_before ? FailedAuthentication(entry.name) : kKeyDoesNotOpen);
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kCopyChunk]);
  for (uint64_t left = entry.data(); left > 0 && !stop.stop_requested();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunk));
    base::Error e = ReadRaw(opened->file.get(), entry.name, buf.get(), n);
    if (e.ok()) e = opened->reader->Authenticate(buf.get(), n);
    if (!e.ok()) return e;
    left -= n;
  }
  return CheckCode(opened->file.get(), entry, *opened->reader);
}

// The authentication of an encrypted archive's entries (HMAC-SHA1 over every
// stored byte), in directory order, on a thread of its own that runs ahead of
// the unpack: an entry is decrypted only once Verdict has passed it, while
// the entries after it are being authenticated beside its inflating. Every
// entry must be WinZip AES-256 and the key must open it and match its code.
// It stops at the first entry that fails: with several faults, the one of
// the first entry in the directory is reported, as a reading in order would.
// Without a thread the caller authenticates each entry as it asks for it. It
// holds one chunk and the archive opened for itself (a zip_t reads through
// one file position). One caller thread.
class AuthenticateAhead {
 public:
  AuthenticateAhead(const std::string& archive_path, std::vector<base::Result<AesEntry>> entries,
                    const ArchiveKey& key)
      : archive_path_(archive_path), entries_(std::move(entries)), key_(key) {}
  AuthenticateAhead(const AuthenticateAhead&) = delete;
  AuthenticateAhead& operator=(const AuthenticateAhead&) = delete;
  ~AuthenticateAhead() {
    thread_.request_stop();
    // The jthread joins as it goes.
  }

  void Start() {
    try {
      thread_ = std::jthread([this](const std::stop_token& stop) {
        while (Step(stop)) {
        }
      });
    } catch (const std::system_error& e) {
      logger::Debug(kTag, std::string("authenticating on the unpacking thread: ") + e.what());
    }
  }

  // What the directory says of entry `i`; the entry's own refusal is its verdict.
  const base::Result<AesEntry>& entry(size_t i) const { return entries_[i]; }

  // Whether entry `i` and every one before it passed, waiting for it: the
  // first failure among them otherwise.
  base::Error Verdict(size_t i) {
    while (!thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (passed_ > i || failure_) break;
      }
      if (!Step(std::stop_token())) break;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return passed_ > i || failure_.has_value(); });
    return passed_ > i ? base::Error() : *failure_;
  }

  // The first failure of all the entries, waiting for each to be looked at.
  base::Error FirstFailure() { return entries_.empty() ? base::Error() : Verdict(entries_.size() - 1); }

 private:
  // Authenticates the next entry; whether there is one after it to do.
  bool Step(const std::stop_token& stop) {
    const size_t i = next_++;
    if (i >= entries_.size()) return false;
    if (!za_) za_ = OpenToRead(archive_path_);
    base::Error e;
    if (!entries_[i]) {
      e = entries_[i].error();
    } else if (!*za_) {
      e = za_->error();
    } else {
      e = VerifyEncryptedEntry((*za_)->get(), *entries_[i], key_, i > 0, stop);
    }
    if (stop.stop_requested()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (e.ok()) {
        ++passed_;
      } else {
        failure_ = e;
      }
    }
    changed_.notify_all();
    return e.ok() && next_ < entries_.size();
  }

  const std::string archive_path_;
  const std::vector<base::Result<AesEntry>> entries_;
  const ArchiveKey& key_;
  // Step's own: on the thread once it has started, else the caller's.
  size_t next_ = 0;
  std::optional<base::Result<ZipPtr>> za_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t passed_ = 0;                    // Entries authenticated, from the first; guarded by mu_.
  std::optional<base::Error> failure_;  // The entry after them failed; guarded by mu_.
  std::jthread thread_;                 // Last: joined before the rest goes.
};

// Whether any entry is encrypted. An archive without encrypted entries
// unpacks whatever the key is (one made before encryption was turned on
// restores as before).
base::Result<bool> AnyEncrypted(zip_t* za) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return std::unexpected(ZipError("entry " + std::to_string(i), za));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return true;
    }
  }
  return false;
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
// nor a copy per level. Each folder it makes is added to `made`, when given.
base::Error MakeFolders(const std::string& path, mode_t mode,
                        std::vector<std::string>* made = nullptr) {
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
    } else if (made != nullptr) {
      made->push_back(prefix.c_str());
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

// The sum of the entries' declared sizes, for the progress line only: an
// entry that cannot be looked at counts as empty.
uint64_t DeclaredBytes(zip_t* za) {
  uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE) != 0) {
      total += st.size;
    }
  }
  return total;
}

// What an unpack has written against what it may write. libzip checks an
// entry's CRC once it has been read to its end, but not its length, so the
// directory's sizes are believed only as far as this count: no entry may
// write more than it declares, and all of them no more than the space rule
// allowed. A chunk is counted before it is written, so nothing beyond either
// bound reaches the disk.
class WrittenBytes {
 public:
  WrittenBytes(const std::string& archive_path, uint64_t max_total,
               logger::ProgressLine* progress)
      : archive_path_(archive_path),
        max_total_(max_total),
        total_left_(max_total),
        progress_(progress) {}

  uint64_t declared() const { return declared_; }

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
    if (progress_ != nullptr) progress_->Add(n);
    return base::Error();
  }

 private:
  const std::string archive_path_;
  const uint64_t max_total_;
  uint64_t total_left_;
  std::string name_;
  uint64_t declared_ = 0;
  uint64_t entry_left_ = 0;
  logger::ProgressLine* const progress_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// Writes an entry's unpacked bytes to its file and, when asked, takes their
// MD5 as they go, so that the manifest check need not read every file again.
// With a thread (the budget has a second core), the MD5 and the writes run on
// it, a few chunks behind the inflating; otherwise on the caller's. The
// caller fills Space(), hands it on with Commit, and ends each entry with
// End, which waits until all of it is written. One caller thread.
class WriteBehind {
 public:
  WriteBehind(bool digest, bool threaded) : digest_(digest), threaded_(threaded) {
    for (size_t i = 0; i < kSlots; ++i) free_.push_back(i);
    if (digest_) {
      md_.reset(EVP_MD_fetch(nullptr, "MD5", nullptr));
      ctx_.reset(EVP_MD_CTX_new());
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    // The jthread joins as it goes.
  }

  // Starts the thread; without one the work stays on the caller's thread.
  base::Error Start() {
    if (digest_ && (md_ == nullptr || ctx_ == nullptr)) return base::Error::New("md5: digest unavailable");
    if (!threaded_) return base::Error();
    try {
      thread_ = std::jthread([this] { Consume(); });
    } catch (const std::system_error& e) {
      logger::Debug(kTag, std::string("writing on the unpacking thread: ") + e.what());
      threaded_ = false;
    }
    return base::Error();
  }

  // The next entry goes to `fd`; it is written behind when it declares more
  // than a slot. Nothing of an earlier one is queued then.
  base::Error Begin(int fd, const std::string& dest, uint64_t declared) {
    // A small file costs the threads more to meet over than to write.
    behind_ = threaded_ && declared > kSlotBytes;
    with_crc_ = false;
    crc_ = crc32(0, nullptr, 0);
    fd_ = fd;
    dest_ = &dest;
    error_ = base::Error();
    if (digest_ && EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) != 1) {
      return base::Error::New("md5 " + dest + ": digest unavailable");
    }
    return base::Error();
  }

  // The entry's CRC is taken too, for crc() once it has ended.
  void TakeCrc() { with_crc_ = true; }
  uLong crc() const { return crc_; }

  // Room for kCopyChunk bytes; the same until they are committed.
  char* Space() {
    if (!held_) {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return !free_.empty(); });
      held_ = free_.front();
      free_.pop_front();
      fill_ = 0;
    }
    // Made when first taken: an archive of small files needs one.
    if (buffers_[*held_] == nullptr) buffers_[*held_].reset(new char[kSlotBytes]);
    return buffers_[*held_].get() + fill_;
  }

  // Takes the first `n` bytes of Space(). An error is the first write that
  // failed so far, of these bytes or earlier ones.
  base::Error Commit(size_t n) {
    fill_ += n;
    if (kSlotBytes - fill_ >= kCopyChunk) return base::Error();
    return HandOn();
  }

  // Waits for every committed chunk; the entry's MD5 as 32 lowercase hex
  // digits (empty when none is taken), or the first write that failed.
  base::Result<std::string> End() {
    if (held_ && fill_ > 0) {
      base::IgnoreError(HandOn());
    } else if (held_) {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(*held_);
      held_.reset();
    }
    if (behind_) {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return filled_.empty() && !busy_; });
      error_ = shared_error_;
      shared_error_ = base::Error();
    }
    if (!error_.ok()) return std::unexpected(error_);
    if (!digest_) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) {
      return base::Fail("md5 " + *dest_ + ": digest failed");
    }
    return stage::HexDigest(digest, len);
  }

 private:
  // Slots hold several chunks, so that the threads meet once per slot.
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotBytes = 8 * kCopyChunk;

  // The slot in hand, to be written.
  base::Error HandOn() {
    const size_t slot = *held_;
    held_.reset();
    if (!behind_) {
      Write(slot, fill_);
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(slot);
      return error_;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      filled_.emplace_back(slot, fill_);
      if (!shared_error_.ok()) return shared_error_;
    }
    changed_.notify_all();
    return base::Error();
  }

  // On the writing thread; the entry's fields were set before its first
  // chunk was queued, under mu_, and are not changed while any is.
  void Write(size_t slot, size_t n) {
    if (!error_.ok()) return;
    const char* data = buffers_[slot].get();
    if (digest_) EVP_DigestUpdate(ctx_.get(), data, n);
    if (with_crc_) crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    error_ = base::WriteAll(fd_, std::string_view(data, n), "write " + *dest_);
  }

  void Consume() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return !filled_.empty() || stop_; });
      if (stop_) return;
      const auto [slot, n] = filled_.front();
      filled_.pop_front();
      busy_ = true;
      error_ = shared_error_;
      lock.unlock();
      Write(slot, n);
      lock.lock();
      shared_error_ = error_;
      busy_ = false;
      free_.push_back(slot);
      changed_.notify_all();
    }
  }

  const bool digest_;
  bool threaded_;
  bool behind_ = false;  // The entry in hand goes to the thread: the caller's.
  std::unique_ptr<char[]> buffers_[kSlots];
  std::unique_ptr<EVP_MD, MdFree> md_;
  // The entry in hand: set by the caller between entries, used by Write.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  int fd_ = -1;
  const std::string* dest_ = nullptr;
  bool with_crc_ = false;
  uLong crc_ = 0;
  base::Error error_;                  // Write's own: on the thread for an entry written behind.
  std::optional<size_t> held_;         // The caller's slot, and how much of it is
  size_t fill_ = 0;                    // filled: the caller's.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<size_t> free_;                        // Guarded by mu_.
  std::deque<std::pair<size_t, size_t>> filled_;  // Slot and size; guarded by mu_.
  bool busy_ = false;                              // A chunk being written; guarded by mu_.
  bool stop_ = false;                              // Guarded by mu_.
  base::Error shared_error_;                       // The first failed write; guarded by mu_.
  std::jthread thread_;                            // Last: joined before the rest goes.
};

// Where an entry's unpacked bytes go: counted, then handed to the writer,
// which takes their CRC when asked for (beside the digest, off the inflating
// thread).
class EntrySink {
 public:
  EntrySink(WriteBehind& writer, WrittenBytes& written) : writer_(writer), written_(written) {}
  void TakeCrc() { writer_.TakeCrc(); }
  // Where the next bytes may be made in place, up to kCopyChunk of them.
  char* Space() { return writer_.Space(); }
  // The first `n` bytes of Space() are the entry's next ones.
  base::Error Commit(size_t n) {
    base::Error e = written_.Count(static_cast<uint64_t>(n));
    if (!e.ok()) return e;
    made_ += n;
    return writer_.Commit(n);
  }
  base::Error Put(const char* data, size_t n) {
    while (n > 0) {
      const size_t part = std::min(n, kCopyChunk);
      std::memcpy(Space(), data, part);
      if (base::Error e = Commit(part); !e.ok()) return e;
      data += part;
      n -= part;
    }
    return base::Error();
  }
  // Waits until every byte is written; the digest (see WriteBehind::End).
  // Once only: a later call gives the same.
  const base::Result<std::string>& Finish() {
    if (!finished_) finished_ = writer_.End();
    return *finished_;
  }
  uint64_t made() const { return made_; }
  // Once finished.
  uLong crc() const { return writer_.crc(); }

 private:
  WriteBehind& writer_;
  WrittenBytes& written_;
  uint64_t made_ = 0;
  std::optional<base::Result<std::string>> finished_;
};

base::Error CopyEntry(zip_file_t* zf, const std::string& name, EntrySink& sink) {
  for (;;) {
    zip_int64_t n = zip_fread(zf, sink.Space(), kCopyChunk);
    if (n < 0) return base::Error::New("read entry " + name + ": " + zip_file_strerror(zf));
    if (n == 0) return base::Error();
    base::Error e = sink.Commit(static_cast<size_t>(n));
    if (!e.ok()) return e;
  }
}

// Inflates raw Deflate data as it comes, handing on what it makes. Bytes
// after the end of the stream are ignored, as libzip's own inflater does.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }

  base::Error Start(const std::string& name) {
    name_ = name;
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
      return base::Error::New("read entry " + name + ": the inflater cannot start");
    }
    ready_ = true;
    return base::Error();
  }

  base::Error Take(unsigned char* data, size_t len, EntrySink& sink) {
    if (ended_) return base::Error();
    zs_.next_in = data;
    zs_.avail_in = static_cast<uInt>(len);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(sink.Space());
      zs_.avail_out = static_cast<uInt>(kCopyChunk);
      const int r = inflate(&zs_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        return base::Error::New("read entry " + name_ + ": Decompression error");
      }
      const size_t made = kCopyChunk - zs_.avail_out;
      if (made > 0) {
        base::Error e = sink.Commit(made);
        if (!e.ok()) return e;
      }
      if (r == Z_STREAM_END) {
        ended_ = true;
        return base::Error();
      }
      if (r == Z_BUF_ERROR || (zs_.avail_in == 0 && zs_.avail_out != 0)) return base::Error();
    }
  }

  bool ended() const { return ended_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  std::string name_;
};

// Reads and decrypts an entry's raw bytes on a thread of its own, a few
// chunks ahead of the inflating and writing, and checks its authentication
// code again at the end: on two cores the unpack pass of an encrypted
// archive then takes the time of a plain one. The consumer takes chunks with
// Next and hands each back with Done before the next; the destructor stops
// the thread and waits for it.
class DecryptAhead {
 public:
  // A chunk of decrypted bytes; empty once the entry has been read to its end
  // and its code matched.
  struct Chunk {
    const unsigned char* data = nullptr;
    size_t size = 0;
  };

  DecryptAhead(zip_file_t* zf, const AesEntry& entry, WinZipAesReader& reader)
      : zf_(zf), entry_(entry), reader_(reader) {
    for (size_t i = 0; i < kSlots; ++i) {
      buffers_[i].reset(new unsigned char[kChunk]);
      free_.push_back(i);
    }
  }
  DecryptAhead(const DecryptAhead&) = delete;
  DecryptAhead& operator=(const DecryptAhead&) = delete;
  ~DecryptAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  base::Error Start() {
    try {
      thread_ = std::thread([this] { Produce(); });
    } catch (const std::system_error& e) {
      return base::Error::New("read entry " + entry_.name + ": no thread to decrypt it: " +
                              e.what());
    }
    return base::Error();
  }

  base::Result<Chunk> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return !filled_.empty() || finished_; });
    if (filled_.empty()) {
      if (!error_.ok()) return std::unexpected(error_);
      return Chunk{};
    }
    const auto [slot, size] = filled_.front();
    filled_.pop_front();
    taken_ = slot;
    return Chunk{buffers_[slot].get(), size};
  }

  void Done() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(taken_);
    }
    changed_.notify_all();
  }

 private:
  // Chunks of several reads each, so that the threads meet once per chunk.
  static constexpr size_t kSlots = 4;
  static constexpr size_t kChunk = 4 * kCopyChunk;

  void Produce() {
    base::Error e;
    for (uint64_t left = entry_.data(); left > 0 && e.ok();) {
      size_t slot = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return !free_.empty() || stop_; });
        if (stop_) return;
        slot = free_.front();
        free_.pop_front();
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      e = ReadRaw(zf_, entry_.name, buffers_[slot].get(), n);
      if (e.ok()) e = reader_.Decrypt(buffers_[slot].get(), n);
      if (e.ok()) {
        left -= n;
        {
          std::lock_guard<std::mutex> lock(mu_);
          filled_.emplace_back(slot, n);
        }
        changed_.notify_all();
      }
    }
    if (e.ok()) e = CheckCode(zf_, entry_, reader_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      error_ = e;
      finished_ = true;
    }
    changed_.notify_all();
  }

  zip_file_t* const zf_;
  const AesEntry& entry_;
  WinZipAesReader& reader_;
  std::unique_ptr<unsigned char[]> buffers_[kSlots];
  size_t taken_ = 0;  // The consumer's.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<size_t> free_;                        // Guarded by mu_.
  std::deque<std::pair<size_t, size_t>> filled_;  // Slot and size; guarded by mu_.
  bool finished_ = false;                          // Guarded by mu_.
  bool stop_ = false;                              // Guarded by mu_.
  base::Error error_;                              // Guarded by mu_.
};

// The unpack pass of an encrypted entry, already authenticated: decrypts its
// raw bytes, inflates them when they are Deflate, and checks again what the
// authentication pass proved (the archive could have changed since), then
// what the headers promise: the declared size, and the CRC where the entry
// keeps one.
base::Error CopyAesEntry(zip_t* za, const AesEntry& entry, const ArchiveKey& key, EntrySink& sink) {
  base::Result<OpenedAesEntry> opened = OpenAesEntry(za, entry, key);
  if (!opened) return opened.error();
  if (opened->reader == nullptr) return base::Error::New(FailedAuthentication(entry.name));
  Inflater inflater;
  if (entry.method == ZIP_CM_DEFLATE) {
    if (base::Error e = inflater.Start(entry.name); !e.ok()) return e;
  }
  if (entry.crc) sink.TakeCrc();
  DecryptAhead ahead(opened->file.get(), entry, *opened->reader);
  if (base::Error e = ahead.Start(); !e.ok()) return e;
  for (;;) {
    base::Result<DecryptAhead::Chunk> chunk = ahead.Next();
    if (!chunk) return chunk.error();
    if (chunk->size == 0) break;
    // zlib reads through a non-const pointer without writing.
    auto* data = const_cast<unsigned char*>(chunk->data);
    base::Error e = entry.method == ZIP_CM_STORE
                        ? sink.Put(reinterpret_cast<const char*>(data), chunk->size)
                        : inflater.Take(data, chunk->size, sink);
    ahead.Done();
    if (!e.ok()) return e;
  }
  if (entry.method == ZIP_CM_DEFLATE && !inflater.ended()) {
    return base::Error::New("read entry " + entry.name + ": Premature end of Deflate data");
  }
  if (!sink.Finish()) return sink.Finish().error();
  if (sink.made() != entry.size) {
    return base::Error::New("archive entry \"" + ShownName(entry.name) + "\" holds " +
                            std::to_string(sink.made()) + " bytes where its directory declares " +
                            std::to_string(entry.size));
  }
  if (entry.crc && sink.crc() != *entry.crc) {
    return base::Error::New("read entry " + entry.name + ": CRC error");
  }
  return base::Error();
}

// A plain Deflate entry read raw and inflated here rather than by libzip,
// so that its CRC is taken beside its digest, off the inflating thread; the
// checks libzip makes at the end are made here: the stream's end, the
// declared size, the CRC.
base::Error CopyDeflatedEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                              uint64_t size, uint32_t crc, EntrySink& sink) {
  std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (zf == nullptr) return ZipError("open entry " + name, za);
  Inflater inflater;
  if (base::Error e = inflater.Start(name); !e.ok()) return e;
  sink.TakeCrc();
  std::unique_ptr<unsigned char[]> in(new unsigned char[kCopyChunk]);
  for (;;) {
    const zip_int64_t n = zip_fread(zf.get(), in.get(), kCopyChunk);
    if (n < 0) return base::Error::New("read entry " + name + ": " + zip_file_strerror(zf.get()));
    if (n == 0) break;
    if (base::Error e = inflater.Take(in.get(), static_cast<size_t>(n), sink); !e.ok()) return e;
  }
  if (!inflater.ended()) {
    return base::Error::New("read entry " + name + ": Premature end of Deflate data");
  }
  if (!sink.Finish()) return sink.Finish().error();
  if (sink.made() != size) {
    return base::Error::New("archive entry \"" + ShownName(name) + "\" holds " +
                            std::to_string(sink.made()) + " bytes where its directory declares " +
                            std::to_string(size));
  }
  if (sink.crc() != crc) return base::Error::New("read entry " + name + ": CRC error");
  if (zip_fclose(zf.release()) != 0) return base::Error::New("read entry " + name + ": close failed");
  return base::Error();
}

// A new file is private whatever mode its entry records: only this run and
// the tools it starts read the unpacked files, and the app files' real modes
// travel in app_file.info, which the restore applies. An existing file keeps
// its own bits. `copy` fills the file. Returns the MD5 of what was written
// when `writer` takes one.
// What an unpack made, for an encrypted one to take back when it is refused.
struct Made {
  std::vector<std::string> files;
  std::vector<std::string> folders;  // Parents before their children.

  // Removes the files, then the folders, deepest first.
  void Remove() const {
    for (const std::string& f : files) ::unlink(f.c_str());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
  }
};

template <typename Copy>
base::Result<std::string> UnpackFile(const std::string& dest, WrittenBytes& written,
                                     WriteBehind& writer, Made& made, const Copy& copy) {
  base::Error e = MakeFolders(base::SplitPath(dest).dir, stage::kPrivateFolderMode, &made.folders);
  if (!e.ok()) return std::unexpected(e);
  base::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, stage::kPrivateFileMode));
  if (!fd.valid()) return std::unexpected(base::PosixError("open " + dest, errno));
  made.files.push_back(dest);
  if (e = writer.Begin(fd.get(), dest, written.declared()); !e.ok()) return std::unexpected(e);
  EntrySink sink(writer, written);
  e = copy(sink);
  base::Result<std::string> digest = sink.Finish();
  base::Error closed = fd.Close("close " + dest);
  if (!e.ok()) return std::unexpected(e);
  if (!digest) return digest;
  if (!closed.ok()) return std::unexpected(closed);
  return digest;
}

}  // namespace

base::Result<std::vector<ArchiveEntry>> ListArchive(const std::string& archive_path) {
  base::Result<ZipPtr> opened = OpenToRead(archive_path);
  if (!opened) return std::unexpected(opened.error());
  ZipPtr za = std::move(*opened);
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
                uint64_t max_total, const base::Env* env, stage::FileDigests* digests) {
  base::Error e = stage::CreateFolder(settings.TmpBackupPath);
  if (!e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  base::Result<std::optional<ArchiveKey>> key = ConfiguredArchiveKey(settings);
  if (!key) {
    logger::Error(kTag, key.error());
    return key.error();
  }
  logger::ProgressLine progress(env != nullptr ? env->progress_fd : -1,
                                env != nullptr ? env->clock : nullptr, "unpacking", 0);
  e = unzipFiles(archive_path, settings.TmpBackupPath + "/", max_total,
                 key->has_value() ? &key->value() : nullptr, &progress, digests);
  progress.Finish();
  if (!e.ok()) {
    logger::Error(kTag, "unzip unsuccessful!");
    logger::Error(kTag, e);
    return e;
  }
  logger::Debug(kTag, "Unzipped files successfully");
  return base::Error();
}

base::Error unzipFiles(const std::string& archive_path, const std::string& target,
                 uint64_t max_total, const ArchiveKey* key, logger::ProgressLine* progress,
                 stage::FileDigests* digests) {
  base::Result<ZipPtr> opened = OpenToRead(archive_path);
  if (!opened) return opened.error();
  ZipPtr za = std::move(*opened);
  if (base::Error e = CheckArchiveCaps(za.get(), archive_path); !e.ok()) return e;
  WrittenBytes written(archive_path, max_total, progress);
  if (progress != nullptr && progress->shown()) progress->SetTotal(DeclaredBytes(za.get()));
  base::Result<bool> encrypted = AnyEncrypted(za.get());
  if (!encrypted) return encrypted.error();
  if (*encrypted && key == nullptr) return base::Error::New(kKeyDoesNotOpen);
  if (!*encrypted && key != nullptr) {
    logger::Info(kTag, "archive " + archive_path + " is not encrypted; unpacked without the key");
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::optional<AuthenticateAhead> ahead;
  if (*encrypted) {
    std::vector<base::Result<AesEntry>> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
      entries.push_back(DescribeAesEntry(za.get(), static_cast<zip_uint64_t>(i)));
    }
    ahead.emplace(archive_path, std::move(entries), *key);
    ahead->Start();
  }

  const std::string clean_target = CleanPath(target);
  const std::string inside = clean_target == "/" ? "/" : clean_target + "/";
  std::vector<std::string> unpacked;
  if (digests != nullptr) digests->clear();
  // Inflating and the digest are each about the other's cost: with a second
  // core, the digest and the writes go to it.
  WriteBehind writer(digests != nullptr, digests != nullptr && DefaultDeflateWorkers() > 1);
  if (base::Error e = writer.Start(); !e.ok()) return e;
  Made made;
  auto unpack = [&]() -> base::Error {
    for (zip_int64_t i = 0; i < count; ++i) {
      const zip_uint64_t index = static_cast<zip_uint64_t>(i);
      const char* raw_name = zip_get_name(za.get(), index, 0);
      if (raw_name == nullptr) return ZipError("entry " + std::to_string(i), za.get());
      const std::string name = raw_name;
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
        base::IgnoreError(MakeFolders(dest, stage::kPrivateFolderMode, &made.folders));
        continue;
      }
      zip_stat_t st;
      if (zip_stat_index(za.get(), index, 0, &st) != 0 ||
          (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD)) != (ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD)) {
        return ZipError("entry " + name, za.get());
      }
      written.StartEntry(name, st.size);
      base::Result<std::string> digest;
      if (ahead) {
        // No byte is decrypted before its entry's code has matched.
        if (base::Error e = ahead->Verdict(index); !e.ok()) return e;
        const AesEntry& entry = *ahead->entry(index);
        digest = UnpackFile(dest, written, writer, made, [&](EntrySink& sink) {
          return CopyAesEntry(za.get(), entry, *key, sink);
        });
      } else if (st.comp_method == ZIP_CM_DEFLATE && (st.valid & ZIP_STAT_CRC) != 0) {
        digest = UnpackFile(dest, written, writer, made, [&](EntrySink& sink) {
          return CopyDeflatedEntry(za.get(), index, name, st.size, st.crc, sink);
        });
      } else {
        std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za.get(), index, 0));
        if (zf == nullptr) return ZipError("open entry " + name, za.get());
        digest = UnpackFile(dest, written, writer, made,
                            [&](EntrySink& sink) { return CopyEntry(zf.get(), name, sink); });
        if (digest && zip_fclose(zf.release()) != 0) {
          return base::Error::New("read entry " + name + ": close failed");
        }
      }
      if (!digest) return digest.error();
      // A later entry of the same name replaces the file, and its digest.
      if (digests != nullptr) (*digests)[dest.substr(inside.size())] = std::move(*digest);
    }
    return base::Error();
  };
  base::Error e = unpack();
  if (!e.ok() && ahead) {
    // An entry that fails its authentication is what an encrypted archive
    // reports before any other fault, and nothing of it stays, as when every
    // code was checked before the first file was written. Any other fault
    // leaves what was written, as a plain archive's does.
    if (base::Error failed = ahead->FirstFailure(); !failed.ok()) {
      e = failed;
      made.Remove();
    }
  }
  if (!e.ok()) return e;
  logger::Debug(kTag, unpacked);
  return base::Error();
}

}  // namespace archive
