// WinZip AES-256 of one archive entry's stored data: an 18-byte header (salt
// and password verifier), the data encrypted with AES-256 in WinZip's counter
// mode, and a 10-byte HMAC-SHA1 authentication code over the encrypted data.
// The keys are derived from the password with PBKDF2 (1000 rounds, as the
// format fixes) and wiped when the object goes. The writer encrypts an entry
// as the archive writer streams it; the reader authenticates or decrypts one
// entry's raw bytes. One object per entry; one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace archive {

// The parts of an entry's stored data around the encrypted bytes.
inline constexpr size_t kWinZipAesHeaderLength = 16 + 2;
inline constexpr size_t kWinZipAesCodeLength = 10;

class WinZipAesWriter {
 public:
  // Bytes the encryption adds to an entry's data: header and authentication code.
  static constexpr size_t kOverhead = kWinZipAesHeaderLength + kWinZipAesCodeLength;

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
  [[nodiscard]] base::Result<std::array<unsigned char, kWinZipAesCodeLength>> Finish();

 private:
  struct Impl;
  explicit WinZipAesWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WinZipAesReader {
 public:
  // Keys for the entry whose stored data starts with `header` (salt and
  // verifier, kWinZipAesHeaderLength bytes). Null when the password's
  // verifier does not match the header's: another password, or a changed
  // header. A match is no proof of the password (two bytes); the code is.
  [[nodiscard]] static base::Result<std::unique_ptr<WinZipAesReader>> Start(const char* password,
                                                                           std::string_view header);
  WinZipAesReader(const WinZipAesReader&) = delete;
  WinZipAesReader& operator=(const WinZipAesReader&) = delete;
  ~WinZipAesReader();

  // Takes the next `len` encrypted bytes into the authentication code only.
  [[nodiscard]] base::Error Authenticate(const unsigned char* data, size_t len);
  // Takes them into the code and decrypts them in place.
  [[nodiscard]] base::Error Decrypt(unsigned char* data, size_t len);
  // Whether `code`, the entry's last bytes, is the code of the bytes taken.
  // Call once, after the last Authenticate or Decrypt.
  [[nodiscard]] base::Result<bool> CodeMatches(std::string_view code);

 private:
  struct Impl;
  explicit WinZipAesReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace archive
