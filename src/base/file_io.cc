/*
 * Wraps the descriptor calls so that failures come back as an Error and early returns still close
 * what was opened. ReadWholeFile opens a path and leaves the loop to ReadAll; ReadAll and WriteAll
 * borrow the caller's descriptor and never close it.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

Error UniqueFd::Close(std::string_view context) {
  // Given up before the close, so the destructor cannot close the same number again after a
  // failure.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return PosixError(context, errno);
  return Error();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(PosixError("open " + path, errno));
  // One below max_size() keeps limit + 1 in ReadAll within what a string can reserve.
  return ReadAll(fd.get(), path, std::string().max_size() - 1);
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string content;
  // The size is only a hint: the file may still grow or shrink while read.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    content.reserve(std::min(static_cast<size_t>(st.st_size), limit + 1));
  }
  char buf[65536];
  // The bound is tested between reads, so the result may pass it by up to a buffer: with limit 10,
  // a 100-byte file can come back whole.
  while (content.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(PosixError("read " + path, errno));
    }
  }
  return content;
}

Error CreateEmptyIfMissing(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return Error();
  // Without O_EXCL or O_TRUNC, a file that appears after the stat is opened with its content kept.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return PosixError("open " + path, errno);
  return Error();
}

Error WriteAll(int fd, std::string_view data, std::string_view context) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(context, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace base
