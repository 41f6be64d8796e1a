// The checksum manifest checksum.md5 of a working folder: one line
// "label TAB recorded path TAB md5 in 32 lowercase hex digits LF" per staged
// file. The component backups append lines; a restore verifies the unpacked
// archive against it and gets the restore list from it. Stateless; all calls
// come from the run's main thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stage {

// Label -> the recorded paths under that label, in manifest order.
using RestoreList = std::map<std::string, std::vector<std::string>>;

// The MD5 (32 lowercase hex digits) of files of a working folder, taken as
// they were written there, by their names in the folder.
using FileDigests = std::map<std::string, std::string>;

// The result of verifying an unpacked archive.
struct ChecksumCheck {
  // True when every line verified.
  bool valid = false;
  // Filled when every listed file could be read (also when a digest differed).
  RestoreList restore_list;
};

// The staged file a manifest line stands for, relative to its working folder:
// the recorded path's base name for "nvm", label + "_" + base name otherwise.
std::string StagedFileName(std::string_view label, std::string_view recorded_path);

// The manifest of the working folder `folder`: folder + "/checksum.md5".
std::string ManifestOf(const std::string& folder);

// Creates the manifest at `manifest` empty (mode 0600) when it is missing; an
// existing one keeps its lines. Logs and returns a creation failure.
[[nodiscard]] base::Error CreateChecksumFile(const std::string& manifest);

// A digest's bytes as lowercase hex digits, as the manifest writes them.
[[nodiscard]] std::string HexDigest(const unsigned char* bytes, unsigned int len);

// The MD5 of a file's content as 32 lowercase hex digits, read in large chunks.
// Only a regular file is read (see OpenRegularFile): a FIFO never blocks it.
[[nodiscard]] base::Result<std::string> checksum(const std::string& path);

// Appends the line for a staged file to the manifest at `manifest`, which must
// exist. "nvm": `path` is the staged file itself
// and `copy_path` is unused. Any other label: `path` is the source on the hub
// and `copy_path` its staged copy; when their digests differ, the copy error is
// logged, no line is written and success is returned.
[[nodiscard]] base::Error WriteChecksum(const std::string& manifest, const std::string& label,
                                        const std::string& path, const std::string& copy_path);

// Appends the line `label TAB recorded_path TAB md5(hashed_path)`, for staged
// files whose name does not follow from a source path on the hub.
[[nodiscard]] base::Error WriteChecksumStr(const std::string& manifest, const std::string& label,
                                           const std::string& recorded_path,
                                           const std::string& hashed_path);

// The digest the manifest at `manifest` records for `label`'s `recorded_path`
// (the first such line). NotFound when the manifest or the line is missing.
[[nodiscard]] base::Result<std::string> RecordedDigest(const std::string& manifest,
                                                       std::string_view label,
                                                       std::string_view recorded_path);

// The digest the manifest at `manifest` records for the staged file `staged`
// (see StagedFileName; the last such line: a folder's manifest verifies only
// when every line of a file agrees). NotFound when the manifest or the line
// is missing.
[[nodiscard]] base::Result<std::string> DigestRecordedFor(const std::string& manifest,
                                                          std::string_view staged);

// Checks the staged file `staged` (at `path`) against the last digest
// `manifest` records for it, asking `digest_of` for the MD5 of its bytes only
// when there is one. A file the manifest does not list passes: a restore puts
// back only what its manifest lists. The error is "PATH has md5 GOT, MANIFEST
// records WANT", or what kept either digest from being known.
[[nodiscard]] base::Error CheckStagedDigest(
    const std::string& manifest, std::string_view staged, const std::string& path,
    const std::function<base::Result<std::string>()>& digest_of);

// The MD5 of `bytes` as 32 lowercase hex digits.
[[nodiscard]] base::Result<std::string> Md5Of(std::string_view bytes);

// Verifies `folder` + "/checksum.md5" against the files in `folder`.
// A line's fields are split at its TAB characters. Logs every failure.
[[nodiscard]] ChecksumCheck CheckChecksum(const std::string& folder);

// The same for the lines whose label is among `only` (every line when it is
// empty): the others are neither read nor listed, though a malformed line
// still fails the whole manifest.
[[nodiscard]] ChecksumCheck CheckChecksum(const std::string& folder,
                                          const std::vector<std::string>& only);

// The same, a file's digest taken from `taken` when it holds the file, and
// read from the file otherwise; what is reported, and the order, stay as above.
[[nodiscard]] ChecksumCheck CheckChecksum(const std::string& folder,
                                          const std::vector<std::string>& only,
                                          const FileDigests& taken);

}  // namespace stage
