/*
 * Checks ReplacementFits against a table of sizes, each row run with the same 8 MiB reserve.
 */
#include "base/disk_space.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ReplacementFits, KeepsTheReserveOnlyForWhatGrows) {
  // The reserve bound is inclusive: 18 MiB free less 10 new leaves exactly the 8 reserved and
  // fits, while 15 leaves 5 and does not. On the full disk 0 > 0 is false and nothing grows, so it
  // fits.
  static const struct {
    const char* name;
    uint64_t free, old_size, new_size;
    bool fits;
  } kCases[] = {
      {"new file, room and reserve", 20 * kMiB, 0, 10 * kMiB, true},
      {"new file, would touch the reserve", 15 * kMiB, 0, 10 * kMiB, false},
      {"new file exactly leaves the reserve", 18 * kMiB, 0, 10 * kMiB, true},
      {"same size below the reserve", 2 * kMiB, kMiB, kMiB, true},
      {"shrinking below the reserve", 2 * kMiB, kMiB, kMiB / 2, true},
      {"same size, does not fit beside the old", kMiB / 2, kMiB, kMiB, false},
      {"grows by less than the spare", 10 * kMiB, kMiB, 2 * kMiB, true},
      {"grows into the reserve", 9 * kMiB, kMiB, 3 * kMiB, false},
      {"empty to empty on a full disk", 0, 0, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplacementFits(c.free, c.old_size, c.new_size, 8 * kMiB), c.fits);
  }
}

}  // namespace
}  // namespace base
