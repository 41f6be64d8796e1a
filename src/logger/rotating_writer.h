// A size-rotating log-file writer. Write appends one line to `path` in a single
// write(2); when the file would grow past max_size it is first moved aside to
// "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC) and a new empty file with the old
// file's mode and owner takes its place. Only the max_backups newest rotated
// files are kept. The file is opened by the first Write and stays open; a file
// that another process has moved aside is noticed before the next line, which
// then goes to the file now at `path`. Several processes may share the file:
// only a writer whose rotation is allowed ever moves it (see SetRotation).
// Thread-safe: one internal mutex covers the size check, the rotation and the write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_io.h"

namespace logger {

class RotatingWriter {
 public:
  static constexpr int64_t kDefaultMaxSize = 5 * 1024 * 1024;
  static constexpr int kDefaultMaxBackups = 2;

  // `clock` names the rotated files and must outlive the writer.
  RotatingWriter(std::string path, int64_t max_size, int max_backups, base::Clock* clock);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line`. A line longer than max_size is refused. On any failure the
  // line is lost and the next Write starts again from opening the file.
  [[nodiscard]] base::Error Write(std::string_view line);

  // kHeld: lines are appended past max_size and nothing is moved or removed,
  // for a process that writes beside another one which may be rotating. The
  // default is kAllowed.
  enum class Rotation { kAllowed, kHeld };
  void SetRotation(Rotation rotation);

  const std::string& path() const { return path_; }

 private:
  base::Error openExistingOrNew(int64_t write_len);
  // Appends to the file at path_, made when missing; never moves it.
  base::Error openForAppend();
  // False (and the file closed) when path_ no longer names the open file;
  // else takes its size as it is now, other processes' lines included.
  bool stillAtPath();
  base::Error openNew();
  base::Error rotate();
  void closeFile();
  // Deletes all but the max_backups_ newest rotated files.
  void removeSurplus();

  const std::string path_;
  const int64_t max_size_;
  const int max_backups_;
  base::Clock* const clock_;

  std::mutex mu_;
  base::UniqueFd fd_;  // Guarded by mu_.
  int64_t size_ = 0;  // Guarded by mu_.
  Rotation rotation_ = Rotation::kAllowed;  // Guarded by mu_.
};

}  // namespace logger
