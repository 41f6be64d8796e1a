// The Z-Wave controller chip's type, read out of what the chip programmer
// prints ("... Chip type: 5, ..."). Only the exact type "5" selects the flash
// tool for the controller memory. ExtractChipType is pure text work;
// QueryChipType runs the programmer and is called from the run's main thread.
#pragma once

#include <string>
#include <string_view>

namespace base {
struct Env;
}

namespace hub {

// The text between the last "Chip type:" and the first "," within the 15
// characters that begin at that label, trimmed of white space. "0" when there
// is no label, fewer than 15 characters from it to the end, or no such comma.
std::string ExtractChipType(std::string_view output);

// Runs "zw_programmer -s <env.paths.zwave_device> -t" and extracts the type
// from its output; "0" when it printed nothing. A failed run is not reported:
// whatever it printed still counts.
std::string QueryChipType(const base::Env& env);

}  // namespace hub
