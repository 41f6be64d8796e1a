/*
 * Keeps the manifest of a backup folder, a text file with one line of label, recorded path and MD5
 * digest per file, and verifies staged files against it. On the writing side CreateChecksumFile
 * comes first, then WriteChecksum or WriteChecksumStr appends a line per file. On the reading side
 * CheckChecksum goes through the whole manifest and builds the list to restore, while
 * RecordedDigest, DigestRecordedFor and CheckStagedDigest look up a single file. StagedFileName
 * ties the two sides together: the name of a staged file is not stored but worked out again from
 * the label and the recorded path, so a change to it makes existing backups unverifiable.
 */
#include "stage/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/strings.h"
#include "logger/logging.h"
#include "stage/files.h"
#include "stage/private_mode.h"

namespace stage {
namespace {

constexpr char kTag[] = "util";
constexpr size_t kReadChunk = 256 * 1024;

// Deleters for std::unique_ptr, so that the OpenSSL objects are released on every return path,
// including the early error returns.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// A staged name read from an archive must name a file directly inside the
// working folder: no "/", and not the folder itself or its parent.
bool IsSafeStagedName(std::string_view name) {
  // The label is part of the name too, so a label such as "../x" is caught here by its slash even
  // when the recorded path is harmless.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The manifest, opened for appending without creating it. Logs a failure.
base::Result<base::UniqueFd> OpenManifest(const std::string& path) {
  // There is no O_CREAT, so a missing manifest is an error and CreateChecksumFile has to run
  // before any line is written.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) {
    base::Error e = base::PosixError("open " + path, errno);
    logger::Error(kTag, e);
    return std::unexpected(e);
  }
  return fd;
}

// Appends "label TAB path TAB digest", then LF. A failure of the line itself is
// logged and returned; the LF's own failure is not reported.
base::Error AppendLine(int fd, const std::string& manifest, const std::string& label,
                       const std::string& path, const std::string& digest) {
  base::Error e = base::WriteAll(fd, label + "\t" + path + "\t" + digest, "write " + manifest);
  if (!e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  base::IgnoreError(base::WriteAll(fd, "\n", "write " + manifest));
  return base::Error();
}

// Digest of `path`; a failure is logged.
base::Result<std::string> LoggedChecksum(const std::string& path) {
  base::Result<std::string> digest = checksum(path);
  if (!digest) logger::Error(kTag, digest.error());
  return digest;
}

// The white space that may surround a manifest line.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which must outlive it. TABs at the ends go as well, so a
// line whose label is empty loses that field and comes out with too few.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ManifestOf(const std::string& folder) { return folder + "/checksum.md5"; }

// Label "app" with "/etc/x.conf" gives "app_x.conf", while "nvm" gives the bare file name. Two
// recorded paths with the same label and the same last part share one staged name.
std::string StagedFileName(std::string_view label, std::string_view recorded_path) {
  std::string base = base::SplitPath(recorded_path).base;
  if (label == "nvm") return base;
  return std::string(label) + "_" + base;
}

base::Error CreateChecksumFile(const std::string& manifest) {
  base::Error e = base::CreateEmptyIfMissing(manifest, kPrivateFileMode);
  if (!e.ok()) logger::Error(kTag, e);
  return e;
}

// Writes two lower-case digits per byte, high half first, so 0x0f becomes "0f" and the 16 bytes of
// an MD5 become 32 characters. Digests are compared as text, so this form must match what existing
// manifests hold.
std::string HexDigest(const unsigned char* bytes, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xf];
  }
  return hex;
}

base::Result<std::string> checksum(const std::string& path) {
  base::Result<base::UniqueFd> opened = OpenRegularFile(path);
  if (!opened) return std::unexpected(opened.error());
  base::UniqueFd fd = std::move(*opened);
  // The fetch gives null when no loaded OpenSSL provider offers MD5; that is reported as an error,
  // not as a digest.
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    return base::Fail("md5 " + path + ": digest unavailable");
  }
  // The file is hashed in pieces through one heap buffer, so memory use does not grow with the
  // size of the file.
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadChunk);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(base::PosixError("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  fd = base::UniqueFd();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return base::Fail("md5 " + path + ": digest failed");
  return HexDigest(digest, len);
}

// Reads both files in full and records the digest of the original only when the copy has the same
// one. The line names the original path, from which StagedFileName later finds the copy.
base::Error WriteChecksum(const std::string& manifest, const std::string& label,
                          const std::string& path, const std::string& copy_path) {
  // The controller memory has no staged copy to compare against.
  if (label == "nvm") return WriteChecksumStr(manifest, label, path, path);
  // Opened ahead of the hashing, so a manifest that cannot be written fails before two possibly
  // large files are read.
  base::Result<base::UniqueFd> fd = OpenManifest(manifest);
  if (!fd) return fd.error();

  base::Result<std::string> digest = LoggedChecksum(path);
  if (!digest) return digest.error();
  base::Result<std::string> copy_digest = LoggedChecksum(copy_path);
  if (!copy_digest) return copy_digest.error();
  if (*digest != *copy_digest) {
    logger::Error(kTag, "Checksum of the original and copied files are not the same (" + *digest +
                            ":" + *copy_digest + "), Error in copying!");
    return base::Error();
  }
  return AppendLine(fd->get(), manifest, label, path, *digest);
}

// The line names recorded_path, but the digest is taken from hashed_path; the two differ when the
// bytes to hash lie somewhere other than the path to be restored.
base::Error WriteChecksumStr(const std::string& manifest, const std::string& label,
                             const std::string& recorded_path, const std::string& hashed_path) {
  base::Result<base::UniqueFd> fd = OpenManifest(manifest);
  if (!fd) return fd.error();

  base::Result<std::string> digest = LoggedChecksum(hashed_path);
  if (!digest) return digest.error();
  base::Error e = AppendLine(fd->get(), manifest, label, recorded_path, *digest);
  if (!e.ok()) return e;
  logger::Debug(kTag, label + " checksum: " + *digest);
  return base::Error();
}

base::Result<std::string> RecordedDigest(const std::string& manifest, std::string_view label,
                                         std::string_view recorded_path) {
  base::Result<std::string> text = base::ReadWholeFile(manifest);
  if (!text) return std::unexpected(text.error());
  for (const std::string& piece : base::SplitText(*text, '\n')) {
    std::vector<std::string> fields = base::SplitText(Trim(piece), '\t');
    // The first line with this exact label and path wins. Short lines are passed over here,
    // whereas CheckChecksum rejects the manifest for them; fields after the third are ignored.
    if (fields.size() >= 3 && fields[0] == label && fields[1] == recorded_path) return fields[2];
  }
  return std::unexpected(base::Error::OfKind(
      base::Error::Kind::kNotFound,
      "no digest of " + std::string(recorded_path) + " (" + std::string(label) + ") in " + manifest));
}

base::Result<std::string> DigestRecordedFor(const std::string& manifest, std::string_view staged) {
  base::Result<std::string> text = base::ReadWholeFile(manifest);
  if (!text) return std::unexpected(text.error());
  std::optional<std::string> digest;
  for (const std::string& piece : base::SplitText(*text, '\n')) {
    std::vector<std::string> fields = base::SplitText(Trim(piece), '\t');
    // Matches on the staged name worked out from each line, since the caller knows only that. The
    // loop does not stop at a match, so the last matching line wins.
    if (fields.size() >= 3 && StagedFileName(fields[0], fields[1]) == staged) digest = fields[2];
  }
  if (digest) return *digest;
  return std::unexpected(base::Error::OfKind(
      base::Error::Kind::kNotFound, "no digest of " + std::string(staged) + " in " + manifest));
}

base::Error CheckStagedDigest(const std::string& manifest, std::string_view staged,
                              const std::string& path,
                              const std::function<base::Result<std::string>()>& digest_of) {
  base::Result<std::string> want = DigestRecordedFor(manifest, staged);
  // Not found covers both a manifest without a line for this file and a missing manifest: there is
  // nothing to compare with, so the check passes. Other read failures are returned. Because this
  // comes before digest_of, the file is not hashed when no digest is recorded.
  if (!want && want.error().IsNotFound()) return {};
  if (!want) return want.error();
  base::Result<std::string> got = digest_of();
  if (!got) return got.error();
  if (*got == *want) return {};
  return base::Error::New(path + " has md5 " + *got + ", " + manifest + " records " + *want);
}

// Hashes bytes already in memory and gives the same text form as checksum(), so the two results
// can be compared directly.
base::Result<std::string> Md5Of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &len, md.get(), nullptr) != 1) {
    return base::Fail("md5: digest unavailable");
  }
  return HexDigest(digest, len);
}

