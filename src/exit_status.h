// How a run ended, and the one place that turns it into the process's exit
// status: every run returns an Outcome, and main exits with ExitStatus of it.
#pragma once

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 255;

// Only "--status": the last backup failed, or none was ever made (0 when it
// succeeded, 255 when the status cannot be read at all).
inline constexpr int kExitNoGoodBackup = 1;

enum class Outcome {
  kSucceeded,
  kFailed,
  kNoGoodBackup,  // Only "--status".
};

[[nodiscard]] constexpr int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSucceeded:
      return kExitSuccess;
    case Outcome::kNoGoodBackup:
      return kExitNoGoodBackup;
    case Outcome::kFailed:
      break;
  }
  return kExitFailure;
}
