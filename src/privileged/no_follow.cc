#include "privileged/no_follow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/cleanup.h"
#include "base/disk_space.h"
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

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hexOf(const unsigned char* bytes, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xf];
  }
  return hex;
}

// Copies exactly `size` bytes from `from` (read from its current offset) to
// `to`: the size is what the free-space check allowed, so a source that grows
// meanwhile is not followed, and one that shrinks is not taken as whole. The
// digest is taken of each buffer as it is written, not of a second read, so
// it speaks for the bytes the new file holds; done, it is in the result.
FileResult copyChecked(int from, int to, uint64_t size, const std::string& what,
                       const AfterCheckHook& after_first_write) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md5(EVP_MD_CTX_new());
  if (md5 == nullptr || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) {
    return failed("md5 of " + what + ": digest unavailable");
  }
  char buf[65536];
  uint64_t copied = 0;
  for (;;) {
    // The caller's SIGTERM waits blocked; a long copy ends at the next chunk.
    if (StopAsked()) {
      return failed("stopped copying " + what + ": stowline-root was asked to stop");
    }
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(base::PosixError("read " + what, errno).message());
    }
    if (n == 0) {
      if (copied != size) return failed(what + " changed while it was copied");
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(md5.get(), digest, &len) != 1) {
        return failed("md5 of " + what + ": digest failed");
      }
      return FileResult(Outcome::kDone, {}, hexOf(digest, len));
    }
    if (static_cast<uint64_t>(n) > size - copied) {
      return failed(what + " changed while it was copied");
    }
    base::Error e =
        base::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)), "write " + what);
    if (!e.ok()) return failed(e.message());
    if (EVP_DigestUpdate(md5.get(), buf, static_cast<size_t>(n)) != 1) {
      return failed("md5 of " + what + ": digest failed");
    }
    if (copied == 0 && after_first_write) after_first_write();
    copied += static_cast<uint64_t>(n);
  }
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// A nameless file in `folder` that vanishes with its descriptor, so no way
// out of the verb, SIGKILL included, leaves it behind; empty where the file
// system or kernel has no O_TMPFILE.
base::UniqueFd unnamedFile(int folder) {
  return base::UniqueFd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

// Gives the unnamed file open on `fd` the name `name` in `folder`.
int linkUnnamed(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // AT_EMPTY_PATH wants CAP_DAC_READ_SEARCH; /proc's name of the descriptor does not.
  if (errno != ENOENT && errno != EPERM) return -1;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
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

bool StopAsked() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
         sigismember(&pending, SIGHUP) == 1;
}

FileResult ReplaceFile(int source, const std::string& destination, const Ownership* owner,
                       const ReplaceHooks& hooks) {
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
  // A new file is its owner's alone until set-owner says otherwise: a reader
  // who opened it in between would keep reading whatever it later holds.
  Ownership wanted{.uid = 0, .gid = 0, .mode = 0600};
  // What the rename frees: the old content, when this name is its only one.
  uint64_t replaced = 0;
  struct stat st;
  if (::fstatat(folder->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refused(destination + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return refused(destination + " is not a regular file");
    // A second name could be another user's file linked in by the folder's
    // owner: its owner and mode are not this file's to take.
    if (owner == nullptr && st.st_nlink != 1) {
      return refused(destination + " has more than one name (a hard link)");
    }
    if (st.st_nlink == 1) replaced = static_cast<uint64_t>(st.st_size);
    wanted = {.uid = st.st_uid, .gid = st.st_gid, .mode = static_cast<mode_t>(st.st_mode & 0777)};
  } else if (errno != ENOENT) {
    return failed(base::PosixError("stat " + destination, errno).message());
  }
  if (owner != nullptr) wanted = *owner;

  struct stat from;
  if (::fstat(source, &from) != 0) {
    return failed(base::PosixError("stat the copy for " + destination, errno).message());
  }
  const auto size = static_cast<uint64_t>(from.st_size);
  // Both contents exist until the rename, so the whole copy must fit beside
  // the old one; the reserve is kept for what stays after it.
  struct statvfs fs;
  if (::fstatvfs(folder->get(), &fs) != 0) {
    return failed(base::PosixError("statvfs " + folder_path, errno).message());
  }
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (!base::ReplacementFits(free, replaced, size, kSpaceReserve)) {
    const std::string replacing =
        replaced == 0 ? "" : " beside the " + std::to_string(replaced) + " bytes it replaces";
    return refused("not enough free space in " + folder_path + " for " + destination + ": " +
                   std::to_string(size) + " bytes (" + mebibytes(size) + ") needed" + replacing +
                   ", " + std::to_string(free) + " bytes (" + mebibytes(free) + ") free and " +
                   mebibytes(kSpaceReserve) + " kept free for the hub");
  }

  base::UniqueFd out = unnamedFile(folder->get());
  const bool unnamed = out.valid();
  std::string temporary;
  for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
    temporary = temporaryName(base);
    out = base::UniqueFd(::openat(folder->get(), temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) break;
  }
  const std::string shown =
      unnamed ? "a new file in " + folder_path : folder_path + "/" + temporary;
  if (!out.valid()) return failed(base::PosixError("create " + shown, errno).message());
  // Armed once the file has a name, on every way out until the rename.
  bool named = !unnamed;
  base::Cleanup remove_temporary([&] {
    if (named) ::unlinkat(folder->get(), temporary.c_str(), 0);
  });

  FileResult copied = copyChecked(source, out.get(), size, shown, hooks.after_first_write);
  if (copied.outcome != Outcome::kDone) return copied;
  // Owner before mode: a change of owner may clear mode bits.
  if (::fchown(out.get(), wanted.uid, wanted.gid) != 0) {
    return failed(base::PosixError("chown " + shown, errno).message());
  }
  if (::fchmod(out.get(), wanted.mode) != 0) {
    return failed(base::PosixError("chmod " + shown, errno).message());
  }
  if (::fsync(out.get()) != 0) return failed(base::PosixError("sync " + shown, errno).message());
  if (StopAsked()) {
    return failed("stopped before " + destination + ": stowline-root was asked to stop");
  }
  if (hooks.after_check) hooks.after_check();
  if (unnamed) {
    for (int attempt = 0; attempt < 16 && !named; ++attempt) {
      temporary = temporaryName(base);
      named = linkUnnamed(out.get(), folder->get(), temporary) == 0;
      if (!named && errno != EEXIST) break;
    }
    if (!named) return failed(base::PosixError("link " + shown, errno).message());
  }
  const std::string linked = folder_path + "/" + temporary;
  if (base::Error e = out.Close("close " + linked); !e.ok()) return failed(e.message());
  // The rename replaces whatever entry has the name by then (a link planted
  // since the check included) and never follows it.
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), base.c_str()) != 0) {
    return failed(base::PosixError("rename " + linked + " to " + destination, errno).message());
  }
  remove_temporary.Cancel();
  // The rename itself reaches the disk with the folder; a failure here leaves
  // the new content in place, which is what was asked.
  ::fsync(folder->get());
  return copied;
}

