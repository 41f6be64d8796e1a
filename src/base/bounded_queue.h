// A bounded FIFO that hands items from the threads of a client (the core-service
// reader, the MQTT task) to the threads that wait for them. Producers never
// wait: a full queue drops the item, so a consumer that went away never holds a
// producer up. Safe for any number of producer and consumer threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: capacity >= 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item` when there is room; false, and `item` is dropped, when full.
  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // Takes the oldest item at once; nullopt when empty.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked();
  }

  // Takes the oldest item, waiting up to `limit` for one to arrive (a
  // condition-variable deadline, never a poll).
  std::optional<T> PopFor(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait_for(lock, limit, [this] { return !items_.empty(); });
    return takeLocked();
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;  // Guarded by mu_.
};

}  // namespace base
