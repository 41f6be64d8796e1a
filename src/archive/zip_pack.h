// Packing the backup archive: the top-level files of TmpBackupPath, and the
// app files where they live, into "zv-backup_YYYYMMDDhhmmss.zip" in its parent
// folder. Files are streamed, never held whole in memory. All calls come from
// the run's main thread; none changes the process's working directory.
// Unpacking is archive/zip_unpack.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"

namespace config {
struct Settings;
}

namespace base {
struct Env;
}

namespace archive {

class ArchiveKey;

// An app file packed from where it lives, with no staged copy: read once,
// that read giving both its entry and its manifest line. It is opened only
// when its turn to be read comes, and closed after its last block, so the
// number of app files is not bounded by the open-file limit.
struct LiveFile {
  std::string entry{};  // The entry's name, "<app>_<base name>".
  std::string path{};   // Where it lives; its manifest line records it.
  std::string label{};  // Its manifest line's label: the app.
  uint64_t size = 0;    // Its size when listed: the most of it that is packed.
};

// What tests change in ZipInit's packing.
struct PackSeams {
  unsigned workers = 0;  // 0: DefaultDeflateWorkers().
  // Called after each block's read with the pipeline's entry number and the
  // bytes of it read so far (see DeflatePipeline::SetAfterBlockRead).
  std::function<void(size_t, uint64_t)> after_block_read{};
};

// Packs the files of TmpBackupPath (opened relative to the folder, whatever
// the working directory) and the `live` app files, sorted by entry name, into
// "<TmpBackupPath>/../zv-backup_<local time by env.clock, 14 digits>.zip",
// encrypted when the settings name a key file (its key is read here, and wiped once the archive is written).
// With app files, the manifest "checksum.md5" is the last entry: each app
// file's line is appended to it from the read that packed the file (a file
// that grows is packed as long as it was when listed, one that shrinks as far
// as it was read, its line matching either way; one that is gone when its turn
// comes keeps an empty entry, gets no line and is logged), so the lines are
// known only once the app files have been read. App entries record what a
// staged copy would: mode 0600 and the packing's time by env.clock.
// While the archive is written, the free space of the storage root
// (ChecksumFile) is watched through env.disk: the writing stops before it
// would reach into kStorageReserve, the partial archive is removed and the
// error is "not enough free space in ..." with the bytes written and free.
// A stop signal (base/stop_signal.h) noted while the archive is written ends
// the writing at the next block and takes the signal: no archive is left and
// the error is "write PATH: packing stopped: the run received SIGTERM".
// Returns the archive's name without a folder part.
[[nodiscard]] base::Result<std::string> ZipInit(const config::Settings& settings, const base::Env& env,
                                          std::vector<LiveFile> live = {},
                                          const PackSeams& seams = {});

// Writes the archive at `archive_path` (mode 0600, replacing an existing file)
// with one Deflate entry (level 6) per name, in the order given. A name that cannot be
// opened is logged and left out. A later failure ends the archive there: the
// entries before it are kept in a finished archive, and the error is returned.
// Content is read while the archive is written out at the end, so a read error
// inside a file's content leaves no archive; that error is returned too. A
// file that shrinks meanwhile is packed as far as it was read.
[[nodiscard]] base::Error zipFiles(const std::string& archive_path,
                             const std::vector<std::string>& names);
// The same with `workers` threads deflating (zipFiles above: one per usable
// CPU, DefaultDeflateWorkers).
// The archive's bytes do not depend on the number of workers. With a `key`,
// every entry is encrypted with WinZip AES-256 over its Deflate data; if that
// cannot be set up, no archive is left.
[[nodiscard]] base::Error zipFiles(const std::string& archive_path,
                             const std::vector<std::string>& names, unsigned workers,
                             const ArchiveKey* key = nullptr);

}  // namespace archive
