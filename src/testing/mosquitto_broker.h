// A real mosquitto broker for tests: started on a loopback port with a config file
// of its own (anonymous access, no persistence, every log line to a pipe that the
// fixture reads), and stopped by its pid. The broker's log can be waited on with a
// deadline. One owner thread; Log and WaitForLog may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/file_io.h"

namespace testing_support {

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
int FreeLoopbackPort();

// A loopback port held by a bound socket that does not listen: connections to it
// are refused until Listen is called, and no one else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string uri() const;
  // Starts listening (nothing accepts).
  void Listen();
  // True when a client knocks within `timeout`; call after Listen.
  bool Accepts(std::chrono::milliseconds timeout);
  // Gives the port up, for a broker to take it.
  void Release();

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

class MosquittoBroker {
 public:
  // Starts mosquitto on 127.0.0.1:`port` (0: a free port) and returns once it
  // listens, or an error with the broker's output.
  [[nodiscard]] static base::Result<std::unique_ptr<MosquittoBroker>> Start(int port = 0);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string uri() const;

  // Everything the broker has logged so far.
  std::string Log();
  // Waits until the log holds `text`; false when `timeout` passes first.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until the log holds `text` at least `count` times.
  bool WaitForLogCount(std::string_view text, size_t count, std::chrono::milliseconds timeout);

  // SIGTERM to the broker's pid and a wait for it (SIGKILL after 10 s). Idempotent.
  void Stop();

 private:
  MosquittoBroker() = default;
  void readOutput(base::UniqueFd fd);

  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;     // Guarded by mu_.
  bool ended_ = false;  // Guarded by mu_: the broker's output has closed.
};

}  // namespace testing_support
