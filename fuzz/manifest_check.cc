// The checksum manifest of an unpacked archive: its lines and the verdict.
// The working folder holds a few staged files; the manifest is the input.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "stage/manifest.h"

namespace {

struct Folder {
  config::Settings settings = fuzz::WorkingFolderSettings();
  Folder() {
    // Staged files that manifest lines may name (their digests are in the seeds).
    fuzz::WriteFile(settings.TmpBackupPath + "/nvm.bin", "nvm");
    fuzz::WriteFile(settings.TmpBackupPath + "/quorith_storage.sqlite", "db");
    fuzz::WriteFile(settings.TmpBackupPath + "/larkspan_a.conf", "");
    // A file beside the folder that no line may reach.
    fuzz::WriteFile(settings.ChecksumFile + "/outside", "x");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  static const Folder folder;
  const config::Settings& settings = folder.settings;
  fuzz::WriteFile(settings.TmpBackupPath + "/checksum.md5", fuzz::AsText(data, size));
  stage::ChecksumCheck check = stage::CheckChecksum(settings.TmpBackupPath);
  if (check.valid) {
    fuzz::Check(!check.restore_list.empty() || size == 0 ||
                    fuzz::AsText(data, size).find_first_not_of('\n') == std::string_view::npos,
                "a manifest with lines verified to an empty restore list");
  }
  // Whatever the verdict, every listed path stands for a file directly inside
  // the working folder.
  for (const auto& [label, paths] : check.restore_list) {
    for (const std::string& recorded : paths) {
      std::string name = stage::StagedFileName(label, recorded);
      fuzz::Check(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos,
                  "a restore list entry leads outside the working folder");
      fuzz::Check(std::filesystem::exists(settings.TmpBackupPath + "/" + name),
                  "a restore list entry names no staged file");
    }
  }
  return 0;
}
