#include "archive/archive_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/secret_file.h"
#include "config/settings.h"
#include "stage/private_mode.h"

namespace archive {
namespace {

constexpr size_t kNewKeyBytes = 32;

// Fills `buf` from the kernel's random source; blocks only until the kernel's
// pool has been seeded once after boot.
base::Error RandomBytes(unsigned char* buf, size_t len) {
  size_t have = 0;
  while (have < len) {
    ssize_t n = ::getrandom(buf + have, len - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("getrandom", errno);
    }
    have += static_cast<size_t>(n);
  }
  return base::Error();
}

}  // namespace

ArchiveKey::~ArchiveKey() { base::WipeSecret(password_); }

base::Result<ArchiveKey> ReadArchiveKey(const std::string& path) {
  base::Result<std::string> text = base::ReadSecretFile(path, ArchiveKey::kMinLength);
  if (!text) return std::unexpected(base::Error::New("encryption key: " + text.error().message()));
  // The key is one line; a second one is a mistake (two keys pasted, a
  // comment) that would otherwise silently become part of the password.
  if (text->find_first_of("\r\n") != std::string::npos) {
    base::WipeSecret(*text);
    return base::Fail("encryption key: key file " + path + " holds more than one line");
  }
  // libzip takes the password up to its first NUL, and a tab or an escape is
  // as invisible to the person who keeps the key's copy: a key is printable
  // text, as --new-key writes it. The error names neither the character nor
  // its place: both are part of the key.
  if (std::any_of(text->begin(), text->end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    base::WipeSecret(*text);
    return base::Fail("encryption key: key file " + path +
                      " holds a NUL or another control character; a key is one line of "
                      "printable characters");
  }
  return ArchiveKey(std::move(*text));
}

base::Result<std::optional<ArchiveKey>> ConfiguredArchiveKey(const config::Settings& settings) {
  if (settings.EncryptionKeyFile.empty()) return std::optional<ArchiveKey>();
  base::Result<ArchiveKey> key = ReadArchiveKey(settings.EncryptionKeyFile);
  if (!key) return std::unexpected(key.error());
  return std::optional<ArchiveKey>(std::move(*key));
}

base::Error WriteNewArchiveKey(const std::string& path) {
  // O_EXCL refuses an existing file and, with O_NOFOLLOW, a link planted at
  // the path, whatever it points to.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     stage::kPrivateFileMode));
  if (!fd.valid()) {
    if (errno == EEXIST) {
      return base::Error::New("key file " + path + " already exists; it is left as it is");
    }
    return base::PosixError("create key file " + path, errno);
  }
  // The creation mask could only narrow the mode; fchmod makes it exact.
  base::Error e;
  if (::fchmod(fd.get(), stage::kPrivateFileMode) != 0) e = base::PosixError("chmod " + path, errno);

  unsigned char raw[kNewKeyBytes];
  if (e.ok()) e = RandomBytes(raw, sizeof raw);
  std::string line;
  // Room for the text and its newline from the start: a reallocation would
  // leave a copy of the key in freed memory.
  line.reserve(base::EncodedSize(kNewKeyBytes) + 2);
  if (e.ok()) {
    base::AppendBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), &line);
    line += '\n';
    e = base::WriteAll(fd.get(), line, "write " + path);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  base::WipeSecret(line);
  if (e.ok() && ::fsync(fd.get()) != 0) e = base::PosixError("fsync " + path, errno);
  if (base::Error closed = fd.Close("close " + path); e.ok()) e = closed;
  if (!e.ok()) ::unlink(path.c_str());
  return e;
}

}  // namespace archive
