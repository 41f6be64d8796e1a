#include "quorith/vclient.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logger/logging.h"

namespace quorith {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::string_view kTag = "quorith";
constexpr std::string_view kCloseTag = "quorith CloseError, Reconnecting after 7 seconds :";

// A frame waiting to go out, with the promise its sender waits on.
struct PendingWrite {
  std::shared_ptr<const std::string> data;
  std::shared_ptr<std::promise<ErrorCode>> done;
};

// One dialled connection. Touched only on the io thread.
struct Conn {
  explicit Conn(net::io_context& io) : resolver(io), ws(io) {}
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  std::deque<PendingWrite> writes;  // The front one is being written.
};

// One way of reaching the service, by Connect or by a reconnect: its attempts
// share one deadline. `done` is null for a reconnect, which nobody waits for.
struct Dial {
  uint64_t generation = 0;
  std::chrono::system_clock::time_point deadline;
  std::chrono::nanoseconds limit{};
  std::shared_ptr<std::promise<base::Error>> done;
  std::string last_failure;
};

// "60 s", or "250 ms" for a limit that is not whole seconds.
std::string limitText(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

void closeQuietly(Conn& c) {
  ErrorCode ignored;
  tcp::socket& s = beast::get_lowest_layer(c.ws).socket();
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

std::string closeCodeText(uint16_t code) {
  switch (code) {
    case websocket::close_code::normal: return "normal closure";
    case websocket::close_code::going_away: return "going away";
    case websocket::close_code::protocol_error: return "protocol error";
    case 1006: return "abnormal closure";
    default: return "close code";
  }
}

// How a failed read ended: with a close code when the peer closed, or when the
// connection went away without a close frame (counted as 1006).
struct ReadFailure {
  std::optional<uint16_t> code;
  std::string text;
};

ReadFailure describe(const ErrorCode& ec, const websocket::stream<beast::tcp_stream>& ws) {
  if (ec == websocket::error::closed) {
    uint16_t code = ws.reason().code;
    std::string text = "close " + std::to_string(code) + " (" + closeCodeText(code) + ")";
    if (!ws.reason().reason.empty()) {
      text += ": " + std::string(ws.reason().reason.data(), ws.reason().reason.size());
    }
    return {code, text};
  }
  // Beast's own failures (a protocol violation, a bad frame) are not a close.
  if (ec.category() == ErrorCode(websocket::error::closed).category()) {
    return {std::nullopt, ec.message()};
  }
  return {1006, "close 1006 (abnormal closure): " + ec.message()};
}

bool startsReconnect(const ReadFailure& f) {
  return f.code && (*f.code == 1000 || *f.code == 1001 || *f.code == 1006);
}

}  // namespace

struct VClient::Impl {
  Impl(std::string host_in, base::Clock& clock_in)
      : work(net::make_work_guard(io)), clock(clock_in), host(std::move(host_in)) {}

  // The loop of the io thread; every member below marked "io thread" is only
  // touched from handlers running there.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;
  base::Clock& clock;
  const std::string host;

  std::atomic<size_t> write_buffer_bytes{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> readers{0};

  std::shared_ptr<Conn> conn;     // io thread: the current connection, null while dialling.
  std::shared_ptr<Conn> dialing;  // io thread: the attempt under way, if any.
  uint64_t dial_generation = 0;   // io thread: the dial whose handlers may connect.
  std::chrono::nanoseconds connect_limit{base::kCoreServiceConnectLimit};  // io thread.

  mutable std::mutex mu;
  std::map<int32_t, std::shared_ptr<MsgQueue>> requests;  // Guarded by mu.
  std::vector<std::shared_ptr<MsgQueue>> subscribers;     // Guarded by mu.

  void clearRequests() {
    std::lock_guard<std::mutex> lock(mu);
    requests.clear();
  }

  // Starts reaching the service (io thread). A newer dial makes an older one's
  // handlers end quietly, so only one ever sets up a connection.
  void startDial(std::chrono::nanoseconds limit,
                 std::shared_ptr<std::promise<base::Error>> done) {
    clearRequests();
    if (conn) {
      closeQuietly(*conn);
      conn.reset();
    }
    auto d = std::make_shared<Dial>();
    d->generation = ++dial_generation;
    d->limit = limit;
    d->deadline =
        clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
    d->done = std::move(done);
    attempt(d);
  }

  bool superseded(const Dial& d) const { return stopping || d.generation != dial_generation; }

  void attempt(const std::shared_ptr<Dial>& d) {
    if (superseded(*d)) return finish(*d, base::Error::New("the client was closed"));
    auto left = d->deadline - clock.Now();
    if (left <= decltype(left)::zero()) return giveUp(*d);
    auto c = std::make_shared<Conn>(io);
    dialing = c;
    size_t colon = host.rfind(':');
    std::string name = colon == std::string::npos ? host : host.substr(0, colon);
    std::string port = colon == std::string::npos ? "80" : host.substr(colon + 1);
    c->resolver.async_resolve(
        name, port, [this, d, c, left](ErrorCode ec, const tcp::resolver::results_type& endpoints) {
          if (ec) return failed(d, c, ec);
          // The connect and the handshake end where the dial's deadline is.
          beast::get_lowest_layer(c->ws).expires_after(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
          beast::get_lowest_layer(c->ws).async_connect(
              endpoints, [this, d, c](ErrorCode cec, const tcp::endpoint&) {
                if (cec) return failed(d, c, cec);
                handshake(d, c);
              });
        });
  }

  void handshake(const std::shared_ptr<Dial>& d, const std::shared_ptr<Conn>& c) {
    if (superseded(*d)) return failed(d, c, net::error::operation_aborted);
    // The service gets a bare handshake: no headers beyond the protocol's own.
    c->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    c->ws.write_buffer_bytes(std::max<size_t>(write_buffer_bytes.load(), 8));
    c->ws.auto_fragment(false);
    c->ws.read_message_max(0);
    c->ws.text(true);
    c->ws.async_handshake(host, "/ws", [this, d, c](ErrorCode ec) {
      if (ec) return failed(d, c, ec);
      if (superseded(*d)) return failed(d, c, net::error::operation_aborted);
      beast::get_lowest_layer(c->ws).expires_never();
      dialing.reset();
      conn = c;
      logger::Debug(kTag, "Connection established");
      running = true;
      finish(*d, {});
      ++readers;
      read(c);
    });
  }

  // One attempt failed: pause and try again while the deadline allows another.
  // Blocking in the pause is fine: while no connection is up the io thread has
  // nothing else to do, and the dial's end is checked after it.
  void failed(const std::shared_ptr<Dial>& d, const std::shared_ptr<Conn>& c, ErrorCode ec) {
    closeQuietly(*c);
    if (dialing == c) dialing.reset();
    if (superseded(*d)) return finish(*d, base::Error::New("the client was closed"));
    running = false;
    clearRequests();
    d->last_failure =
        ec == beast::error::timeout ? "timed out before the handshake completed" : ec.message();
    if (clock.Now() + kRetryDelay >= d->deadline) return giveUp(*d);
    clock.SleepFor(kRetryDelay);
    attempt(d);
  }

  void giveUp(Dial& d) {
    std::string text = "no connection to ws://" + host + "/ws within " + limitText(d.limit);
    if (!d.last_failure.empty()) text += ": " + d.last_failure;
    if (!d.done) logger::Error(kTag, text);
    finish(d, base::Error::New(std::move(text)));
  }

  static void finish(Dial& d, base::Error result) {
    if (d.done) {
      d.done->set_value(std::move(result));
      d.done.reset();
    }
  }

  void read(const std::shared_ptr<Conn>& c) {
    auto buf = std::make_shared<beast::flat_buffer>();
    c->ws.async_read(*buf, [this, c, buf](ErrorCode ec, size_t) { onRead(c, buf, ec); });
  }

  void onRead(const std::shared_ptr<Conn>& c, const std::shared_ptr<beast::flat_buffer>& buf,
              ErrorCode ec) {
    if (stopping || c != conn) {
      // A connection replaced by a newer dial: its reader just ends.
      --readers;
      closeQuietly(*c);
      return;
    }
    if (ec) {
      --readers;
      running = false;
      ReadFailure failure = describe(ec, c->ws);
      closeQuietly(*c);
      conn.reset();
      if (startsReconnect(failure)) {
        logger::Error(kCloseTag, failure.text);
      } else {
        // Not a close the service announces, but reading a failed connection
        // again would spin: reconnect after the same pause.
        logger::Error(kTag, "read failed, reconnecting after 7 seconds: " + failure.text);
      }
      clock.SleepFor(kRetryDelay);
      if (stopping) return;
      startDial(connect_limit, nullptr);
      return;
    }
    {
      std::string_view text(static_cast<const char*>(buf->data().data()), buf->size());
      // The frame's buffer goes as soon as it is parsed, so that a large answer
      // is held at most twice while it becomes a record.
      base::Result<QuorithMsg> msg = DecodeQuorithMsg(text, [&buf] {
        buf->clear();
        buf->shrink_to_fit();
      });
      // A message that cannot be decoded is dropped; the next one is read.
      if (msg) deliver(std::move(*msg));
    }
    if (!running) {
      --readers;
      closeQuietly(*c);
      conn.reset();
      return;
    }
    read(c);
  }

  // The table lock is held only for the look-up; handing over never waits.
  void deliver(QuorithMsg msg) {
    std::shared_ptr<MsgQueue> waiting;
    std::vector<std::shared_ptr<MsgQueue>> subs;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = requests.find(msg.Msg.Data.RequestID);
      if (it != requests.end()) waiting = it->second;
      subs = subscribers;
    }
    if (waiting) {
      if (subs.empty()) {
        waiting->TryPush(std::move(msg));
        return;
      }
      waiting->TryPush(msg);
    }
    for (const std::shared_ptr<MsgQueue>& s : subs) s->TryPush(msg);
  }

  void enqueue(PendingWrite w) {
    if (!conn) {
      w.done->set_value(net::error::not_connected);
      return;
    }
    conn->writes.push_back(std::move(w));
    if (conn->writes.size() == 1) writeFront(conn);
  }

  void writeFront(const std::shared_ptr<Conn>& c) {
    c->ws.async_write(net::buffer(*c->writes.front().data), [this, c](ErrorCode ec, size_t) {
      c->writes.front().done->set_value(ec);
      c->writes.pop_front();
      if (!c->writes.empty()) writeFront(c);
    });
  }
};

VClient::VClient(std::string host, base::Clock& clock)
    : host_(host), impl_(std::make_unique<Impl>(std::move(host), clock)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Only an allocation failure in post, or a join from the client's own thread
// (a programming fault), could throw here; ending the process is right for both.
// NOLINTNEXTLINE(bugprone-exception-escape)
VClient::~VClient() {
  impl_->stopping = true;
  net::post(impl_->io, [impl = impl_.get()] {
    if (impl->conn) closeQuietly(*impl->conn);
    impl->conn.reset();
    if (impl->dialing) closeQuietly(*impl->dialing);
    impl->dialing.reset();
    impl->io.stop();
  });
  impl_->thread.join();
}

base::Error VClient::Connect(size_t write_buffer_bytes, std::chrono::nanoseconds limit) {
  impl_->write_buffer_bytes = write_buffer_bytes;
  auto done = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> up = done->get_future();
  net::post(impl_->io, [impl = impl_.get(), done, limit] {
    impl->connect_limit = limit;
    impl->startDial(limit, done);
  });
  // The dial always ends: connected, or its deadline passed.
  return up.get();
}

std::shared_ptr<MsgQueue> VClient::AddRequest(int32_t id) {
  auto queue = std::make_shared<MsgQueue>(1);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests[id] = queue;
  return queue;
}

void VClient::RemoveRequest(int32_t id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.erase(id);
}

size_t VClient::RunningRequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

void VClient::Subscribe(std::shared_ptr<MsgQueue> queue) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->subscribers.push_back(std::move(queue));
}

base::Error VClient::Send(QuorithMsg msg) {
  auto data = std::make_shared<std::string>(EncodeQuorithMsg(msg));
  data->push_back('\n');
  {
    // Moving out frees a large database now; assigning an empty record would
    // keep the string's capacity until the end of the call.
    QuorithMsg sent = std::move(msg);
  }
  auto done = std::make_shared<std::promise<ErrorCode>>();
  std::future<ErrorCode> written = done->get_future();
  net::post(impl_->io, [impl = impl_.get(), data, done] { impl->enqueue({data, done}); });
  const std::string url = "ws://" + host_ + "/ws";
  if (written.wait_for(kSendLimit) != std::future_status::ready) {
    return base::Error::New("sending to " + url + " timed out");
  }
  ErrorCode ec = written.get();
  if (ec) return base::Error::New("sending to " + url + ": " + ec.message());
  return {};
}

bool VClient::IsRunning() const { return impl_->running; }
int VClient::ReaderCount() const { return impl_->readers; }
size_t VClient::WriteBufferBytes() const { return impl_->write_buffer_bytes; }

}  // namespace quorith
