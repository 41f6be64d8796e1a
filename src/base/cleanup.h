// A scope guard: runs its action when the scope ends, on every way out, unless
// cancelled first. For undo on failure where a step hands its cleanup on only
// on success.
#pragma once

#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F action) : action_(std::move(action)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (armed_) action_();
  }

  // The action will not run.
  void Cancel() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace base
