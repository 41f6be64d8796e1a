/*
 * Recognises backup archives by name, lists them in time order and removes the oldest beyond the
 * configured number. Pruning works on the listing, and the listing admits a file only if its name
 * passes the strict check and it is a regular file, so that check decides what may ever be
 * deleted. Listing and syncing return their errors, while pruning logs its own and carries on.
 */
#include "archive/local_archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/file_io.h"
#include "base/paths.h"
#include "config/settings.h"
#include "logger/logging.h"

namespace archive {
namespace {

constexpr char kTag[] = "retention";
constexpr std::string_view kPrefix = "zv-backup_";
constexpr std::string_view kSuffix = ".zip";
constexpr size_t kStampDigits = 14;

// The number in `digits` (digits only, checked by the caller).
int numberIn(std::string_view digits) {
  int n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// Whether the 14 digits name a moment that exists on a calendar and a clock.
bool isValidStamp(std::string_view stamp) {
  // Comes first because the substr calls below rely on all 14 characters being there.
  if (stamp.size() != kStampDigits) return false;
  // from_chars stops at the first character that is no digit, so without this "1a" would pass as
  // 1.
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::chrono::year_month_day day{std::chrono::year{numberIn(stamp.substr(0, 4))},
                                        std::chrono::month{static_cast<unsigned>(
                                            numberIn(stamp.substr(4, 2)))},
                                        std::chrono::day{static_cast<unsigned>(
                                            numberIn(stamp.substr(6, 2)))}};
  // ok() knows month lengths and leap years: 20240229 passes, 20230229 does not.
  return day.ok() && numberIn(stamp.substr(8, 2)) < 24 && numberIn(stamp.substr(10, 2)) < 60 &&
         numberIn(stamp.substr(12, 2)) <= 60;
}

}  // namespace

bool IsBackupArchiveName(std::string_view name) {
  // 10 + 14 + 4 = 28 characters. With the length fixed, what lies between prefix and suffix is
  // exactly the stamp.
  if (name.size() != kPrefix.size() + kStampDigits + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return isValidStamp(name.substr(kPrefix.size(), kStampDigits));
}

base::Result<std::vector<LocalArchive>> ListBackupArchives(const std::string& root) {
  const std::string context = "list " + root;
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::PosixError(context, errno));
  base::Result<std::vector<std::string>> names = base::ListFolder(std::move(fd), context);
  if (!names) return std::unexpected(names.error());
  std::vector<LocalArchive> archives;
  for (const std::string& name : *names) {
    if (!IsBackupArchiveName(name)) continue;
    // A link or a folder with an archive's name is not one of ours.
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. A file that has gone since the
    // listing is skipped too.
    if (::lstat((root + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    archives.push_back({.name = name, .size = static_cast<uint64_t>(st.st_size)});
  }
  // The names differ only in their fixed-width stamps: name order is time order.
  std::sort(archives.begin(), archives.end(),
            [](const LocalArchive& a, const LocalArchive& b) { return a.name < b.name; });
  return archives;
}

void PruneBackupArchives(const config::Settings& settings, const std::string& just_made) {
  // Also keeps the subtraction below from wrapping around at 0.
  if (settings.KeepLocalBackups <= 0) return;
  base::Result<std::vector<LocalArchive>> listed = ListBackupArchives(settings.ChecksumFile);
  if (!listed) {
    logger::Error(kTag, listed.error());
    return;
  }
  std::vector<LocalArchive> others;
  for (LocalArchive& archive : *listed) {
    // Taken out before counting, so it survives even when its stamp is the oldest. The others stay
    // oldest first.
    if (archive.name != just_made) others.push_back(std::move(archive));
  }
  // The one just made counts as one of those kept.
  const size_t keep_others = static_cast<size_t>(settings.KeepLocalBackups) - 1;
  // Guards the next subtraction. With five archives and a limit of 2, there are 4 others and 1 is
  // kept, so the first 3 go.
  if (others.size() <= keep_others) return;
  const size_t remove = others.size() - keep_others;
  for (size_t i = 0; i < remove; ++i) {
    const std::string path = settings.ChecksumFile + "/" + others[i].name;
    // No newer archive is removed in place of one that fails, so more than the limit may remain.
    if (::unlink(path.c_str()) != 0) {
      logger::Error(kTag, base::PosixError("remove old local archive " + path, errno));
      continue;
    }
    logger::Info(kTag, "Removed old local archive " + path + " (keepLocalBackups: " +
                           std::to_string(settings.KeepLocalBackups) + ")");
  }
}

base::Error SyncArchive(const std::string& path, const base::DiskSpace& disk) {
  if (base::Error e = disk.Sync(path); !e.ok()) return e;
  // Syncing a file does not promise that its entry in the folder is on the disk.
  return disk.Sync(base::SplitPath(path).dir);
}

}  // namespace archive
