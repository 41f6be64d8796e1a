#include "storage/winzip_aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace storage {
namespace {

constexpr size_t kSaltLength = 16;
constexpr size_t kKeyLength = 32;
constexpr size_t kVerifierLength = 2;
constexpr int kPbkdf2Rounds = 1000;
constexpr size_t kBlock = 16;
// Counter blocks encrypted in one call: enough for the cipher to run at full
// speed, small enough to stay in the cache.
constexpr size_t kBatchBlocks = 4096;

}  // namespace

// libzip (1.7.3) encrypts with AES one 16-byte block per call, through an
// interface that never uses the processor's AES instructions: about 45 MB/s
// here, which would add a third to a backup. The same format through EVP runs
// at memory speed.
struct WinZipAesWriter::Impl {
  unsigned char header[kSaltLength + kVerifierLength] = {};
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac_type = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  uint64_t counter = 0;
  unsigned char pad[kBlock] = {};
  size_t pad_used = kBlock;
  std::unique_ptr<unsigned char[]> counters{new unsigned char[kBatchBlocks * kBlock]};
  std::unique_ptr<unsigned char[]> stream{new unsigned char[kBatchBlocks * kBlock]};

  ~Impl() {
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(mac_type);
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(stream.get(), kBatchBlocks * kBlock);
  }
};

WinZipAesWriter::WinZipAesWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WinZipAesWriter::~WinZipAesWriter() = default;

base::Result<std::unique_ptr<WinZipAesWriter>> WinZipAesWriter::Start(const char* password) {
  auto impl = std::make_unique<Impl>();
  if (RAND_bytes(impl->header, kSaltLength) != 1) return base::Fail("encryption: no random salt");
  unsigned char keys[2 * kKeyLength + kVerifierLength];
  if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), impl->header,
                        kSaltLength, kPbkdf2Rounds, EVP_sha1(), sizeof keys, keys) != 1) {
    return base::Fail("encryption: key derivation failed");
  }
  std::memcpy(impl->header + kSaltLength, keys + 2 * kKeyLength, kVerifierLength);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  impl->cipher = EVP_CIPHER_CTX_new();
  impl->mac_type = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  impl->mac = impl->mac_type == nullptr ? nullptr : EVP_MAC_CTX_new(impl->mac_type);
  const bool ok =
      impl->cipher != nullptr && impl->mac != nullptr &&
      EVP_EncryptInit_ex(impl->cipher, EVP_aes_256_ecb(), nullptr, keys, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(impl->cipher, 0) == 1 &&
      EVP_MAC_init(impl->mac, keys + kKeyLength, kKeyLength, params) == 1;
  OPENSSL_cleanse(keys, sizeof keys);
  if (!ok) return base::Fail("encryption: cipher setup failed");
  return std::unique_ptr<WinZipAesWriter>(new WinZipAesWriter(std::move(impl)));
}

std::string_view WinZipAesWriter::Header() const {
  return {reinterpret_cast<const char*>(impl_->header), sizeof impl_->header};
}

base::Error WinZipAesWriter::Encrypt(unsigned char* data, size_t len) {
  Impl& s = *impl_;
  size_t i = 0;
  while (i < len && s.pad_used < kBlock) data[i++] ^= s.pad[s.pad_used++];
  while (i < len) {
    // WinZip's counter mode: a 16-byte block holding a little-endian counter
    // that starts at 1, encrypted to give the key stream.
    const size_t blocks = std::min((len - i + kBlock - 1) / kBlock, kBatchBlocks);
    std::memset(s.counters.get(), 0, blocks * kBlock);
    for (size_t b = 0; b < blocks; ++b) {
      ++s.counter;
      for (size_t k = 0; k < 8; ++k) {
        s.counters[b * kBlock + k] = static_cast<unsigned char>(s.counter >> (8 * k));
      }
    }
    int out = 0;
    if (EVP_EncryptUpdate(s.cipher, s.stream.get(), &out, s.counters.get(),
                          static_cast<int>(blocks * kBlock)) != 1 ||
        out != static_cast<int>(blocks * kBlock)) {
      return base::Error::New("encryption: cipher failed");
    }
    const size_t take = std::min(blocks * kBlock, len - i);
    for (size_t k = 0; k < take; ++k) data[i + k] ^= s.stream[k];
    i += take;
    if (take < blocks * kBlock) {
      // The last block was used in part; the rest of it starts the next call.
      const size_t last = (blocks - 1) * kBlock;
      std::memcpy(s.pad, s.stream.get() + last, kBlock);
      s.pad_used = take - last;
    }
  }
  if (EVP_MAC_update(s.mac, data, len) != 1) return base::Error::New("encryption: HMAC failed");
  return base::Error();
}

base::Result<std::array<unsigned char, 10>> WinZipAesWriter::Finish() {
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(impl_->mac, full, &n, sizeof full) != 1 || n < 10) {
    return base::Fail("encryption: HMAC failed");
  }
  std::array<unsigned char, 10> code{};
  std::memcpy(code.data(), full, code.size());
  return code;
}

}  // namespace storage
