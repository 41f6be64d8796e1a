// The tool's configuration file, read at start-up.
#include <cstdint>
#include <sstream>

#include "config/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ProcessScratch().path() + "/config.json";
  fuzz::WriteFile(path, fuzz::AsText(data, size));
  config::Settings settings;
  std::ostringstream out;
  base::Error err = config::ReadConfigFile(settings, path, out);
  // Every refusal is reported to the user as well as returned.
  if (!err.ok()) fuzz::Check(out.str().find(err.message()) != std::string::npos, "a refusal was not reported");
  return 0;
}
