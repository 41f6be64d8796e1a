/*
 * Decides whether the writes of a run fit on the file systems they go to, both ahead of the
 * writing and during it. CheckFreeSpace and CheckReplacements ask the DiskSpace for free bytes,
 * keep their tallies by device so that paths on one file system share one budget, and return an
 * error at the first shortfall. SpaceWatch::Before belongs ahead of a write to an archive and
 * carries its byte count and its first failure from call to call. Sums in these checks go through
 * AddBytes, so a need too large to count compares as too large instead of wrapping to a small
 * number.
 */
#include "stage/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "config/settings.h"

namespace stage {
namespace {

std::string Mebibytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

uint64_t AddBytes(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
  return sum;
}

base::Error CheckFreeSpace(const std::vector<SpaceNeed>& needs, const base::DiskSpace& disk) {
  struct Sum {
    std::string path;  // The first path named for this file system.
    uint64_t bytes = 0;
    uint64_t free = 0;
  };
  std::map<uint64_t, Sum> per_device;
  // The map is sorted by device number, so this keeps the order in which the needs first named
  // each device; it decides which shortfall is reported when there are several.
  std::vector<uint64_t> order;
  for (const SpaceNeed& need : needs) {
    base::Result<base::FilesystemSpace> fs = disk.Query(need.path);
    if (!fs) return fs.error().WithPrefix("free space of " + need.path + ": ");
    // An entry that already exists is left alone: the path and free figure of the first need stay,
    // and later needs add only their bytes.
    auto [it, inserted] = per_device.try_emplace(fs->device, Sum{need.path, 0, fs->free});
    if (inserted) order.push_back(fs->device);
    it->second.bytes = AddBytes(it->second.bytes, need.bytes);
  }
  for (uint64_t device : order) {
    const Sum& sum = per_device[device];
    // Needs of 5 MiB and 7 MiB with the 8 MiB reserve make 20 MiB, which passes with exactly 20
    // MiB free.
    const uint64_t needed = AddBytes(sum.bytes, kStorageReserve);
    if (needed > sum.free) {
      return base::Error::New("not enough free space in " + sum.path + ": the run needs " +
                        std::to_string(needed) + " bytes (" + Mebibytes(needed) + ", of them " +
                        Mebibytes(kStorageReserve) + " kept free for the hub), " +
                        std::to_string(sum.free) + " bytes (" + Mebibytes(sum.free) +
                        ") are free");
    }
  }
  return base::Error();
}

base::Error CheckReplacements(const std::vector<Replacement>& replacements,
                              const std::vector<SpaceNeed>& first, const base::DiskSpace& disk) {
  std::map<uint64_t, uint64_t> taken;  // By device: what `first` writes there.
  for (const SpaceNeed& need : first) {
    base::Result<base::FilesystemSpace> fs = disk.Query(need.path);
    if (!fs) return fs.error().WithPrefix("free space of " + need.path + ": ");
    taken[fs->device] = AddBytes(taken[fs->device], need.bytes);
  }
  std::map<uint64_t, uint64_t> free;  // By device: what is left as the files go back.
  for (const Replacement& r : replacements) {
    base::Result<base::FilesystemSpace> fs = disk.Query(r.path);
    if (!fs) return fs.error().WithPrefix("free space of " + r.path + ": ");
    // The free figure is taken once per device. Later replacements still query, but only to learn
    // their device, and go on from the running figure.
    auto [it, inserted] = free.try_emplace(fs->device, fs->free);
    if (inserted) {
      const uint64_t before = taken[fs->device];
      // The counts are unsigned, so earlier writes larger than the free space must give 0 here,
      // not a huge wrapped number.
      it->second = it->second > before ? it->second - before : 0;
    }
    uint64_t& left = it->second;
    if (!base::ReplacementFits(left, r.old_size, r.new_size, kStorageReserve)) {
      const bool grows = r.new_size > r.old_size;
      // This figure serves the message only; ReplacementFits has already decided. Growing from 1
      // MiB to 2 MiB shows the larger of 2 MiB and 1 + 8 MiB, so 9 MiB.
      const uint64_t needed =
          grows ? std::max(r.new_size, AddBytes(r.new_size - r.old_size, kStorageReserve))
                : r.new_size;
      const std::string folder = std::filesystem::path(r.path).parent_path().string();
      return base::Error::New(
          "not enough free space in " + folder + " to put back " + r.path + ": it needs " +
          std::to_string(needed) + " bytes (" + Mebibytes(needed) +
          (grows ? ", of them " + Mebibytes(kStorageReserve) + " kept free for the hub" : "") +
          "), " + std::to_string(left) + " bytes (" + Mebibytes(left) + ") are free");
    }
    if (r.new_size > r.old_size) {
      left -= r.new_size - r.old_size;
    } else {
      left = AddBytes(left, r.old_size - r.new_size);
    }
  }
  return base::Error();
}

ListedFiles ListedFilesSize(const config::Settings& settings) {
  ListedFiles listed;
  for (const auto& [app, lists] : settings.Apps) {
    auto files = lists.find("files");
    if (files == lists.end()) continue;
    for (const std::string& path : files->second) {
      struct stat st;
      // stat follows symbolic links, so a link to a regular file counts with the size of its
      // target, while folders and devices are skipped.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      listed.bytes += static_cast<uint64_t>(st.st_size);
      ++listed.count;
    }
  }
  return listed;
}

base::Error SpaceWatch::Before(uint64_t bytes) {
  if (!stopped_.ok()) return stopped_;
  // Both counters start at 0, so the first call looks before anything is written.
  if (written_ >= next_look_) {
    base::Result<base::FilesystemSpace> fs = disk_.Query(path_);
    if (!fs) {
      stopped_ = fs.error().WithPrefix("free space of " + path_ + ": ");
      return stopped_;
    }
    // The limit is 8 MiB plus 128 KiB, 8519680 bytes; exactly that much free still passes.
    if (fs->free < AddBytes(kStorageReserve, 2 * kLookEvery)) {
      stopped_ = base::Error::OfKind(
          base::Error::Kind::kNoSpace,
          "not enough free space in " + path_ + ": stopped writing the archive after " +
              std::to_string(written_) + " bytes (" + Mebibytes(written_) + "), " +
              std::to_string(fs->free) + " bytes (" + Mebibytes(fs->free) + ") are free and " +
              Mebibytes(kStorageReserve) + " are kept free for the hub");
      return stopped_;
    }
    next_look_ = AddBytes(written_, kLookEvery);
  }
  // Reached only when the write may go ahead, so the count in an error leaves out the refused
  // bytes.
  written_ = AddBytes(written_, bytes);
  return base::Error();
}

}  // namespace stage
