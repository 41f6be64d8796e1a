// One HTTPS request to the cloud backup service, made with libcurl: the bearer
// token and JSON headers, certificate checks, the connect and stall limits
// (env.paths.cloud_connect_limit, cloud_stall_limit) and the final response's
// status line. The body is streamed both ways through the callbacks below, so
// a request holds a small, fixed amount of memory whatever its size. A stop
// signal (base/stop_signal.h) noted during a request ends it within about a
// second, wherever it stands, and is taken by it: its error is "<METHOD>
// <url>: transfer ended: the run received SIGTERM". The token never appears
// in an error text. libcurl's types stay inside curl_request.cc.
// A request belongs to one thread; requests on different threads are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace cloud {

// A request body produced piece by piece as it is sent. Its length goes out
// before the first byte.
struct RequestBody {
  uint64_t size = 0;
  // Fills up to `capacity` bytes of `buffer` and returns how many; 0 at the
  // end; nullopt stops the request (the body keeps its own error).
  std::function<std::optional<size_t>(char* buffer, size_t capacity)> read;
  // Starts the body over, for a request sent again after a redirect.
  std::function<bool()> rewind;
};

// Takes each piece of the response body as it arrives; false stops the request.
using ResponseSink = std::function<bool(std::string_view piece)>;

struct Response {
  long code = 0;
  std::string status_line;  // "204 No Content"
  // The body's length as its answer announced it; 0 when it did not (yet).
  uint64_t body_size = 0;
};

class CurlRequest {
 public:
  // Refuses a malformed URL and a token that would add headers of its own
  // (line breaks, NUL), without quoting the token; sets up the request.
  [[nodiscard]] static base::Result<CurlRequest> New(const std::string& url,
                                                     const std::string& token,
                                                     const base::Env& env);
  CurlRequest(CurlRequest&&) noexcept;
  CurlRequest& operator=(CurlRequest&&) noexcept;
  ~CurlRequest();

  // Sends `body` as a PUT. A failure of the connection or the transfer is
  // "PUT <url>: <what failed>"; a stop asked for by `body` or `sink` is an
  // error too, whose cause the caller holds.
  [[nodiscard]] base::Result<Response> Put(RequestBody& body, const ResponseSink& sink);
  // A GET whose response arrives in pieces of up to `piece_size` bytes.
  [[nodiscard]] base::Result<Response> Get(size_t piece_size, const ResponseSink& sink);

  // The response whose body is arriving, as far as it has come: for a sink
  // that takes a body only with a given status. Its code is 0 before the first
  // status line.
  [[nodiscard]] Response Current() const;

 private:
  struct State;
  explicit CurlRequest(std::unique_ptr<State> state);
  [[nodiscard]] base::Result<Response> perform(std::string_view method, const ResponseSink& sink);

  std::unique_ptr<State> state_;
};

}  // namespace cloud
