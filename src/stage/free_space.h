// The space rule of a run: before a backup or a restore writes anything, what
// it will write is estimated and compared with the free space of each file
// system involved, keeping kStorageReserve free for the hub itself (its core
// service's database lives on the same flash). DiskSpace (src/base) is the
// seam that answers for free space. Stateless;
// the runs call it from their main thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/disk_space.h"
#include "base/error.h"

namespace config {
struct Settings;
}

namespace stage {

// Left free on every file system a run writes to.
inline constexpr uint64_t kStorageReserve = 8ull * 1024 * 1024;

// `bytes` that a run will write below `path`.
struct SpaceNeed {
  std::string path;
  uint64_t bytes = 0;
};

// a + b, or the largest count when that does not fit: a need that cannot be
// counted is larger than any free space, so it is refused.
uint64_t AddBytes(uint64_t a, uint64_t b);

// Sums the needs per file system and adds kStorageReserve once to each. The
// first file system that falls short gives an error naming the path, the bytes
// needed and the bytes free; a file system that cannot be asked is an error too.
[[nodiscard]] base::Error CheckFreeSpace(const std::vector<SpaceNeed>& needs, const base::DiskSpace& disk);

// A file of `old_size` bytes (0: none yet) at `path` that a restore replaces
// with one of `new_size`.
struct Replacement {
  std::string path;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
};

// Whether the replacements fit, in their order, each under the one rule of
// base::ReplacementFits with kStorageReserve, on the file systems that hold
// them, after `first` (what the run writes before them, such as its snapshot)
// has taken its bytes; each replacement leaves its file system with what it
// frees or takes. The first one that does not fit gives one error naming its
// folder, the bytes needed and the bytes free; a file system that cannot be
// asked is an error too.
[[nodiscard]] base::Error CheckReplacements(const std::vector<Replacement>& replacements,
                                            const std::vector<SpaceNeed>& first,
                                            const base::DiskSpace& disk);

// The sizes of the app files the settings list, as they are now; a file that
// cannot be asked counts 0 (the copy of it will fail and write nothing).
struct ListedFiles {
  uint64_t bytes = 0;
  uint64_t count = 0;
};
ListedFiles ListedFilesSize(const config::Settings& settings);

// Watches the free space of the file system that an archive is written to,
// so that the writing stops before it would reach into kStorageReserve: an
// archive of compressible data is a fraction of its sources, so no bound
// known before the writing would be close. Looks once per kLookEvery bytes
// (a statvfs per 64 KiB costs nothing beside the Deflate), and stops when
// less than the reserve and two such steps is free (what may be written until
// the next look, and the archive's last records), so that a storage root with
// the reserve and a fifth of the archive to spare is enough.
// One writing thread.
class SpaceWatch {
 public:
  static constexpr uint64_t kLookEvery = 64 * 1024;

  SpaceWatch(const base::DiskSpace& disk, std::string path) : disk_(disk), path_(std::move(path)) {}

  // Before `bytes` more are written. Once it has failed, stopped() holds the
  // error, a no-space one: "not enough free space in PATH: stopped writing the archive after
  // N bytes (...), F bytes (...) are free and 8.0 MiB are kept free for the hub".
  [[nodiscard]] base::Error Before(uint64_t bytes);
  base::Error stopped() const { return stopped_; }
  uint64_t written() const { return written_; }

 private:
  const base::DiskSpace& disk_;
  const std::string path_;
  uint64_t written_ = 0;
  uint64_t next_look_ = 0;
  base::Error stopped_;
};

}  // namespace stage
