// VClient: the client of the core service's WebSocket endpoint ws://Host/ws.
// One per operation. The caller connects, enters its request id with a fresh
// hand-over queue (AddRequest), sends the request and waits on that queue; one io
// thread per client is the connection's only reader and also performs the writes,
// so the caller never touches the socket. After a close by the service the io
// thread waits 7 seconds, empties the request table and dials again. Reaching the
// service, first or again, is bounded: dial attempts, each TCP connect and
// WebSocket handshake, and the pauses between them end at one deadline.
// All public calls are made from the one caller thread; they are safe against the
// io thread. The destructor closes the connection, or the one being dialled, and
// joins the io thread; when that thread is in a pause before a dial, the
// destructor waits for its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/hub_paths.h"
#include "quorith/quorith_msg.h"

namespace quorith {

// A hand-over queue of received messages. The reader never waits on it: a full
// queue drops the message, so the reader is never held up by a requester that left.
using MsgQueue = base::BoundedQueue<QuorithMsg>;

class VClient {
 public:
  // Pause between dial attempts and before a reconnect.
  static constexpr std::chrono::seconds kRetryDelay{7};
  // How long Send waits for its frame to be written.
  static constexpr std::chrono::seconds kSendLimit{60};

  // `host` is "name:port"; `clock` takes the 7-second pauses and must outlive
  // the client.
  VClient(std::string host, base::Clock& clock);
  ~VClient();
  VClient(const VClient&) = delete;
  VClient& operator=(const VClient&) = delete;

  // Empties the request table and dials until the connection is up, pausing
  // kRetryDelay between attempts without logging; then starts reading. Every
  // frame is sent whole, as one text frame, through a write buffer of
  // `write_buffer_bytes`; received messages have no size limit.
  // Fails when no connection is up within `limit` (counted on the clock; each
  // attempt's connect and handshake also end at that point in real time); the
  // error names the endpoint and the last attempt's failure. A reconnect after
  // a close is bounded by the same limit and, when it passes, logged; the
  // client then stays disconnected.
  [[nodiscard]] base::Error Connect(
      size_t write_buffer_bytes,
      std::chrono::nanoseconds limit = base::kCoreServiceConnectLimit);

  // Enters `id` in RunningRequests with a fresh hand-over queue and returns it.
  std::shared_ptr<MsgQueue> AddRequest(int32_t id);
  void RemoveRequest(int32_t id);
  size_t RunningRequestCount() const;

  // Offers every received message to `queue`, without waiting.
  void Subscribe(std::shared_ptr<MsgQueue> queue);

  // Sends `msg` as its JSON text and one LF in a single text frame, and waits
  // until it is written or kSendLimit has passed. Takes the message by value so
  // that a large one is held only once while it goes out.
  [[nodiscard]] base::Error Send(QuorithMsg msg);

  // True while a connection is up.
  bool IsRunning() const;
  // The number of read loops running (at most one, the connection's reader).
  int ReaderCount() const;
  // The write buffer size of the current connection.
  size_t WriteBufferBytes() const;

 private:
  struct Impl;
  const std::string host_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorith
