#include "archive/winzip_aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace archive {
namespace {

constexpr size_t kSaltLength = 16;
constexpr size_t kKeyLength = 32;
constexpr size_t kVerifierLength = 2;
constexpr int kPbkdf2Rounds = 1000;
constexpr size_t kBlock = 16;
// Counter blocks encrypted in one call: enough for the cipher to run at full
// speed, small enough to stay in the cache.
constexpr size_t kBatchBlocks = 4096;

static_assert(kSaltLength + kVerifierLength == kWinZipAesHeaderLength);

// The keys of one entry: the cipher's, the HMAC's, then the verifier.
struct DerivedKeys {
  unsigned char bytes[2 * kKeyLength + kVerifierLength] = {};
  ~DerivedKeys() { OPENSSL_cleanse(bytes, sizeof bytes); }
  const unsigned char* cipher() const { return bytes; }
  const unsigned char* mac() const { return bytes + kKeyLength; }
  const unsigned char* verifier() const { return bytes + 2 * kKeyLength; }
};

bool Derive(const char* password, const unsigned char* salt, DerivedKeys& keys) {
  return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt, kSaltLength,
                           kPbkdf2Rounds, EVP_sha1(), sizeof keys.bytes, keys.bytes) == 1;
}

// WinZip's counter mode and the HMAC over the encrypted bytes, which writer
// and reader share. OpenSSL's CTR mode counts big-endian over the whole
// block, so the key stream is made here: counter blocks through AES-ECB in
// batches, then XORed into the data.
struct EntryCipher {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac_type = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  uint64_t counter = 0;
  unsigned char pad[kBlock] = {};
  size_t pad_used = kBlock;
  std::unique_ptr<unsigned char[]> counters{new unsigned char[kBatchBlocks * kBlock]};
  std::unique_ptr<unsigned char[]> stream{new unsigned char[kBatchBlocks * kBlock]};

  EntryCipher() = default;
  EntryCipher(const EntryCipher&) = delete;
  EntryCipher& operator=(const EntryCipher&) = delete;
  ~EntryCipher() {
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(mac_type);
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(stream.get(), kBatchBlocks * kBlock);
  }

  bool Init(const DerivedKeys& keys) {
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    cipher = EVP_CIPHER_CTX_new();
    mac_type = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac = mac_type == nullptr ? nullptr : EVP_MAC_CTX_new(mac_type);
    return cipher != nullptr && mac != nullptr &&
           EVP_EncryptInit_ex(cipher, EVP_aes_256_ecb(), nullptr, keys.cipher(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
           EVP_MAC_init(mac, keys.mac(), kKeyLength, params) == 1;
  }

  // XORs the next `len` bytes of the key stream into `data`: a 16-byte block
  // holding a little-endian counter that starts at 1, encrypted.
  bool Apply(unsigned char* data, size_t len) {
    size_t i = 0;
    while (i < len && pad_used < kBlock) data[i++] ^= pad[pad_used++];
    while (i < len) {
      const size_t blocks = std::min((len - i + kBlock - 1) / kBlock, kBatchBlocks);
      FillCounters(blocks);
      int out = 0;
      if (EVP_EncryptUpdate(cipher, stream.get(), &out, counters.get(),
                            static_cast<int>(blocks * kBlock)) != 1 ||
          out != static_cast<int>(blocks * kBlock)) {
        return false;
      }
      const size_t take = std::min(blocks * kBlock, len - i);
      Xor(data + i, stream.get(), take);
      i += take;
      if (take < blocks * kBlock) {
        // The last block was used in part; the rest of it starts the next call.
        const size_t last = (blocks - 1) * kBlock;
        std::memcpy(pad, stream.get() + last, kBlock);
        pad_used = take - last;
      }
    }
    return true;
  }

  // The next `blocks` counter blocks; the upper 8 bytes of each stay 0 (no
  // entry reaches 2^64 blocks).
  void FillCounters(size_t blocks) {
    unsigned char* at = counters.get();
    for (size_t b = 0; b < blocks; ++b, at += kBlock) {
      ++counter;
      uint64_t le = counter;
      if constexpr (std::endian::native == std::endian::big) le = __builtin_bswap64(le);
      std::memcpy(at, &le, sizeof le);
      std::memset(at + sizeof le, 0, kBlock - sizeof le);
    }
  }

  // Word by word: a byte loop was a tenth of an encrypted restore.
  static void Xor(unsigned char* data, const unsigned char* key_stream, size_t len) {
    size_t k = 0;
    for (; k + sizeof(uint64_t) <= len; k += sizeof(uint64_t)) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, data + k, sizeof a);
      std::memcpy(&b, key_stream + k, sizeof b);
      a ^= b;
      std::memcpy(data + k, &a, sizeof a);
    }
    for (; k < len; ++k) data[k] ^= key_stream[k];
  }

