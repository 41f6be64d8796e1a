// A receive queue of the MQTT transport: a bounded FIFO of received messages that
// the client's task offers to without ever waiting (a full queue loses the
// message) and that a consumer drains. Safe for any number of producer and
// consumer threads.
#pragma once

#include <string>

#include "base/bounded_queue.h"
#include "messaging/address.h"
#include "messaging/message.h"

namespace messaging {

// One received message as a queue holds it.
struct Message {
  std::string Topic;    // The topic with the global prefix removed.
  Address Addr;         // The parsed topic.
  OrimMessage Payload;  // The read envelope, also when reading recorded a failure.
};

using MessageCh = base::BoundedQueue<Message>;

}  // namespace messaging
