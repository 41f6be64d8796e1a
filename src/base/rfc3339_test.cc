#include "base/rfc3339.h"

#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/time_zone.h"

namespace base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

struct FormatCase {
  int64_t secs;
  int64_t nanos;
  int64_t offset;
  Rfc3339Fraction fraction;
  const char* want;
};

TEST(Rfc3339, ZoneFractionAndRange) {
  constexpr auto kNone = Rfc3339Fraction::kNone;
  constexpr auto kNanos = Rfc3339Fraction::kNanoseconds;
  const FormatCase cases[] = {
      {0, 0, 0, kNone, "1970-01-01T00:00:00Z"},
      {1797301800, 0, 0, kNone, "2026-12-15T02:30:00Z"},
      // Whole seconds cut the fraction off, never round up.
      {1797301800, 999999999, 0, kNone, "2026-12-15T02:30:00Z"},
      {1797301800, 0, 0, kNanos, "2026-12-15T02:30:00Z"},
      {1797301800, 500000000, 0, kNanos, "2026-12-15T02:30:00.5Z"},
      {1797301800, 1, 0, kNanos, "2026-12-15T02:30:00.000000001Z"},
      {1797301800, 123456789, 3600, kNanos, "2026-12-15T03:30:00.123456789+01:00"},
      {1797301800, 0, -16200, kNone, "2026-12-14T22:00:00-04:30"},
      {1797301800, 120000000, 19800, kNanos, "2026-12-15T08:00:00.12+05:30"},
      // Offsets that cross midnight and a year's end.
      {1798761599, 0, 50400, kNone, "2027-01-01T13:59:59+14:00"},
      {1798761600, 0, -43200, kNone, "2026-12-31T12:00:00-12:00"},
      // Seconds of an offset are not shown.
      {0, 0, 3601, kNone, "1970-01-01T01:00:01+01:00"},
      // Just before the epoch the second is the one that began earlier.
      {0, -1, 0, kNanos, "1969-12-31T23:59:59.999999999Z"},
      // The last second a 32-bit time_t holds.
      {2147483647, 0, 0, kNone, "2038-01-19T03:14:07Z"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Rfc3339(At(c.secs, c.nanos), seconds(c.offset), c.fraction), c.want);
  }
}

// Right where time_t has 64 bits; with a 32-bit time_t (Debian 12's armhf) it
// is wrong, the limit the README states (see FormatLine.TimePast2038).
TEST(Rfc3339, Past2038) {
  const FormatCase cases[] = {
      {2147483648, 0, 0, Rfc3339Fraction::kNone, "2038-01-19T03:14:08Z"},
      {4102444800, 250000000, -3600, Rfc3339Fraction::kNanoseconds,
       "2099-12-31T23:00:00.25-01:00"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = Rfc3339(At(c.secs, c.nanos), seconds(c.offset), c.fraction);
    if constexpr (sizeof(std::time_t) >= 8) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_FALSE(got.starts_with(std::string_view(c.want).substr(0, 4))) << got;
    }
  }
}

TEST(LocalUtcOffset, FollowsTheZoneAndItsSummerTime) {
  struct Case {
    const char* tz;
    int64_t at;
    int64_t want;
  } cases[] = {
      {"UTC", 1797301800, 0},
      {"XYZ-01:30", 1797301800, 5400},
      {"XYZ+05", 1797301800, -18000},
      // Winter and summer of a zone with daylight saving time.
      {"EST5EDT,M3.2.0,M11.1.0", 1797301800, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", 1784000000, -14400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing_support::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(LocalUtcOffset(At(c.at)), seconds(c.want));
  }
}

}  // namespace
}  // namespace base
