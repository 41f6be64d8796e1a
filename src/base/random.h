// The random seam: where a run draws names and ids that must not repeat
// between runs (a download's temporary file, a request's id). Tests give a
// fixed source, so what a run draws is known and repeatable.
#pragma once

#include <cstdint>

namespace base {

class Random {
 public:
  virtual ~Random() = default;
  // 64 pseudo-random bits. The real source may be called from any thread.
  virtual uint64_t Next() = 0;
};

// A generator seeded once from the kernel's entropy. Never destroyed.
Random& RealRandom();

}  // namespace base
