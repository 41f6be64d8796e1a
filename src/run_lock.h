// The lock that keeps two runs of stowline apart: a backup or a restore holds an
// exclusive flock on one file in the storage root for as long as its process
// lives. The kernel drops the lock when the process ends, however it ends, so a
// crash never leaves a stale lock behind. One owner thread; moved, never copied.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file_io.h"

namespace config {
struct Settings;
}

// The lock file's name inside the storage root (ChecksumFile).
inline constexpr char kRunLockFile[] = "stowline-run.lock";

// Holds the lock until it is destroyed (or the process ends).
class RunLock {
 public:
  RunLock(RunLock&& other) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  friend base::Result<RunLock> AcquireRunLock(const config::Settings& settings);
  explicit RunLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the last descriptor of the open file releases the lock.
  base::UniqueFd fd_;
};

// Takes the lock without waiting. Fails at once when another process holds it
// (the message says that another run is in progress) or when the lock file
// cannot be opened; the file is created (mode 0600) when missing and never removed.
[[nodiscard]] base::Result<RunLock> AcquireRunLock(const config::Settings& settings);

// The process that holds the lock of the storage root `root`, as the kernel
// lists it in /proc/locks; empty when none does (or the lock file is missing).
// Takes no lock itself, so it never refuses a run that starts meanwhile.
[[nodiscard]] std::optional<long> RunLockHolder(const std::string& root);
