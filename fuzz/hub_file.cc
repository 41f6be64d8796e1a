// The hub's description file, read for the cloud service's address.
#include <cstdint>

#include "config/settings.h"
#include "fuzz_support.h"

// Overwrites one scratch file with the input, loads it into fresh settings and requires UploadPath
// to be CloudRootURL plus a fixed suffix, even for malformed input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ProcessScratch().path() + "/hub.json";
  fuzz::WriteFile(path, fuzz::AsText(data, size));
  config::Settings settings;
  config::StoragePathConfigFile(settings, path);
  fuzz::Check(settings.UploadPath == settings.CloudRootURL + "/hub/backups/",
              "the upload path does not follow the cloud address");
  return 0;
}
