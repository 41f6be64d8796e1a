// The process's exit statuses: every run ends with one of these two.
#pragma once

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 255;
