// Paths and folders: the one place a path is split into its folder and its
// last component, and the one reader of a folder's names. Stateless; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"

namespace base {

// A path split at its last "/", lexically (nothing is looked up).
struct PathSplit {
  // What comes before the last "/": "." when there is none, "/" when it is
  // the first character ("/a" and "/" both lie in "/").
  std::string dir;
  // What comes after the last "/", the whole path when there is none; empty
  // when the path ends in "/". Trailing slashes are not skipped.
  std::string base;
};

[[nodiscard]] PathSplit SplitPath(std::string_view path);

// The names in the folder at `path`, opened as opendir(3) opens it (a link is
// followed), without "." and "..", in the order the folder lists them. A
// failure is "open <path>: <reason>" or "readdirent <path>: <reason>".
[[nodiscard]] Result<std::vector<std::string>> ListFolder(const std::string& path);

// The same for a folder already open, which it takes over: a caller that
// must not follow links opens the folder its own way. A failure, reading or
// taking the descriptor as a folder, is "<context>: <reason>".
[[nodiscard]] Result<std::vector<std::string>> ListFolder(UniqueFd folder, std::string_view context);

}  // namespace base
