// A scripted HTTPS peer on a free loopback port, for tests of the cloud
// transfers: a python3 server (https_server.py beside this file) with a
// certificate for 127.0.0.1 and localhost from a CA made for this server alone.
// Clients trust it through ca_file(). Every request is recorded before it is
// answered, so a client call that has returned finds its request in Requests().
// The server process is stopped by its pid when the object goes. Use from one
// thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/error.h"

namespace testing_support {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// How the server answers a request.
struct HttpsRoute {
  int status = 204;
  // The reason phrase; nullopt sends the standard one, "" sends none.
  std::optional<std::string> reason;
  // Extra response headers (Content-Length and Connection are always sent).
  HeaderPairs headers;
  // The response body: `body`, or the contents of `body_file` when that is set.
  std::string body;
  std::string body_file;
  // False drops request bodies unrecorded (benchmarks with huge bodies).
  bool record_body = true;
  // When not negative: the server reads only this many bytes of the request
  // body, then stalls (keeps the connection, reads and sends nothing more).
  long long stall_reading_after = -1;
  // When not negative: the server sends only this many bytes of the response
  // body, then stalls.
  long long stall_sending_after = -1;
  // When positive: the server reads the request body, or sends the response
  // body, at this many bytes a second.
  long long trickle_reading = 0;
  long long trickle_sending = 0;
};

struct HttpsRequest {
  std::string method;
  std::string path;
  HeaderPairs headers;  // In the order they arrived.
  std::string body_file;  // Empty when the route did not record bodies.

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The recorded body, read whole.
  std::string Body() const;
};

class HttpsServer {
 public:
  // Makes the CA and certificate with the openssl command, starts the server
  // and waits (at most 20 s) until it listens. Every request is answered 204
  // until Answer is called.
  [[nodiscard]] static base::Result<std::unique_ptr<HttpsServer>> Start();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + path.
  std::string Url(std::string_view path) const;
  // The CA certificate (PEM) that signed the server's certificate.
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  // A scratch folder that lives as long as the server.
  std::string scratch_dir() const { return dir_ + "/scratch"; }

  // Sets the answer to every request whose path (without query) has no route
  // of its own; with `path`, the answer to that path only.
  [[nodiscard]] base::Error Answer(const HttpsRoute& route);
  [[nodiscard]] base::Error AnswerAt(const std::string& path, const HttpsRoute& route);

  // Every request received so far, oldest first.
  [[nodiscard]] base::Result<std::vector<HttpsRequest>> Requests() const;

 private:
  HttpsServer() = default;
  [[nodiscard]] base::Error writeRoutes();

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::pair<std::string, HttpsRoute>> routes_;  // "default" first.
  int body_files_ = 0;
};

// A loopback TCP port that nothing listens on at the moment of the call.
[[nodiscard]] base::Result<int> UnusedLoopbackPort();

// A suite whose tests share one server, started once for the whole suite
// (each start makes a CA and a certificate and starts python3).
class HttpsServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static HttpsServer* server_;
};

}  // namespace testing_support
