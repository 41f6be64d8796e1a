#include "testing/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

struct SilentServer::Impl {
  int listener = -1;
  int wake[2] = {-1, -1};  // Written once to end the thread.
  uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;               // Guarded by mu.
  std::vector<int> connections;   // Only touched by the thread, then the destructor.

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.push_back(fd);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++accepted;
      }
      cv.notify_all();
    }
  }
};

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("silent server");
  }
  impl_->port = ntohs(addr.sin_port);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) die("pipe");
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SilentServer::~SilentServer() {
  char one = 1;
  while (::write(impl_->wake[1], &one, 1) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  for (int fd : impl_->connections) ::close(fd);
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

uint16_t SilentServer::port() const { return impl_->port; }

std::string SilentServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

bool SilentServer::WaitForAccepted(int connections, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted >= connections; });
}

}  // namespace testing_support
