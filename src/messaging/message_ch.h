// A receive queue of the MQTT transport: a bounded FIFO of received messages that
// the client's task offers to without ever waiting (a full queue loses the
// message) and that a consumer drains. Safe for any number of producer and
// consumer threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "messaging/address.h"
#include "messaging/message.h"

namespace messaging {

// One received message as a queue holds it.
struct Message {
  std::string Topic;    // The topic with the global prefix removed.
  Address Addr;         // The parsed topic.
  OrimMessage Payload;  // The read envelope, also when reading recorded a failure.
};

class MessageCh {
 public:
  // REQUIRES: capacity >= 1.
  explicit MessageCh(size_t capacity);
  MessageCh(const MessageCh&) = delete;
  MessageCh& operator=(const MessageCh&) = delete;

  // Appends `msg` when there is room; false, and `msg` is dropped, when full.
  bool TryPush(Message msg);
  // Takes the oldest message at once; nullopt when empty.
  std::optional<Message> TryPop();
  // Takes the oldest message, waiting up to `timeout` for one to arrive.
  std::optional<Message> PopFor(std::chrono::milliseconds timeout);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Message> items_;  // Guarded by mu_.
};

}  // namespace messaging
