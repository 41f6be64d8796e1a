/*
 * Formats a time point as an RFC 3339 date-time at a given offset, and finds the local offset to
 * pass in. The instant is split into whole seconds and a fraction; the seconds are shifted by the
 * offset and printed as if UTC, then the fraction and the zone are added.
 */
#include "base/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace base {

std::string Rfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset,
                    Rfc3339Fraction fraction) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  nanoseconds since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, not truncation: 1 ns before the epoch gives second -1 and nanos 999999999, so the
  // fraction is not negative.
  seconds whole = std::chrono::floor<seconds>(since_epoch);
  int64_t nanos = (since_epoch - whole).count();  // 0 .. 999999999
  // gmtime_r of the shifted instant gives the wall clock at that offset
  // without consulting (or changing) the process's time zone.
  std::time_t shifted = static_cast<std::time_t>((whole + utc_offset).count());
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (fraction == Rfc3339Fraction::kNanoseconds && nanos != 0) {
    char digits[16];
    // Nine padded digits keep the place value: 1 prints as ".000000001", and 500000000 as
    // ".500000000", which is then cut to ".5".
    int len = std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(nanos));
    while (len > 1 && digits[len - 1] == '0') --len;
    out.append(digits, static_cast<size_t>(len));
  }
  int64_t offset = utc_offset.count();
  if (offset == 0) return out + 'Z';
  // The sign is printed apart, so the division works on the magnitude: -16200 gives 270 minutes,
  // shown as "-04:30".
  int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  int len = std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                          static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  out.append(zone, static_cast<size_t>(len));
  return out;
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // Seconds east of UTC, with any summer time in force at `t` included.
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace base
