/*
 * Splits paths as plain text and lists the names in a folder. The path form of the listing only
 * opens the folder, then hands the descriptor to the other form, which does the reading.
 */
#include "base/paths.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

namespace base {
namespace {

// Closing the stream also closes the descriptor it was built on.
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

PathSplit SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // For "/a" the part before the slash is empty, so the root is spelled out.
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

Result<std::vector<std::string>> ListFolder(const std::string& path) {
  // The flags opendir(3) opens with.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(PosixError("open " + path, errno));
  return ListFolder(std::move(fd), "readdirent " + path);
}

Result<std::vector<std::string>> ListFolder(UniqueFd folder, std::string_view context) {
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(folder.get()));
  if (dir == nullptr) return std::unexpected(PosixError(context, errno));
  folder.release();  // The stream owns it now.
  std::vector<std::string> names;
  for (;;) {
    // A null from readdir means either the end or a failure, and only errno tells them apart. It
    // is cleared before each call because adding a name may also set it.
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(PosixError(context, errno));
  return names;
}

}  // namespace base
