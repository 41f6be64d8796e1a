// The archive unpacker on arbitrary bytes, with the caps and the count of
// written bytes a restore uses, and a key, as on a hub that encrypts its
// backups: encrypted entries reach the WinZip AES reader, plain archives
// unpack as they would without a key. The seeds with encrypted entries were
// made with kFuzzKey. The target folder sits inside a scratch folder; after
// every input, nothing but the target may have changed, and the target holds
// no more than the allowance, however the archive lies.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "archive/archive_key.h"
#include "archive/zip_unpack.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// A fuzz key, not a secret.
constexpr char kFuzzKey[] = "fuzz-key-0123456789abcdefghijklmnopqrstuv";

struct Layout {
  std::string root;     // Holds everything below.
  std::string archive;  // The input, as a file beside the root.
  std::string target;   // Where the entries go; emptied after each input.
  Layout() {
    root = fuzz::ProcessScratch().path() + "/unzip";
    archive = fuzz::ProcessScratch().path() + "/in.zip";
    target = root + "/work/backup";
    fs::create_directories(target);
    fuzz::WriteFile(root + "/work/checksum.md5", "kept");
    fs::create_directories(root + "/work/snapshot");
  }
};

// Every path below `root`, with its type and size, except those inside `skip`.
std::set<std::string> Listing(const std::string& root, const std::string& skip) {
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) fuzz::Fail("cannot list the scratch folder");
    const std::string p = it->path().string();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    fs::file_status st = it->symlink_status();
    std::string entry = p + " " + std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) entry += " " + std::to_string(it->file_size());
    seen.insert(entry);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  static const Layout layout;
  fuzz::WriteFile(layout.archive, fuzz::AsText(data, size));
  static const std::set<std::string> before = Listing(layout.root, layout.target);

  // Small, so that lying entries reach it: an input of a few KiB can inflate
  // to far more.
  constexpr uint64_t kAllowance = 256 * 1024;
  static const archive::ArchiveKey key(kFuzzKey);
  base::IgnoreError(archive::unzipFiles(layout.archive, layout.target + "/", kAllowance, &key));

  fuzz::Check(Listing(layout.root, layout.target) == before,
              "unpacking changed something outside the target folder");
  // Nothing inside the target may lead out of it either, and all it holds
  // stays within the allowance.
  std::error_code ec;
  uint64_t written = 0;
  for (auto it = fs::recursive_directory_iterator(layout.target, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fuzz::Check(!it->is_symlink(), "unpacking made a symbolic link");
    if (it->is_regular_file()) written += it->file_size();
  }
  fuzz::Check(written <= kAllowance, "unpacking wrote more than it was allowed");
  // Folders may have come without write or search permission.
  for (auto it = fs::recursive_directory_iterator(layout.target, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(layout.target, ec);
  fs::create_directories(layout.target, ec);
  return 0;
}
