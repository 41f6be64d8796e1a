/*
 * Turns numeric user and group ids into names. Both functions pass their own C library call and
 * name field to one template, which owns the buffer, the retries and the errors.
 */
#include "base/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base {
namespace {

// Runs one re-entrant lookup, doubling its buffer while the entry does not fit
// (up to 1 MiB), and returns the entry's name.
template <typename Entry, typename Lookup, typename NameOf>
Result<std::string> lookUp(int size_hint_name, Lookup lookup, NameOf name_of, const char* call,
                           const std::string& missing) {
  // sysconf gives -1 when it has no figure, and the value is only a hint, so the loop may still
  // have to grow the buffer.
  long hint = ::sysconf(size_hint_name);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int rc = lookup(&entry, buf.data(), buf.size(), &found);
    // Starting from 1024, the last size tried is 1048576; ERANGE there is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // These calls return the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(PosixError(call, rc));
    // Success with no entry means that the id is unknown.
    if (found == nullptr) return Fail(missing);
    // The name points into `buf`, so it is copied before the buffer goes away.
    return std::string(name_of(*found));
  }
}

}  // namespace

Result<std::string> UserName(uid_t uid) {
  return lookUp<struct passwd>(
      _SC_GETPW_R_SIZE_MAX,
      [uid](struct passwd* pw, char* buf, size_t size, struct passwd** found) {
        return ::getpwuid_r(uid, pw, buf, size, found);
      },
      [](const struct passwd& pw) { return pw.pw_name; }, "getpwuid_r",
      "no user with id " + std::to_string(uid));
}

Result<std::string> GroupName(gid_t gid) {
  return lookUp<struct group>(
      _SC_GETGR_R_SIZE_MAX,
      [gid](struct group* gr, char* buf, size_t size, struct group** found) {
        return ::getgrgid_r(gid, gr, buf, size, found);
      },
      [](const struct group& gr) { return gr.gr_name; }, "getgrgid_r",
      "no group with id " + std::to_string(gid));
}

}  // namespace base
