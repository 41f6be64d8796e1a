/*
 * Plays the core service over WebSocket on loopback, answering "get" and "edit" requests. One
 * thread runs the io_context: a connection passes from accept through the handshake to a read
 * loop, where handle records each frame, builds the answer and tells whether to read on. Tests
 * change the behaviour and look at the results from their own thread under one mutex, and the
 * changes wake those that wait. The destructor posts the shutdown to the io thread, so the sockets
 * are closed where they are used.
 */
#include "testing/ws_core_server.h"

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace testing_support {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

std::string encodeBase64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes: 4 bytes give 4 * 2 + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string decodeBase64(std::string_view text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Bad input becomes this marker text, which handle then stores as the edited database, so a test
  // can see it.
  if (n < 0) return "<invalid base64>";
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and its two '=' bring
  // the size down to 1.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// One connection and its read buffer. Pending handlers hold it by shared_ptr, so it lives as long
// as an operation on it is outstanding.
struct Session {
  explicit Session(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
};

// Ends the TCP connection without a WebSocket close frame. Errors are ignored because the peer may
// have gone already.
void closeQuietly(Session& s) {
  ErrorCode ignored;
  tcp::socket& sock = beast::get_lowest_layer(s.ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace

struct WsCoreServer::Impl {
  // Declared first so that it is destroyed after the acceptor and the held sessions, whose sockets
  // depend on it.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Everything below is guarded by mu.
  std::string database;
  bool omit_db = false;
  std::optional<std::string> get_errors;  // Set: "get" is refused with these errors.
  bool edit_success = true;
  std::vector<std::string> refused_edits;
  bool silent = false;
  bool non_json_once = false;
  bool unknown_id_once = false;
  std::optional<uint16_t> close_once;
  bool drop_once = false;
  // The decoded bytes of the latest "edit", kept even when that edit was refused.
  std::string edited;
  std::vector<Frame> received;
  // Counts finished WebSocket handshakes, not TCP connections, so held ones are left out.
  int accepted = 0;
  int open = 0;
  bool hold_handshakes = false;
  // Keeps unanswered connections alive; without this reference the socket would close when the
  // accept handler returns.
  std::vector<std::shared_ptr<Session>> held;
  // Weak, so that the list doesn't keep finished sessions alive; the destructor closes those that
  // still exist.
  std::vector<std::weak_ptr<Session>> sessions;

  template <typename Pred>
  bool waitUntil(std::chrono::milliseconds limit, Pred pred) const {
    // pred runs with mu held: it may read the guarded fields but must not lock mu itself.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  // Runs f under mu and then wakes the waiters. f must not call anything that locks mu, such as
  // changed itself.
  void changed(const std::function<void()>& f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      f();
    }
    cv.notify_all();
  }

  void accept() {
    acceptor.async_accept([this](ErrorCode ec, tcp::socket socket) {
      // An error ends the accept chain, as no further accept is queued.
      if (ec) return;
      auto s = std::make_shared<Session>(std::move(socket));
      bool hold = false;
      changed([&] {
        hold = hold_handshakes;
        if (hold) held.push_back(s);
      });
      // A held connection gets no handshake answer, while later clients can still connect.
      if (hold) return accept();
      // Zero lifts Beast's limit on message size, so a large database fits in one message.
      s->ws.read_message_max(0);
      // Sends an answer as a single WebSocket frame, however large.
      s->ws.auto_fragment(false);
      s->ws.async_accept([this, s](ErrorCode aec) {
        if (aec) return;
        changed([&] {
          ++accepted;
          ++open;
          sessions.push_back(s);
        });
        read(s);
      });
      // Queued without waiting for the handshake above, so a client that stalls there doesn't hold
      // up the next one.
      accept();
    });
  }

  // Queues one read; its handler keeps the session alive and starts the next read after handle has
  // written its answer, so reads and writes of a session don't overlap.
  void read(const std::shared_ptr<Session>& s) {
    s->ws.async_read(s->buf, [this, s](ErrorCode ec, size_t) {
      if (ec) {
        closeQuietly(*s);
        changed([&] { --open; });
        return;
      }
      std::string text = beast::buffers_to_string(s->buf.data());
      s->buf.consume(s->buf.size());
      bool was_text = s->ws.got_text();
      if (handle(*s, text, was_text)) read(s);
    });
  }

  // Builds the response envelope. A null db_base64 leaves out "param" altogether, and errors is
  // JSON text, so a plain string must bring its own quotes.
  static std::string answer(const std::string& cmd, int64_t id, bool success,
                            const std::string* db_base64, const std::string* errors = nullptr) {
    json::object data;
    data["cmd"] = cmd;
    if (db_base64 != nullptr) data["param"] = json::object{{"quorith", json::object{{"db", ""}}}};
    data["requestId"] = id;
    data["success"] = success;
    if (errors != nullptr) data["errors"] = json::parse(*errors);
    json::object msg{{"type", "response"}, {"src", "quorith"}, {"dst", "stowline"}};
    msg["data"] = std::move(data);
    std::string text = json::serialize(json::object{{"ver", "sevenOfNine"}, {"msg", std::move(msg)}});
    if (db_base64 != nullptr) {
      // Splice the large text in instead of copying it through a JSON tree.
      const std::string empty_db = "\"db\":\"\"";
      // The marker is 7 characters long, so the insertion point is 6 past its start, between the
      // two empty quotes. Base64 text needs no JSON escaping.
      text.insert(text.find(empty_db) + empty_db.size() - 1, *db_base64);
    }
    return text;
  }

  // Returns whether the session goes on reading.
  bool handle(Session& s, const std::string& text, bool was_text) {
    Frame frame;
    frame.size = text.size();
    frame.text = was_text;
    // A larger frame is recorded with its size and an empty data, which saves memory.
    if (text.size() <= kKeptFrameBytes) frame.data = text;
    std::optional<uint16_t> close_code;
    bool drop = false, quiet = false, non_json = false, unknown_id = false, success = true;
    bool omit = false;
    // Recording the frame and taking these settings is one locked step, so a test that has seen
    // the frame can change them for later frames. The database and the lists of refusals are read
    // further down, when the answer is built.
    changed([&] {
      received.push_back(std::move(frame));
      // Close and drop are both used up by this frame even if both are set; the close then wins.
      close_code = close_once;
      close_once.reset();
      drop = drop_once;
      drop_once = false;
      quiet = silent;
      success = edit_success;
      omit = omit_db;
      // A frame that is closed, dropped or met with silence leaves these two armed for a later
      // one. The first frame past this check uses them up, even if it turns out to get no answer.
      if (!quiet && !close_code && !drop) {
        non_json = non_json_once;
        non_json_once = false;
        unknown_id = unknown_id_once;
        unknown_id_once = false;
      }
    });
    ErrorCode ec;
    if (close_code) {
      // Sends a close frame with the chosen code, unlike the drop below, which just cuts the
      // connection.
      s.ws.close(websocket::close_reason(*close_code), ec);
      closeQuietly(s);
      // Counted down here because returning false stops the read loop, so the error branch in read
      // isn't reached.
      changed([&] { --open; });
      return false;
    }
    if (drop) {
      closeQuietly(s);
      changed([&] { --open; });
      return false;
    }
    // Reading goes on, so frames are still recorded during silence.
    if (quiet) return true;

    json::value request = json::parse(text, ec);
    // Frames that aren't a JSON object are recorded but get no answer, and the session stays open.
    if (ec || !request.is_object()) return true;
    const json::value* data = request.find_pointer("/msg/data", ec);
    if (data == nullptr || !data->is_object()) return true;
    std::string cmd;
    if (const json::value* c = data->as_object().if_contains("cmd"); c && c->is_string()) {
      cmd = std::string(c->get_string());
    }
    // Stays 0 when the request has no integer id, and the answer then carries 0.
    int64_t id = 0;
    if (const json::value* r = data->as_object().if_contains("requestId"); r && r->is_int64()) {
      id = r->get_int64();
    }
    std::string reply;
    if (cmd == "get") {
      std::string b64;
      std::optional<std::string> refused;
      {
        std::lock_guard<std::mutex> lock(mu);
        refused = get_errors;
        if (!omit) b64 = encodeBase64(database);
      }
      // A refusal wins over the omit setting.
      if (refused) {
        reply = answer(cmd, id, false, nullptr, &*refused);
      } else {
        reply = answer(cmd, id, true, omit ? nullptr : &b64);
      }
    } else if (cmd == "edit") {
      const json::value* db = request.find_pointer("/msg/data/param/quorith/db", ec);
      // A missing or non-string database counts as empty bytes, which also replace the earlier
      // edit.
      std::string bytes = db && db->is_string() ? decodeBase64(db->get_string()) : std::string();
      changed([&] {
        // Compares decoded bytes, so tests name a refused database by its content. A match refuses
        // the edit even when edit_success is true.
        if (std::find(refused_edits.begin(), refused_edits.end(), bytes) != refused_edits.end()) {
          success = false;
        }
        // Stored before the answer is written, so a client that has its answer finds this edit in
        // EditedDatabase.
        edited = std::move(bytes);
      });
      reply = answer(cmd, id, success, nullptr);
    } else {
      return true;
    }
    s.ws.text(true);
    if (non_json) s.ws.write(net::buffer(std::string("this is not json")), ec);
    // An answer under a foreign id goes out ahead of the real one: request 7 first sees 100007,
    // then 7.
    if (unknown_id) s.ws.write(net::buffer(answer(cmd, id + 100000, success, nullptr)), ec);
    s.ws.write(net::buffer(reply), ec);
    return !ec;
  }
};

// Port 0 lets the system pick a free port, which local_endpoint then reports. These calls throw on
// failure, such as a port in use. The first accept is queued before the thread starts, because
// io.run returns at once when it has no work.
WsCoreServer::WsCoreServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Only an allocation failure in post could throw here; the test run ends then.
// NOLINTNEXTLINE(bugprone-exception-escape)
WsCoreServer::~WsCoreServer() {
  // Closing on the io thread keeps the test's thread away from sockets in use there. The stop then
  // makes io.run return, which the join below waits for.
  net::post(impl_->io, [impl = impl_.get()] {
    ErrorCode ignored;
    impl->acceptor.close(ignored);
    std::lock_guard<std::mutex> lock(impl->mu);
    for (const std::weak_ptr<Session>& w : impl->sessions) {
      if (std::shared_ptr<Session> s = w.lock()) closeQuietly(*s);
    }
    for (const std::shared_ptr<Session>& s : impl->held) closeQuietly(*s);
    impl->io.stop();
  });
  impl_->thread.join();
}

uint16_t WsCoreServer::port() const { return impl_->port; }
std::string WsCoreServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void WsCoreServer::SetDatabase(std::string bytes) {
  impl_->changed([&] { impl_->database = std::move(bytes); });
}
void WsCoreServer::SetOmitDb(bool omit) {
  impl_->changed([&] { impl_->omit_db = omit; });
}
// Stays in force for later "get" requests too. The text must be valid JSON, as answer parses it.
void WsCoreServer::SetGetRefused(std::string errors_json) {
  impl_->changed([&] { impl_->get_errors = std::move(errors_json); });
}

// Adds to the refused databases; earlier entries stay.
void WsCoreServer::RefuseEditOf(std::string database) {
  impl_->changed([&] { impl_->refused_edits.push_back(std::move(database)); });
}

void WsCoreServer::SetEditSuccess(bool success) {
  impl_->changed([&] { impl_->edit_success = success; });
}
void WsCoreServer::SetSilent(bool silent) {
  impl_->changed([&] { impl_->silent = silent; });
}
void WsCoreServer::SendNonJsonBeforeNextAnswer() {
  impl_->changed([&] { impl_->non_json_once = true; });
}
void WsCoreServer::SendUnknownIdBeforeNextAnswer() {
  impl_->changed([&] { impl_->unknown_id_once = true; });
}
void WsCoreServer::CloseOnNextRequest(uint16_t code) {
  impl_->changed([&] { impl_->close_once = code; });
}
void WsCoreServer::DropOnNextRequest() {
  impl_->changed([&] { impl_->drop_once = true; });
}
// Applies to connections accepted from now on. Turning it off doesn't resume those already held.
void WsCoreServer::HoldHandshakes(bool hold) {
  impl_->changed([&] { impl_->hold_handshakes = hold; });
}

std::string WsCoreServer::EditedDatabase() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->edited;
}
// Returns a copy, so the caller can walk it while new frames arrive.
std::vector<WsCoreServer::Frame> WsCoreServer::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}
int WsCoreServer::Accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}
int WsCoreServer::Open() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open;
}
bool WsCoreServer::WaitForReceived(size_t frames, std::chrono::milliseconds limit) const {
  return impl_->waitUntil(limit, [&] { return impl_->received.size() >= frames; });
}
bool WsCoreServer::WaitForAccepted(int connections, std::chrono::milliseconds limit) const {
  return impl_->waitUntil(limit, [&] { return impl_->accepted >= connections; });
}
bool WsCoreServer::WaitForHeld(int connections, std::chrono::milliseconds limit) const {
  return impl_->waitUntil(limit,
                          [&] { return static_cast<int>(impl_->held.size()) >= connections; });
}
// Waits for an exact number, since this count also falls: a test can wait for 0 after its client
// has left.
bool WsCoreServer::WaitForOpen(int connections, std::chrono::milliseconds limit) const {
  return impl_->waitUntil(limit, [&] { return impl_->open == connections; });
}

}  // namespace testing_support
