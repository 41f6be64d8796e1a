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
#include <utility>
#include <vector>

#include "base/file_io.h"

namespace testing_support {

struct SilentServer::Impl {
  base::UniqueFd listener;
  base::UniqueFd wake_read;   // Readable once the thread is to end.
  base::UniqueFd wake_write;
  uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;               // Guarded by mu.
  std::vector<base::UniqueFd> connections;  // Only touched by the thread, then the destructor.

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins over connections still in the backlog.
      if (fds[1].revents != 0) return;
      base::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) continue;
      connections.push_back(std::move(fd));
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
  impl_->listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl_->listener.valid()) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int listener = impl_->listener.get();
  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then writes it
  // back into addr.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("silent server");
  }
  impl_->port = ntohs(addr.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) die("pipe");
  impl_->wake_read = base::UniqueFd(wake[0]);
  impl_->wake_write = base::UniqueFd(wake[1]);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SilentServer::~SilentServer() {
  char one = 1;
  // Tries again when a signal interrupts the write, because join below depends on this byte to end
  // the thread.
  while (::write(impl_->wake_write.get(), &one, 1) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  // The descriptors close with impl_.
}

uint16_t SilentServer::port() const { return impl_->port; }

std::string SilentServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

bool SilentServer::WaitForAccepted(int connections, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The count is tested before any waiting, so connections accepted earlier satisfy the call at
  // once.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted >= connections; });
}

int SilentServer::Accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace testing_support
