#include "base/secret_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"

namespace base {
namespace {

// A token or key is a few hundred bytes at most; a bigger file is a mistake.
constexpr size_t kMaxSecretBytes = 64 * 1024;

// Reads everything up to kMaxSecretBytes straight into `out`, whose storage is
// sized once so that no reallocation leaves a copy of the secret behind.
Error readAll(int fd, const std::string& name, std::string& out) {
  out.assign(kMaxSecretBytes + 1, '\0');
  size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      Error error = PosixError("cannot read secret file " + name, errno);
      WipeSecret(out);
      return error;
    }
  }
  if (have > kMaxSecretBytes) {
    WipeSecret(out);
    return Error::New("secret file " + name + " is larger than " + std::to_string(kMaxSecretBytes) +
                      " bytes");
  }
  out.resize(have);
  return Error();
}

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path, size_t min_length) {
  const bool from_stdin = path == "-";
  const std::string name = from_stdin ? "standard input" : path;
  UniqueFd owned;
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open; the
    // regular-file check below refuses it.
    owned =
        UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!owned.valid()) {
      int err = errno;
      if (err == ELOOP) return Fail("secret file " + name + " is a symbolic link");
      return std::unexpected(PosixError("cannot open secret file " + name, err));
    }
    fd = owned.get();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return std::unexpected(PosixError("cannot stat secret file " + name, errno));
  if (!from_stdin && !S_ISREG(st.st_mode))
    return Fail("secret file " + name + " is not a regular file");
  // Standard input may be a pipe or a terminal; a regular file redirected into
  // it is held to the same rule as a named one.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    ::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail("secret file " + name + " may be read by group or others (mode " + mode +
                "); allow its owner only (chmod 600)");
  }
  std::string secret;
  if (Error read = readAll(fd, name, secret); !read.ok()) return std::unexpected(read);
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (secret.empty()) return Fail("secret file " + name + " is empty");
  if (secret.size() < min_length) {
    WipeSecret(secret);
    return Fail("secret file " + name + " is shorter than " + std::to_string(min_length) +
                " bytes");
  }
  return secret;
}

void WipeSecret(std::string& secret) {
  // The whole capacity: bytes past size() may still hold what was cut off.
  secret.resize(secret.capacity());
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace base
