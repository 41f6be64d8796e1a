// The chip programmer's output, read for the controller chip's type.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "hub/chip_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output = fuzz::AsText(data, size);
  std::string type = hub::ExtractChipType(output);
  // The type lies inside the window after the label: at most five characters,
  // and never anything that was not in the output.
  fuzz::Check(type.size() <= 5, "chip type longer than its window");
  if (type != "0" && !type.empty()) {
    fuzz::Check(output.find(type) != std::string_view::npos, "chip type not taken from the output");
  }
  return 0;
}