std::vector<FileResult> SetOwnership(const std::string& path, const OwnershipRequest& request,
                                     const OwnerBounds& bounds) {
  std::string folder_path, base;
  if (!splitPath(path, folder_path, base)) return {refused(path + " is not a file path")};
  int err = 0;
  base::Result<base::UniqueFd> folder = OpenNoFollow(folder_path, O_RDONLY | O_DIRECTORY, &err);
  if (!folder) {
    if (err == ELOOP || err == ENOTDIR) return {refused(describeOpenError(path, err))};
    return {failed(base::PosixError(path, err).message())};
  }
  // The file is opened from the folder whose owner bounds it, so both are
  // the ones checked.
  base::UniqueFd fd(::openat(folder->get(), base.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    err = errno;
    if (err == ELOOP) return {refused(describeOpenError(path, err))};
    return {failed(base::PosixError(path, err).message())};
  }
  struct stat st, dir;
  if (::fstat(fd.get(), &st) != 0 || ::fstat(folder->get(), &dir) != 0)
    return {failed(base::PosixError("stat " + path, errno).message())};
  if (!S_ISREG(st.st_mode)) return {refused(path + " is not a regular file")};
  if (st.st_nlink != 1) return {refused(path + " has more than one name (a hard link)")};

  std::vector<FileResult> problems;
  bool changed = false;
  if (request.owner) {
    const auto [uid, gid] = *request.owner;
    // The folder's owner and group give a file only to a user or group other
    // than root: a file given to root is out of reach of the users who could
    // give it back, and only the configuration may choose that.
    const bool user_ok =
        uid == st.st_uid || (uid == dir.st_uid && uid != 0) ||
        std::find(bounds.users.begin(), bounds.users.end(), uid) != bounds.users.end();
    const bool group_ok =
        gid == st.st_gid || (gid == dir.st_gid && gid != 0) ||
        std::find(bounds.groups.begin(), bounds.groups.end(), gid) != bounds.groups.end();
    if (!user_ok) {
      problems.push_back(refused("user " + request.user_name + " is neither the owner of " +
                                 path + " nor of its folder, nor allowed for it"));
    } else if (!group_ok) {
      problems.push_back(refused("group " + request.group_name + " is neither the group of " +
                                 path + " nor of its folder, nor allowed for it"));
    } else if (::fchown(fd.get(), uid, gid) != 0) {
      problems.push_back(failed(base::PosixError("chown " + path, errno).message()));
    } else {
      changed = true;
    }
  }
  if (request.mode) {
    const mode_t mode = *request.mode;
    const auto had = static_cast<mode_t>(st.st_mode & 0777);
    if ((mode & 07000) != 0) {
      problems.push_back(refused("a mode with set-id or sticky bits for " + path));
    } else if ((mode & 022 & ~had) != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "mode %04o would let group or others write ",
                    static_cast<unsigned>(mode));
      char now[16];
      std::snprintf(now, sizeof now, " (now %04o)", static_cast<unsigned>(had));
      problems.push_back(refused(text + path + now));
    } else if (::fchmod(fd.get(), mode) != 0) {
      problems.push_back(failed(base::PosixError("chmod " + path, errno).message()));
    } else {
      changed = true;
    }
  }
  if (changed && ::fsync(fd.get()) != 0) {
    problems.push_back(failed(base::PosixError("sync " + path, errno).message()));
  }
  return problems;
}

}  // namespace privileged
