/*
 * Appends log lines to one file and moves it aside under a time-stamped name before it grows too
 * large. Write is the way in: under the mutex it drops a descriptor that no longer matches the
 * path, opens the file if needed, rotates when the line would not fit and then writes. The private
 * methods rely on Write holding that mutex. They set fd_ and size_ together, and only once an open
 * has fully succeeded, so after a failed open the next Write starts from opening again.
 */
#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace logger {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0744;
// "2022-12-09T13-03-27.412": the stamp in a rotated file's name.
constexpr size_t kStampLen = 23;

struct PathParts {
  std::string dir;     // "." when the path has no slash.
  std::string prefix;  // "log-" for "log.log".
  std::string ext;     // ".log" for "log.log".
};

// The extension starts at the last dot: "a.b.log" gives "a.b-" and ".log". removeSurplus finds the
// rotated files by these same parts, so the naming in openNew must stay in step with it.
PathParts splitPath(const std::string& path) {
  base::PathSplit split = base::SplitPath(path);
  PathParts parts;
  parts.dir = std::move(split.dir);
  const std::string& name = split.base;
  size_t dot = name.rfind('.');
  // Without a dot the extension is empty; substr would throw on npos.
  if (dot == std::string::npos) dot = name.size();
  parts.ext = name.substr(dot);
  parts.prefix = name.substr(0, dot) + "-";
  return parts;
}

// Creates `dir` and its missing parents with kDirMode.
base::Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New(dir + ": not a directory");
  }
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting one past the last slash skips a leading "/": for "/a/b" the parts are "/a" and
    // then, at npos, the whole path.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    // A doubled or trailing slash yields a part ending in "/", whose folder was already handled.
    if (part.empty() || part.back() == '/') continue;
    // EEXIST is expected for parents that are there already, and also when another process makes
    // the folder first.
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return base::PosixError("mkdir " + part, errno);
    }
  }
  return {};
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives second 0 and
  // millisecond -1, corrected to second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// True when `s` is a stamp written by utcStamp for a real date and time.
bool validStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  // A 'd' stands for a digit; the other characters must match as they are. The check comes first
  // because num below assumes digits.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table has 29 days for February, so only the other years need a correction: 2024-02-29
  // passes, 2023-02-29 does not.
  int max_day = (month == 2 && !leap) ? 28 : kDays[month - 1];
  return day <= max_day && num(11, 2) < 24 && num(14, 2) < 60 && num(17, 2) < 60;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, int64_t max_size, int max_backups,
                               base::Clock* clock)
    : path_(std::move(path)),
      max_size_(max_size),
      max_backups_(max_backups),
      clock_(clock) {}

RotatingWriter::~RotatingWriter() = default;

base::Error RotatingWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t len = static_cast<int64_t>(line.size());
  // Refused before any file is touched: such a line would not fit even in an empty file. A line of
  // exactly max_size_ bytes is accepted.
  if (len > max_size_) {
    return base::Error::New("log line of " + std::to_string(len) +
                            " bytes exceeds the maximum file size");
  }
  // Must come before the size test below, since stillAtPath also refreshes size_ with what other
  // processes have appended.
  if (fd_.valid() && !stillAtPath()) closeFile();
  if (!fd_.valid()) {
    base::Error err = rotation_ == Rotation::kAllowed ? openExistingOrNew(len) : openForAppend();
    if (!err.ok()) return err;
  }
  // When opening has just rotated, size_ is 0 and this cannot rotate a second time. A line that
  // fills the file exactly to max_size_ still goes in.
  if (rotation_ == Rotation::kAllowed && size_ + len > max_size_) {
    base::Error err = rotate();
    if (!err.ok()) return err;
  }
  // One call for the whole line on a descriptor opened with O_APPEND, so each line lands at the
  // file's current end even when other processes write too.
  ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n < 0) return base::PosixError("write " + path_, errno);
  size_ += n;
  return {};
}

void RotatingWriter::SetRotation(Rotation rotation) {
  std::lock_guard<std::mutex> lock(mu_);
  rotation_ = rotation;
}

