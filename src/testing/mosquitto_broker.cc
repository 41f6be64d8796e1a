/*
 * Runs mosquitto as a child process whose stdout and stderr feed one pipe. Start writes the
 * config, spawns the program and begins a reader thread, which appends the output to log_ under
 * mu_ and signals changed_; Start and the waiting methods sleep on that condition until the text
 * they want appears. Stop ends the process, which closes the pipe and so lets the reader finish
 * before it is joined. RefusingPort stands apart: it holds a bound socket whose port can later
 * listen or go to a broker.
 */
#include "testing/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/https_server.h"

namespace testing_support {

// Turns a failure into 0, which no bound socket has as its port; MosquittoBroker::Start tests for
// it.
int FreeLoopbackPort() {
  base::Result<int> port = UnusedLoopbackPort();
  return port ? *port : 0;
}

RefusingPort::RefusingPort() {
  fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A failure here or in the bind below leaves port_ at 0, which is the only sign of it.
  if (!fd_.valid()) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

RefusingPort::~RefusingPort() { Release(); }

std::string RefusingPort::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// The kernel completes the handshake for clients in the backlog, so they connect although nothing
// calls accept.
void RefusingPort::Listen() { ::listen(fd_.get(), 8); }

bool RefusingPort::Accepts(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  // A listening socket turns readable when a connection is pending. The connection stays queued,
  // so a repeated call sees it again.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// port_ keeps its number, so port() can still be passed to MosquittoBroker::Start afterwards.
void RefusingPort::Release() { fd_ = base::UniqueFd(); }

base::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(int port) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  b->port_ = port != 0 ? port : FreeLoopbackPort();
  if (b->port_ == 0) return base::Fail("no free loopback port");

  char tmpl[] = "/tmp/stowline-mosquitto-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::unexpected(base::PosixError("mkdtemp", errno));
  b->dir_ = tmpl;
  std::string conf = b->dir_ + "/mosquitto.conf";
  {
    // The enclosing block closes the stream before the spawn, so the broker does not read a
    // half-written file.
    std::ofstream out(conf);
    out << "listener " << b->port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "log_dest stderr\n"
        << "log_type all\n"
        << "connection_messages true\n";
    if (!out) return base::Fail("cannot write " + conf);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::PosixError("pipe2", errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::string program = "/usr/sbin/mosquitto";
  std::string flag = "-c";
  char* argv[] = {program.data(), flag.data(), conf.data(), nullptr};
  int rc = ::posix_spawn(&b->pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end = base::UniqueFd();  // The broker holds the only write end now.
  if (rc != 0) {
    b->pid_ = -1;
    return std::unexpected(base::PosixError("spawning " + program, rc));
  }
  // The thread keeps a raw pointer to the broker. It stays valid when the unique_ptr is moved to
  // the caller, and Stop joins the thread before the object goes.
  b->reader_ = std::thread(
      [raw = b.get(), fd = std::move(read_end)]() mutable { raw->readOutput(std::move(fd)); });

  std::unique_lock<std::mutex> lock(b->mu_);
  // Also wakes when the output closes, so a broker that exits at once, for example because its
  // port is taken, is reported without waiting the full 10 s.
  bool up = b->changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return b->ended_ || b->log_.find(" running") != std::string::npos;
  });
  if (!up || b->ended_) {
    // Copied under the lock, as the reader may still be appending.
    std::string log = b->log_;
    lock.unlock();
    return base::Fail("mosquitto did not start on port " + std::to_string(b->port_) + ": " + log);
  }
  return b;
}

void MosquittoBroker::readOutput(base::UniqueFd fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after the read, so a read that blocks for long does not keep Log and the waiting
    // methods from the mutex.
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      ended_ = true;
      changed_.notify_all();
      break;
    }
    log_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

std::string MosquittoBroker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string MosquittoBroker::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

bool MosquittoBroker::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Searches the whole log, so text written before the call counts at once.
  return changed_.wait_for(lock, timeout, [&] { return log_.find(text) != std::string::npos; });
}

bool MosquittoBroker::WaitForLogCount(std::string_view text, size_t count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    // Counts from the start of the log, overlaps included ("aa" occurs twice in "aaa"), and stops
    // at `count`. To wait for one more occurrence, pass the number already seen plus one.
    for (size_t at = log_.find(text); at != std::string::npos && seen < count;
         at = log_.find(text, at + 1)) {
      ++seen;
    }
    return seen >= count;
  });
}

void MosquittoBroker::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Wait on a pidfd with a deadline, so a broker that ignores SIGTERM is killed.
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd.valid()) {
      // A pidfd turns readable when its process ends, so poll returns 0 only if the broker still
      // runs after 10000 ms.
      pollfd p{pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) == 0) ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a later call, such as the destructor's after an explicit Stop, skip the signal; the
    // reaped pid may by then belong to another process.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace testing_support
