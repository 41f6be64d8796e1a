// The process's exit statuses: every run ends with one of the first two.
#pragma once

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 255;

// Only "--status": the last backup failed, or none was ever made (0 when it
// succeeded, 255 when the status cannot be read at all).
inline constexpr int kExitNoGoodBackup = 1;