bool RotatingWriter::stillAtPath() {
  struct stat open_file;
  struct stat at_path;
  // A rename keeps the inode, so the open descriptor follows the moved file while the path names
  // another one or none. Device and inode together tell the two apart.
  if (::fstat(fd_.get(), &open_file) != 0 || ::stat(path_.c_str(), &at_path) != 0 ||
      open_file.st_dev != at_path.st_dev || open_file.st_ino != at_path.st_ino) {
    return false;
  }
  size_ = open_file.st_size;
  return true;
}

base::Error RotatingWriter::openForAppend() {
  base::Error err = makeDirs(splitPath(path_).dir);
  if (!err.ok()) return err;
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return base::PosixError("open " + path_, errno);
  // The file may already hold lines, so counting starts from its real size.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PosixError("stat " + path_, errno);
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

base::Error RotatingWriter::openExistingOrNew(int64_t write_len) {
  // Also done on opening, so surplus files left by earlier runs go without waiting for a rotation.
  removeSurplus();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::PosixError("stat " + path_, errno);
  }
  // Reaching the limit is enough here: with a maximum of 610, a file of 549 bytes and a line of 61
  // start a new file.
  if (st.st_size + write_len >= max_size_) return rotate();
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // A file that is there but cannot be appended to is moved aside instead.
  if (!fd.valid()) return openNew();
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

base::Error RotatingWriter::openNew() {
  PathParts parts = splitPath(path_);
  base::Error err = makeDirs(parts.dir);
  if (!err.ok()) return err;

  mode_t mode = kFileMode;
  struct stat old;
  bool had_old = ::stat(path_.c_str(), &old) == 0;
  if (had_old) {
    // Keeps only the permission bits; st_mode also holds the file type, which open does not take.
    mode = old.st_mode & 07777;
    std::string rotated =
        parts.dir + "/" + parts.prefix + utcStamp(clock_->Now()) + parts.ext;
    if (::rename(path_.c_str(), rotated.c_str()) != 0) {
      return base::PosixError("rename " + path_, errno);
    }
  }
  base::UniqueFd fd(
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd.valid()) return base::PosixError("open " + path_, errno);
  if (had_old) {
    // Only root may give the file away; for anyone else this is a no-op or
    // refused, and a log file with our own owner beats a lost line.
    (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

base::Error RotatingWriter::rotate() {
  // Closing first means that a failed openNew leaves no descriptor to the old file, and the next
  // Write opens afresh.
  closeFile();
  base::Error err = openNew();
  if (!err.ok()) return err;
  // After openNew, so that the file just moved aside counts among the backups.
  removeSurplus();
  return {};
}

void RotatingWriter::closeFile() { fd_ = base::UniqueFd(); }

void RotatingWriter::removeSurplus() {
  // Zero or a negative number keeps every rotated file.
  if (max_backups_ <= 0) return;
  PathParts parts = splitPath(path_);
  // An unreadable folder is left as it is; the next rotation tries again.
  base::Result<std::vector<std::string>> names = base::ListFolder(parts.dir);
  if (!names) return;
  std::vector<std::pair<std::string, std::string>> rotated;  // (stamp, name)
  for (std::string_view name : *names) {
    // The exact length, 4 + 23 + 4 = 31 for "log.log", guarantees that prefix, stamp and extension
    // do not overlap and that substr stays in range.
    if (name.size() != parts.prefix.size() + kStampLen + parts.ext.size()) continue;
    if (!name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) continue;
    std::string_view stamp = name.substr(parts.prefix.size(), kStampLen);
    // Keeps files that merely share the prefix and extension from being deleted.
    if (!validStamp(stamp)) continue;
    struct stat st;
    std::string full = parts.dir + "/" + std::string(name);
    // lstat does not follow links, so a symbolic link with a fitting name is left alone, as is a
    // folder.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    rotated.emplace_back(std::string(stamp), std::move(full));
  }
  if (rotated.size() <= static_cast<size_t>(max_backups_)) return;
  // Stamps have one fixed width, so their text order is their time order.
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  // Newest come first, so the files from index max_backups_ on are the oldest: with 2 backups and
  // 3 files only index 2 goes.
  for (size_t i = static_cast<size_t>(max_backups_); i < rotated.size(); ++i) {
    ::unlink(rotated[i].second.c_str());
  }
}

}  // namespace logger
