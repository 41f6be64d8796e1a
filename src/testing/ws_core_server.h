// A stand-in for the core service's WebSocket endpoint, for tests: it listens on
// a free loopback port and answers "get" with its database in base64 and "edit"
// by keeping the database it was sent and answering with the configured success.
// It can be told to stay silent, to send a non-JSON frame or an answer for an
// unknown id before its answer, or to close (with a code) or drop the next
// connection that sends a request. One io thread; every public call is safe from
// the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class WsCoreServer {
 public:
  // Frames larger than this are counted but their text is not kept.
  static constexpr size_t kKeptFrameBytes = 64 * 1024;

  struct Frame {
    size_t size = 0;
    bool text = false;  // Sent as a text frame.
    std::string data;   // The frame's content, when it is at most kKeptFrameBytes.
  };

  // Listens on `port`, or on a free one when it is 0.
  explicit WsCoreServer(uint16_t port = 0);
  ~WsCoreServer();
  WsCoreServer(const WsCoreServer&) = delete;
  WsCoreServer& operator=(const WsCoreServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string host() const;

  // The bytes that "get" hands out.
  void SetDatabase(std::string bytes);
  // The answer to "get" leaves out "db".
  void SetOmitDb(bool omit);
  // "get" answers with success false, no "db" and `errors_json` as "errors".
  void SetGetRefused(std::string errors_json);
  // The success that "edit" answers with.
  void SetEditSuccess(bool success);
  // "edit" answers with success false when it is sent these bytes (decoded).
  void RefuseEditOf(std::string database);
  // No request is answered.
  void SetSilent(bool silent);
  // Once: a frame that is not JSON goes out before the next answer.
  void SendNonJsonBeforeNextAnswer();
  // Once: an answer for an id nobody asked for goes out before the next answer.
  void SendUnknownIdBeforeNextAnswer();
  // Once: the next request is not answered; its connection is closed with `code`.
  void CloseOnNextRequest(uint16_t code);
  // Once: the next request is not answered; its TCP connection is dropped.
  void DropOnNextRequest();
  // Connections that arrive from now on are taken in, but their WebSocket
  // handshake is never answered.
  void HoldHandshakes(bool hold);

  // The last database received by "edit", decoded; empty before one came.
  std::string EditedDatabase() const;
  std::vector<Frame> Received() const;
  // Connections accepted so far, and those still open.
  int Accepted() const;
  int Open() const;
  // Waits until the counts reach at least the given values (a deadline wait).
  bool WaitForReceived(size_t frames, std::chrono::milliseconds limit) const;
  bool WaitForAccepted(int connections, std::chrono::milliseconds limit) const;
  // Waits until at least `connections` are held without a handshake answer.
  bool WaitForHeld(int connections, std::chrono::milliseconds limit) const;
  // Waits until exactly `connections` are open.
  bool WaitForOpen(int connections, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
