// The key that encrypts the backup archives: the text of the file that the
// configuration's "encryptionKeyFile" names, used as the WinZip AES password
// of every entry. An ArchiveKey owns the only copy of that text in our memory
// and wipes it when destroyed; hold one only while an archive is being packed
// or unpacked. Stateless functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace config {
struct Settings;
}

namespace archive {

class ArchiveKey {
 public:
  // A key file's text is at least this long; `--new-key` writes 44 characters.
  static constexpr size_t kMinLength = 32;

  // Takes over `password` (the key file's one line, without its newline).
  explicit ArchiveKey(std::string password) : password_(std::move(password)) {}
  ArchiveKey(ArchiveKey&& other) noexcept = default;
  ArchiveKey& operator=(ArchiveKey&&) = delete;
  ArchiveKey(const ArchiveKey&) = delete;
  ArchiveKey& operator=(const ArchiveKey&) = delete;
  ~ArchiveKey();

  // NUL-terminated, for libzip. Never log, print or pass it on.
  const char* password() const { return password_.c_str(); }

 private:
  std::string password_;
};

// Reads the key file at `path`: it must be a regular file that group and
// others cannot read, holding one line of at least kMinLength printable
// characters (one trailing newline is dropped; no NUL or other control
// character, bytes from 0x80 on are taken as they are, for UTF-8 text). An error names the file and what is wrong,
// never any of its content.
[[nodiscard]] base::Result<ArchiveKey> ReadArchiveKey(const std::string& path);

// This hub's key: empty when the configuration names no key file, else
// ReadArchiveKey(settings.EncryptionKeyFile).
[[nodiscard]] base::Result<std::optional<ArchiveKey>> ConfiguredArchiveKey(
    const config::Settings& settings);

// Makes a new key file at `path`: 32 bytes from the kernel's random source,
// in base64, and a newline, in a new file of mode 0600. An existing file or a
// link at `path` is refused and left as it is; a failed write leaves no file.
[[nodiscard]] base::Error WriteNewArchiveKey(const std::string& path);

}  // namespace archive
