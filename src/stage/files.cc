/*
 * Creates, narrows, copies into and empties the folders a run works with. Results travel as
 * base::Error values whose text names the failed call and the path; NarrowStorageFolders instead
 * reports through the log alone and carries on. OpenRegularFile is the gate for reading content:
 * Copy goes through it before it touches the destination. No state is shared between the calls.
 */
#include "stage/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "stage/private_mode.h"

namespace stage {
namespace {

constexpr char kTag[] = "util";

// The permission bits as four octal digits, as chmod takes them.
std::string ModeDigits(mode_t mode) {
  // The mask drops the file type bits: a folder's 040775 becomes "0775".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// stat follows links, so a dangling link looks missing here and then fails at mkdir, which finds
// the name taken. A missing parent fails there too.
base::Error EnsureFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return base::Error();
  if (errno != ENOENT) return base::PosixError("stat " + path, errno);
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) return base::PosixError("mkdir " + path, errno);
  return base::Error();
}

// A name joined to its folder; the folder's own trailing "/" is not doubled.
std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

base::Error emptyFolder(const std::string& path) {
  // Opened without O_DIRECTORY so that a plain file gets as far as the type check and is left
  // alone. A failed open is returned without a log line; a failed listing or removal is logged as
  // well.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::PosixError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    logger::Error(kTag, base::PosixError("stat " + path, errno));
    return base::Error();
  }
  if (!S_ISDIR(st.st_mode)) return base::Error();
  // The names are collected in full before the first removal, so deleting does not disturb a
  // listing in progress.
  base::Result<std::vector<std::string>> names = base::ListFolder(std::move(fd), "readdirent " + path);
  if (!names) {
    logger::Error(kTag, names.error());
    return names.error();
  }
  for (const std::string& name : *names) {
    std::string child = Join(path, name);
    std::error_code ec;
    // remove_all deletes a link itself, not what it points to. The first failure ends the loop:
    // earlier names are gone, later ones remain.
    std::filesystem::remove_all(child, ec);  // A vanished name counts as removed.
    if (ec) {
      base::Error e = base::PosixError("remove " + child, ec.value());
      logger::Error(kTag, e);
      return e;
    }
  }
  return base::Error();
}

}  // namespace

base::Error CreateFolder(const std::string& path) { return EnsureFolder(path); }

void NarrowStorageFolders(const config::Settings& settings) {
  const std::string folders[] = {settings.ChecksumFile, settings.TmpBackupPath,
                                 settings.SnapshotFile};
  for (size_t i = 0; i < std::size(folders); ++i) {
    const std::string& path = folders[i];
    // Skips an unset path and one already handled: with "/s", "/s", "/t" the second finds itself
    // at index 0. Otherwise a folder of another owner would be reported twice.
    if (path.empty() || std::find(folders, folders + i, path) != folders + i) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // Made later, private.
    // Group and other bits alone decide: 0710 leaves 010 and is narrowed, while 0700 and 0 pass
    // untouched.
    if ((st.st_mode & 077) == 0) continue;
    const std::string mode = ModeDigits(st.st_mode);
    if (st.st_uid != ::geteuid()) {
      // Not ours to change: whoever made it wider chose to. The log has no
      // warning operation; an error-level line is the one that shows at "warn".
      logger::Error(kTag, "folder " + path + " belongs to user id " + std::to_string(st.st_uid) +
                              ", not to this user: left with mode " + mode);
      continue;
    }
    // A failure is logged and the loop goes on to the next folder.
    if (::chmod(path.c_str(), kPrivateFolderMode) != 0) {
      logger::Error(kTag, base::PosixError("chmod " + path, errno));
      continue;
    }
    logger::Debug(kTag, "narrowed folder " + path + " from mode " + mode + " to 0700");
  }
}

base::Result<base::UniqueFd> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that no one writes to would wait for a writer
  // for ever. On a regular file it changes nothing.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::PosixError("open " + path, errno));
  struct stat st;
  // Asks the open descriptor, not the path, so the answer holds for the very file that is read
  // later, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PosixError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(base::PosixError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Error::OfKind(base::Error::Kind::kNotRegularFile,
                                               "read " + path + ": not a regular file"));
  }
  return fd;
}

base::Error Copy(const std::string& source, const std::string& destination) {
  // The source comes first: if it is refused, the destination is neither created nor truncated.
  base::Result<base::UniqueFd> in = OpenRegularFile(source);
  if (!in) return in.error();
  // O_TRUNC empties the destination before the first read, so the two paths must not name the same
  // file.
  base::UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                            kPrivateFileMode));
  if (!out.valid()) return base::PosixError("open " + destination, errno);
  char buf[1024];
  for (;;) {
    // A read may fill just part of the buffer, so n bytes are written, not 1024. A file of 3092
    // bytes goes over as three full buffers and 20 bytes, and the next read returns 0.
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("read " + source, errno);
    }
    if (n == 0) return base::Error();
    base::Error e = base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)),
                       "write " + destination);
    if (!e.ok()) return e;
  }
}

base::Error EmptyFolder(const std::string& path) {
  logger::Debug(kTag, path);
  return emptyFolder(path);
}

}  // namespace stage
