/*
 * A static pointer builds one mutex-guarded Mersenne Twister on the first call, so code running
 * during static destruction can still draw from it.
 */
#include "base/random.h"

#include <mutex>
#include <random>

namespace base {
namespace {

class SeededRandom final : public Random {
 public:
  uint64_t Next() override {
    std::lock_guard<std::mutex> lock(mu_);
    return engine_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};  // Guarded by mu_.
};

}  // namespace

Random& RealRandom() {
  static Random* random = new SeededRandom();
  return *random;
}

}  // namespace base
