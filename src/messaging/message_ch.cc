/*
 * A mutex-guarded FIFO whose pushes fail at once when it is full, and whose pops either return
 * immediately or wait up to a timeout for an item.
 */
#include "messaging/message_ch.h"

#include <utility>

namespace messaging {

MessageCh::MessageCh(size_t capacity) : capacity_(capacity) {}

bool MessageCh::TryPush(Message msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(msg));
  }
  // Notified after the lock is released, so the woken consumer does not block on mu_ straight
  // away.
  ready_.notify_one();
  return true;
}

std::optional<Message> MessageCh::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  Message msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

std::optional<Message> MessageCh::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  Message msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

}  // namespace messaging