// An empty list of labels means no filter: every line is checked.
ChecksumCheck CheckChecksum(const std::string& folder) { return CheckChecksum(folder, {}); }

ChecksumCheck CheckChecksum(const std::string& folder, const std::vector<std::string>& only) {
  return CheckChecksum(folder, only, FileDigests{});
}

// `taken` holds digests already worked out, keyed by staged name; a file found there is not read
// again. A manifest that cannot be read, a malformed line or a file that cannot be hashed ends the
// check at once with an empty result, while a differing digest is noted and the loop goes on.
ChecksumCheck CheckChecksum(const std::string& folder, const std::vector<std::string>& only,
                            const FileDigests& taken) {
  const std::string manifest = ManifestOf(folder);
  base::Result<std::string> text = base::ReadWholeFile(manifest);
  if (!text && text.error().IsNotFound()) {
    logger::Error(kTag, "Checksum file doesn't exist!");
    return {};
  }
  if (!text) {
    logger::Error(kTag, "Could not read checksum file to validate backup for restore!");
    return {};
  }

  RestoreList list;
  bool mismatch = false;
  for (const std::string& piece : base::SplitText(*text, '\n')) {
    // Skips empty lines, such as the piece after the final LF. A line of blanks alone is not empty
    // and falls to the field count below.
    if (piece.empty()) continue;
    // Fields lie between TABs, so a recorded path holding a blank still verifies.
    std::vector<std::string> fields = base::SplitText(Trim(piece), '\t');
    // Comes before the label filter, so a damaged line fails the check even when its label was not
    // asked for; with fewer than three fields the label itself cannot be relied on.
    if (fields.size() < 3) {
      logger::Error(kTag, "Malformed checksum line: " + piece);
      return {};
    }
    const std::string& label = fields[0];
    const std::string& recorded = fields[1];
    const std::string& want = fields[2];
    // Lines of other labels are dropped before any file access, so their staged files need not
    // exist.
    if (!only.empty() && std::find(only.begin(), only.end(), label) == only.end()) continue;
    std::string name = StagedFileName(label, recorded);
    // Must stay ahead of the join with the folder below, since the label and path come from the
    // manifest and choose which file is opened.
    if (!IsSafeStagedName(name)) {
      logger::Error(kTag, "Checksum line leads outside the backup folder: " + label + "\t" + recorded);
      return {};
    }
    const auto known = taken.find(name);
    base::Result<std::string> got =
        known != taken.end() ? known->second : checksum(folder + "/" + name);
    if (!got) {
      logger::Error(kTag, got.error());
      return {};
    }
    if (*got != want) {
      logger::Error(kTag, "Checksums of the original and backed up files are not the same. Error in copying!");
      // The loop continues, so each further file that differs is logged too.
      mismatch = true;
    }
    // A file whose digest differs is listed as well, so the list returned with a mismatch still
    // holds all the paths checked.
    list[label].push_back(recorded);
  }
  if (mismatch) {
    logger::Error(kTag, "Wrong checksum and hence, aborting restore!");
    return {false, std::move(list)};
  }
  return {true, std::move(list)};
}

}  // namespace stage
