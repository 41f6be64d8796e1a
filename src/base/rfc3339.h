// The one writer of RFC 3339 date-times: the run state's UTC stamps, the log
// line's local time and a message's creation time all come from here, so the
// three cannot drift apart in how they print a zone or a fraction.
#pragma once

#include <chrono>
#include <string>

namespace base {

enum class Rfc3339Fraction {
  kNone,         // Whole seconds: the fraction is cut off.
  kNanoseconds,  // Up to nine digits, trailing zeros and a bare point dropped.
};

// `t` shown at `utc_offset` east of UTC: "Z" for a zero offset, otherwise
// "+hh:mm" or "-hh:mm" (seconds of an offset are not shown).
[[nodiscard]] std::string Rfc3339(std::chrono::system_clock::time_point t,
                                  std::chrono::seconds utc_offset, Rfc3339Fraction fraction);

// The offset of the process's local time zone at `t`, as the C library's
// localtime_r finds it (TZ, then /etc/localtime).
[[nodiscard]] std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

}  // namespace base