  bool Mac(const unsigned char* data, size_t len) { return EVP_MAC_update(mac, data, len) == 1; }

  bool Code(std::array<unsigned char, kWinZipAesCodeLength>& code) {
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (EVP_MAC_final(mac, full, &n, sizeof full) != 1 || n < code.size()) return false;
    std::memcpy(code.data(), full, code.size());
    return true;
  }
};

}  // namespace

// libzip (1.7.3) encrypts with AES one 16-byte block per call, through an
// interface that never uses the processor's AES instructions: about 45 MB/s
// here, which would add a third to a backup. The same format through EVP runs
// at memory speed.
struct WinZipAesWriter::Impl {
  unsigned char header[kWinZipAesHeaderLength] = {};
  EntryCipher cipher;
};

WinZipAesWriter::WinZipAesWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WinZipAesWriter::~WinZipAesWriter() = default;

base::Result<std::unique_ptr<WinZipAesWriter>> WinZipAesWriter::Start(const char* password) {
  auto impl = std::make_unique<Impl>();
  if (RAND_bytes(impl->header, kSaltLength) != 1) return base::Fail("encryption: no random salt");
  DerivedKeys keys;
  if (!Derive(password, impl->header, keys)) return base::Fail("encryption: key derivation failed");
  std::memcpy(impl->header + kSaltLength, keys.verifier(), kVerifierLength);
  if (!impl->cipher.Init(keys)) return base::Fail("encryption: cipher setup failed");
  return std::unique_ptr<WinZipAesWriter>(new WinZipAesWriter(std::move(impl)));
}

std::string_view WinZipAesWriter::Header() const {
  return {reinterpret_cast<const char*>(impl_->header), sizeof impl_->header};
}

base::Error WinZipAesWriter::Encrypt(unsigned char* data, size_t len) {
  if (!impl_->cipher.Apply(data, len)) return base::Error::New("encryption: cipher failed");
  if (!impl_->cipher.Mac(data, len)) return base::Error::New("encryption: HMAC failed");
  return base::Error();
}

base::Result<std::array<unsigned char, kWinZipAesCodeLength>> WinZipAesWriter::Finish() {
  std::array<unsigned char, kWinZipAesCodeLength> code{};
  if (!impl_->cipher.Code(code)) return base::Fail("encryption: HMAC failed");
  return code;
}

// libzip (1.7.3) decrypts one 16-byte block per call as it encrypts, about
// 82 MB/s here, and a restore reads every entry twice (authentication, then
// unpacking): this reader takes the raw bytes instead.
struct WinZipAesReader::Impl {
  EntryCipher cipher;
};

WinZipAesReader::WinZipAesReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WinZipAesReader::~WinZipAesReader() = default;

base::Result<std::unique_ptr<WinZipAesReader>> WinZipAesReader::Start(const char* password,
                                                                      std::string_view header) {
  if (header.size() != kWinZipAesHeaderLength) {
    return base::Fail("decryption: a header of " + std::to_string(header.size()) + " bytes");
  }
  const auto* salt = reinterpret_cast<const unsigned char*>(header.data());
  DerivedKeys keys;
  if (!Derive(password, salt, keys)) return base::Fail("decryption: key derivation failed");
  if (CRYPTO_memcmp(keys.verifier(), salt + kSaltLength, kVerifierLength) != 0) {
    return std::unique_ptr<WinZipAesReader>();
  }
  auto impl = std::make_unique<Impl>();
  if (!impl->cipher.Init(keys)) return base::Fail("decryption: cipher setup failed");
  return std::unique_ptr<WinZipAesReader>(new WinZipAesReader(std::move(impl)));
}

base::Error WinZipAesReader::Authenticate(const unsigned char* data, size_t len) {
  if (!impl_->cipher.Mac(data, len)) return base::Error::New("decryption: HMAC failed");
  return base::Error();
}

base::Error WinZipAesReader::Decrypt(unsigned char* data, size_t len) {
  if (!impl_->cipher.Mac(data, len)) return base::Error::New("decryption: HMAC failed");
  if (!impl_->cipher.Apply(data, len)) return base::Error::New("decryption: cipher failed");
  return base::Error();
}

base::Result<bool> WinZipAesReader::CodeMatches(std::string_view code) {
  std::array<unsigned char, kWinZipAesCodeLength> want{};
  if (!impl_->cipher.Code(want)) return base::Fail("decryption: HMAC failed");
  return code.size() == want.size() &&
         CRYPTO_memcmp(want.data(), code.data(), want.size()) == 0;
}

}  // namespace archive
