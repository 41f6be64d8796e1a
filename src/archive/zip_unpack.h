// Unpacking a backup archive into TmpBackupPath, and reading its central
// directory without unpacking. Entries are streamed, never held whole in
// memory; what an archive may hold is capped before anything is written. All
// calls come from the run's main thread; an unpack may write, decrypt and
// authenticate on threads of its own, which it ends before it returns.
// Packing is archive/zip_pack.h.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "stage/manifest.h"

namespace base {
struct Env;
}

namespace logger {
class ProgressLine;
}

namespace config {
struct Settings;
}

namespace archive {

class ArchiveKey;

// What an archive may hold. A backup holds a few dozen entries with short,
// flat names, or one per app file, which a hub may count in tens of thousands;
// an archive far beyond that is refused before anything of it is unpacked,
// with one line naming the cap it breaks.
inline constexpr uint64_t kMaxArchiveEntries = 50000;
inline constexpr size_t kMaxEntryNameBytes = 4096;
inline constexpr size_t kMaxEntryNameDepth = 64;  // Path components of one name.

// One entry of an archive's central directory.
struct ArchiveEntry {
  std::string name;
  uint64_t size = 0;  // Uncompressed, as the directory states it.
  bool encrypted = false;
};

// The entries of an archive, in central-directory order, without unpacking.
// An archive beyond the caps above is an error naming the cap.
[[nodiscard]] base::Result<std::vector<ArchiveEntry>> ListArchive(const std::string& archive_path);

// The sum of the entries' declared sizes; an error when it does not fit.
[[nodiscard]] base::Result<uint64_t> DeclaredSize(const std::vector<ArchiveEntry>& entries);

inline constexpr uint64_t kNoUnpackLimit = std::numeric_limits<uint64_t>::max();

// Makes sure TmpBackupPath exists and unpacks the archive into it, writing at
// most `max_total` bytes, with this hub's key when the settings name a key
// file. Logs "unzip unsuccessful!" and the error on failure. With `env`, the
// unpacking shows its progress line where env->progress_fd is a terminal.
// With `digests`, each file's MD5 is taken as it is written (see unzipFiles).
[[nodiscard]] base::Error UnzipInit(const config::Settings& settings, const std::string& archive_path,
                              uint64_t max_total, const base::Env* env = nullptr,
                              stage::FileDigests* digests = nullptr);

// Unpacks the archive's entries, in central-directory order, below `target`
// (ending in "/"): folder entries and missing parents are made 0700, new files
// 0600 whatever their entry records (an existing file keeps its bits). An entry whose name would lead outside
// `target` is an error naming it; nothing is ever written outside `target`.
// An archive beyond the caps is refused before anything is written. The
// bytes really written are counted: an entry that holds more than its
// directory declares, or a total beyond `max_total` (what the space rule
// allowed), stops the unpack at once with an error naming the entry; what
// was written stays for the caller to remove with the rest of the folder.
// An encrypted entry is decrypted only once its authentication code has
// matched; the codes are checked on a thread of their own, ahead of the
// unpack. Without `key`, or when `key` does not open the archive, the error
// is "the archive is encrypted and this hub's key does not open it"; an entry
// whose authentication code does not match, or a plain or otherwise encrypted
// entry among WinZip AES-256 ones, is an error naming the entry. Such an
// error is reported before any other the archive has, and what was unpacked
// before it is removed, so that the folder is left as it was. An archive without
// encrypted entries unpacks whatever `key` is (an info line says so when
// there is one). Each chunk written is added to `progress`, when given, whose
// total is set to the sum of the entries' declared sizes. With `digests`, it
// is filled with the MD5 of every file written, by its name below `target`,
// taken on the bytes as they are written (on a second thread when the CPU
// budget has two cores), for the manifest check to use instead of reading
// the files again.
[[nodiscard]] base::Error unzipFiles(const std::string& archive_path, const std::string& target,
                               uint64_t max_total = kNoUnpackLimit,
                               const ArchiveKey* key = nullptr,
                               logger::ProgressLine* progress = nullptr,
                               stage::FileDigests* digests = nullptr);

}  // namespace archive
