// WinZip AES-256 (AE-2) encryption of one archive entry's stored data, as the
// archive writer streams it: an 18-byte header (salt and password verifier),
// the data encrypted with AES-256 in WinZip's counter mode, and a 10-byte
// HMAC-SHA1 authentication code over the encrypted data. The keys are derived
// from the password with PBKDF2 (1000 rounds, as the format fixes) and wiped
// when the object goes. One object per entry; one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace storage {

class WinZipAesWriter {
 public:
  // Bytes the encryption adds to an entry's data: header and authentication code.
  static constexpr size_t kOverhead = 16 + 2 + 10;

  // Keys for a new entry from `password` and a fresh random salt.
  [[nodiscard]] static base::Result<std::unique_ptr<WinZipAesWriter>> Start(const char* password);
  WinZipAesWriter(const WinZipAesWriter&) = delete;
  WinZipAesWriter& operator=(const WinZipAesWriter&) = delete;
  ~WinZipAesWriter();

  // The salt and the password verifier, which open the entry's data.
  std::string_view Header() const;
  // Encrypts the next `len` bytes of the entry's data in place.
  [[nodiscard]] base::Error Encrypt(unsigned char* data, size_t len);
  // The authentication code that closes the entry's data; after the last Encrypt.
  [[nodiscard]] base::Result<std::array<unsigned char, 10>> Finish();

 private:
  struct Impl;
  explicit WinZipAesWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace storage
