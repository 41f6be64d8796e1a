#include "privileged/no_follow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/cleanup.h"
#include "base/paths.h"

namespace privileged {
namespace {

base::Result<base::UniqueFd> failWith(const std::string& path, int code, int* err) {
  if (err != nullptr) *err = code;
  return std::unexpected(base::PosixError(path, code));
}

FileResult refused(std::string message) { return {Outcome::kRefused, std::move(message)}; }
FileResult failed(std::string message) { return {Outcome::kFailed, std::move(message)}; }

// Splits an absolute path into its folder and last component.
bool splitPath(const std::string& path, std::string& folder, std::string& base) {
  if (path.empty() || path[0] != '/') return false;
  base::PathSplit split = base::SplitPath(path);
  folder = std::move(split.dir);
  base = std::move(split.base);
  return !base.empty() && base != "." && base != "..";
}

// A name for the temporary file that an earlier, interrupted run cannot have
// left: random, and created with O_EXCL anyway.
std::string temporaryName(const std::string& base) {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // Without random bytes the O_EXCL create still never reuses a name.
    bytes[0] = static_cast<unsigned char>(::getpid());
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5]);
  return "." + base + ".stowline-" + hex;
}

// Copies everything from `from` (read from its current offset) to `to`.
base::Error copyAll(int from, int to, const std::string& what) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return base::Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("read " + what, errno);
    }
    base::Error e =
        base::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)), "write " + what);
    if (!e.ok()) return e;
  }
}

std::string describeOpenError(const std::string& path, int err) {
  if (err == ELOOP) return path + " holds a symbolic link";
  if (err == ENOTDIR) return path + " has a component that is not a folder";
  return base::PosixError(path, err).message();
}

}  // namespace

base::Result<base::UniqueFd> OpenByWalk(const std::string& path, int flags, int* err) {
  if (path.empty() || path[0] != '/') return failWith(path, EINVAL, err);
  base::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return failWith(path, errno, err);
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    const bool last = slash == std::string::npos;
    std::string part = path.substr(start, last ? std::string::npos : slash - start);
    start = last ? path.size() : slash + 1;
    if (part.empty()) {
      if (last) return at;  // "/" itself, or a path that ends in "/".
      continue;
    }
    // O_NOFOLLOW makes a link in any place ELOOP, as RESOLVE_NO_SYMLINKS does.
    const int part_flags =
        last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    base::UniqueFd next(::openat(at.get(), part.c_str(), part_flags, 0600));
    if (!next.valid()) {
      int code = errno;
      // With O_DIRECTORY a link gives ENOTDIR; it is a link all the same.
      struct stat st;
      if (code == ENOTDIR && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        code = ELOOP;
      }
      return failWith(path, code, err);
    }
    at = std::move(next);
    if (last) return at;
  }
}

base::Result<base::UniqueFd> OpenNoFollow(const std::string& path, int flags, int* err) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
  // Kernels before 5.6 have no openat2: walk the path one folder at a time.
  if (errno == ENOSYS) return OpenByWalk(path, flags, err);
  return failWith(path, errno, err);
}

base::Result<base::UniqueFd> OpenRegularNoFollow(const std::string& path, Outcome* why) {
  int err = 0;
  // O_NONBLOCK: a FIFO in the file's place must not hang the open.
  base::Result<base::UniqueFd> fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, &err);
  if (!fd) {
    *why = err == ELOOP || err == ENOTDIR ? Outcome::kRefused : Outcome::kFailed;
    return base::Fail(describeOpenError(path, err));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    *why = Outcome::kFailed;
    return std::unexpected(base::PosixError("stat " + path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    *why = Outcome::kRefused;
    return base::Fail(path + " is not a regular file");
  }
  return fd;
}

FileResult ReplaceFile(int source, const std::string& destination, const Ownership* owner,
                       const AfterCheckHook& after_check) {
  std::string folder_path, base;
  if (!splitPath(destination, folder_path, base))
    return refused(destination + " is not a file path");
  int err = 0;
  base::Result<base::UniqueFd> folder = OpenNoFollow(folder_path, O_RDONLY | O_DIRECTORY, &err);
  if (!folder) {
    if (err == ENOENT) return failed("folder " + folder_path + " does not exist");
    if (err == ELOOP || err == ENOTDIR) return refused(describeOpenError(folder_path, err));
    return failed(folder.error().message());
  }
  Ownership wanted{.uid = 0, .gid = 0, .mode = 0644};
  struct stat st;
  if (::fstatat(folder->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refused(destination + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return refused(destination + " is not a regular file");
    wanted = {.uid = st.st_uid, .gid = st.st_gid, .mode = static_cast<mode_t>(st.st_mode & 0777)};
  } else if (errno != ENOENT) {
    return failed(base::PosixError("stat " + destination, errno).message());
  }
  if (owner != nullptr) wanted = *owner;

  std::string temporary;
  base::UniqueFd out;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    temporary = temporaryName(base);
    out = base::UniqueFd(::openat(folder->get(), temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) break;
  }
  const std::string shown = folder_path + "/" + temporary;
  if (!out.valid()) return failed(base::PosixError("create " + shown, errno).message());
  base::Cleanup remove_temporary([&] { ::unlinkat(folder->get(), temporary.c_str(), 0); });

  if (base::Error e = copyAll(source, out.get(), shown); !e.ok()) return failed(e.message());
  // Owner before mode: a change of owner may clear mode bits.
  if (::fchown(out.get(), wanted.uid, wanted.gid) != 0) {
    return failed(base::PosixError("chown " + shown, errno).message());
  }
  if (::fchmod(out.get(), wanted.mode) != 0) {
    return failed(base::PosixError("chmod " + shown, errno).message());
  }
  if (::fsync(out.get()) != 0) return failed(base::PosixError("sync " + shown, errno).message());
  if (base::Error e = out.Close("close " + shown); !e.ok()) return failed(e.message());
  if (after_check) after_check();
  // The rename replaces whatever entry has the name by then (a link planted
  // since the check included) and never follows it.
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), base.c_str()) != 0) {
    return failed(base::PosixError("rename " + shown + " to " + destination, errno).message());
  }
  remove_temporary.Cancel();
  // The rename itself reaches the disk with the folder; a failure here leaves
  // the new content in place, which is what was asked.
  ::fsync(folder->get());
  return {};
}

FileResult SetOwnership(const std::string& path, const Ownership& owner) {
  Outcome why = Outcome::kFailed;
  base::Result<base::UniqueFd> fd = OpenRegularNoFollow(path, &why);
  if (!fd) return {why, fd.error().message()};
  struct stat st;
  if (::fstat(fd->get(), &st) != 0)
    return failed(base::PosixError("stat " + path, errno).message());
  if (st.st_nlink != 1) return refused(path + " has more than one name (a hard link)");
  if (::fchown(fd->get(), owner.uid, owner.gid) != 0) {
    return failed(base::PosixError("chown " + path, errno).message());
  }
  if (::fchmod(fd->get(), owner.mode) != 0) {
    return failed(base::PosixError("chmod " + path, errno).message());
  }
  return {};
}

}  // namespace privileged
