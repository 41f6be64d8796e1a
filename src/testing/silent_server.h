// A loopback TCP server that accepts every connection and never sends a byte,
// for tests of clients whose handshake (WebSocket upgrade, TLS) must not wait
// for ever. It listens on a free port chosen at run time; connections stay open
// until the object goes. One thread; every public call is safe from the test's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace testing_support {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string host() const;
  // Waits until at least `connections` were accepted (a deadline wait).
  bool WaitForAccepted(int connections, std::chrono::milliseconds limit) const;
  // How many connections were accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
