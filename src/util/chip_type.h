// Reads the Z-Wave controller chip's type out of what the chip programmer
// prints ("... Chip type: 5, ..."). Pure text work; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The text between the last "Chip type:" and the first "," within the 15
// characters that begin at that label, trimmed of white space. "0" when there
// is no label, fewer than 15 characters from it to the end, or no such comma.
std::string ExtractChipType(std::string_view output);

}  // namespace util
