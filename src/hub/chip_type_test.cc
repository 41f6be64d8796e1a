/*
 * Table test of ExtractChipType: each row feeds it one programmer output and compares the returned
 * string exactly, so an empty result and "0" stay distinct.
 */
#include "hub/chip_type.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

TEST(ExtractChipType, Table) {
  struct Case {
    const char* name;
    std::string_view output;
    const char* type;
  };
  // The label takes 10 of the 15 characters, which leaves five for the type and its comma. In
  // "Chip type:  12," the comma has index 14 and counts; the extra digit in "Chip type:  123,xx"
  // moves it to 15, giving "0".
  const Case cases[] = {
      {"type 5", "Opening /dev/x\nChip type: 5, chip version: 0\nDone\n", "5"},
      {"type 7", "Chip type: 7, chip version: 0\n", "7"},
      {"two labels, the last counts", "Chip type: 5, v 1\nChip type: 7, v 2\n", "7"},
      {"two labels, the last has no comma in reach", "Chip type: 5, v 1\nChip type: 123456,\n",
       "0"},
      {"comma as the fifteenth character", "Chip type:  12,", "12"},
      {"comma just out of reach", "Chip type:  123,xx", "0"},
      {"tab and blanks trimmed", "Chip type:\t 5\t, more", "5"},
      {"empty text between label and comma", "Chip type:,    ", ""},
      {"fewer than 15 characters left", "Chip type: 5,", "0"},
      {"exactly 15 characters", "Chip type: 5,  ", "5"},
      {"no label (device missing)", "Error: cannot open /dev/zelvano/Z-Wave\n", "0"},
      {"empty output", "", "0"},
      {"label in other case", "chip type: 5, version\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractChipType(c.output), c.type);
  }
}

}  // namespace
}  // namespace hub
