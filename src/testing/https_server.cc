/*
 * Runs a python3 HTTPS server as a child process and exchanges everything with it through files in
 * one temporary folder. Start makes the certificates, writes the first route table, spawns the
 * script and learns the port from the child's stdout. After that, answers go out through
 * control/routes.json, which writeRoutes replaces as a whole, and requests come back as record
 * files under control/requests, which Requests parses. The destructor ends the child before it
 * removes the folder that both sides use.
 */
#include "testing/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/command_runner.h"
#include "base/file_io.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Creates the CA and a server certificate valid for 127.0.0.1 and localhost.
constexpr char kMakeCertificates[] =
    "set -e; "
    "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
    "-keyout ca.key -out ca.crt -days 2 -subj '/CN=stowline test CA' "
    "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'; "
    "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
    "-keyout server.key -out server.csr -subj '/CN=localhost'; "
    "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
    "keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
    "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
    "-out server.crt -days 2 -extfile server.ext";

// Bounds only the wait for the port line; the openssl run comes earlier and does not count against
// it.
constexpr auto kStartDeadline = std::chrono::seconds(20);

base::Error WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point, as on a full disk.
  out.close();
  if (!out) return base::Error::New("cannot write " + path);
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `body_file` comes in separately because writeRoutes may have put an inline body into a file of
// its own; route.body itself never enters the JSON.
json::object RouteJson(const HttpsRoute& route, const std::string& body_file) {
  json::object o;
  o["status"] = route.status;
  if (route.reason) {
    o["reason"] = *route.reason;
  } else {
    o["reason"] = nullptr;
  }
  // An array of pairs, not an object, keeps the order of the headers and allows a name to occur
  // twice.
  json::array headers;
  for (const auto& [name, value] : route.headers) headers.push_back(json::array{name, value});
  o["headers"] = std::move(headers);
  o["body_file"] = body_file;
  o["record_body"] = route.record_body;
  o["stall_reading_after"] = route.stall_reading_after;
  o["stall_sending_after"] = route.stall_sending_after;
  o["trickle_reading"] = route.trickle_reading;
  o["trickle_sending"] = route.trickle_sending;
  return o;
}

// Reads one line (the port) from `fd` within the deadline.
base::Result<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Recomputed for each byte, so output that trickles in cannot stretch the total wait. The cast
    // rounds down: with 0.4 ms left the count is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("the HTTPS server did not start in time");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check turns it into the
    // error.
    if (rc <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A dead child shows up here as end of file only because Start closes its own write end first;
    // otherwise it would look like a silent child until the deadline.
    if (n <= 0) return base::Fail("the HTTPS server ended before it listened");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::optional<std::string> HttpsRequest::Header(std::string_view name) const {
  auto same = [name](const std::string& other) {
    // This form of std::equal also compares the lengths, so "Content" does not match
    // "Content-Length".
    return std::equal(name.begin(), name.end(), other.begin(), other.end(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  };
  for (const auto& [n, v] : headers) {
    if (same(n)) return v;
  }
  return std::nullopt;
}

// A missing or unreadable file gives the same result as an empty body; look at body_file to tell
// an unrecorded body apart.
std::string HttpsRequest::Body() const {
  auto body = ReadFile(body_file);
  return body ? *body : std::string();
}

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::Start() {
  // Each early return below destroys this object, and its destructor cleans up what exists by
  // then: an empty dir_ or a pid_ of -1 means there is nothing to undo.
  std::unique_ptr<HttpsServer> server(new HttpsServer());
  std::string tmpl = (fs::temp_directory_path() / "stowline-https-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(base::PosixError("mkdtemp", errno));
  }
  server->dir_ = tmpl;
  std::error_code ec;
  fs::create_directories(server->scratch_dir(), ec);
  // This also makes the control folder itself, which writeRoutes needs below.
  fs::create_directories(server->dir_ + "/control/requests", ec);
  if (ec) return base::Fail("cannot create " + server->dir_ + ": " + ec.message());

  // The commands use relative file names, so the cd decides where the keys land. The braces gather
  // the stderr of all the commands into the output quoted on failure.
  base::CommandResult certs = base::RealCommandRunner().RunShell(
      "cd '" + server->dir_ + "' && { " + kMakeCertificates + "; } 2>&1");
  if (!certs.error.ok()) {
    return base::Fail("making the test certificates: " + certs.error.message() + "\n" +
                      certs.output);
  }

  // Written before the child starts, so that even the first request finds a route table.
  server->routes_.push_back({"default", HttpsRoute{}});
  if (base::Error err = server->writeRoutes(); !err.ok()) return std::unexpected(err);

  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child; the copy that dup2 makes as
  // descriptor 1 does not carry the flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::PosixError("pipe", errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  std::string script = std::string(STOWLINE_SOURCE_DIR) + "/src/testing/https_server.py";
  std::vector<std::string> argv = {"python3", script, server->dir_ + "/server.crt",
                                   server->dir_ + "/server.key", server->dir_ + "/control"};
  std::vector<char*> args;
  // The pointers lead into the strings of argv, so argv must stay unchanged until the spawn call
  // has returned.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&server->pid_, "python3", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end = base::UniqueFd();  // The server holds the only write end now.
  if (rc != 0) {
    // After a failed spawn the stored pid is unspecified; -1 keeps the destructor from signalling
    // some other process.
    server->pid_ = -1;
    return std::unexpected(base::PosixError("python3", rc));
  }
  auto line = ReadLine(read_end.get(), std::chrono::steady_clock::now() + kStartDeadline);
  read_end = base::UniqueFd();
  if (!line) return std::unexpected(line.error());
  // Digits at the start are enough: "8443 ready" would give 8443. An empty line or leading text
  // sets ec, and the test for <= 0 catches "0" and negative numbers.
  const std::from_chars_result read =
      std::from_chars(line->data(), line->data() + line->size(), server->port_);
  if (read.ec != std::errc() || server->port_ <= 0) {
    return base::Fail("the HTTPS server printed no port: " + *line);
  }
  return server;
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child and makes sure it no longer writes into the folder when that is removed
    // below.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string HttpsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The fallback is an ordinary entry that Start adds and nothing removes, so this call replaces it.
base::Error HttpsServer::Answer(const HttpsRoute& route) { return AnswerAt("default", route); }

// A second call for the same path replaces the whole earlier route; answers do not queue up. If
// writing fails, routes_ already holds the new answer while the server still reads the old table.
base::Error HttpsServer::AnswerAt(const std::string& path, const HttpsRoute& route) {
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const auto& r) { return r.first == path; });
  if (it == routes_.end()) {
    routes_.push_back({path, route});
  } else {
    it->second = route;
  }
  return writeRoutes();
}

base::Error HttpsServer::writeRoutes() {
  json::object all;
  for (const auto& [path, route] : routes_) {
    std::string body_file = route.body_file;
    // An explicit body_file wins over `body`. Inline bodies get new files at each call, so a file
    // that the server may still be sending is not overwritten: with two inline bodies and the
    // counter at 3, this call writes body-3 and body-4, the next one body-5 and body-6.
    if (body_file.empty() && !route.body.empty()) {
      body_file = dir_ + "/control/body-" + std::to_string(body_files_++);
      if (base::Error err = WriteFile(body_file, route.body); !err.ok()) return err;
    }
    all[path] = RouteJson(route, body_file);
  }
  // The server reads the routes at every request: replace them in one step.
  std::string path = dir_ + "/control/routes.json";
  // The temporary file sits in the same folder, so the rename stays within one file system and is
  // atomic.
  if (base::Error err = WriteFile(path + ".tmp", json::serialize(all)); !err.ok()) return err;
  if (::rename((path + ".tmp").c_str(), path.c_str()) != 0) return base::PosixError(path, errno);
  return {};
}

base::Result<std::vector<HttpsRequest>> HttpsServer::Requests() const {
  std::vector<std::string> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ + "/control/requests", ec)) {
    if (entry.path().extension() == ".json") records.push_back(entry.path().string());
  }
  if (ec) return base::Fail("cannot list the recorded requests: " + ec.message());
  // Directory order is unspecified; oldest first therefore depends on record names that sort in
  // order of arrival.
  std::sort(records.begin(), records.end());
  std::vector<HttpsRequest> requests;
  for (const std::string& record : records) {
    auto text = ReadFile(record);
    if (!text) return std::unexpected(text.error());
    HttpsRequest r;
    // Bad JSON, a missing key and a wrong type all throw, and the handler turns each into an error
    // that names the record.
    try {
      json::value v = json::parse(*text);
      const json::object& o = v.as_object();
      r.method = json::value_to<std::string>(o.at("method"));
      r.path = json::value_to<std::string>(o.at("path"));
      for (const json::value& h : o.at("headers").as_array()) {
        r.headers.emplace_back(json::value_to<std::string>(h.as_array().at(0)),
                               json::value_to<std::string>(h.as_array().at(1)));
      }
    } catch (const std::exception& e) {
      return base::Fail("bad record " + record + ": " + e.what());
    }
    // Cuts the five characters of ".json", so "x.json" leads to "x.body" beside it.
    std::string body = record.substr(0, record.size() - 5) + ".body";
    if (fs::exists(body, ec)) r.body_file = body;
    requests.push_back(std::move(r));
  }
  return requests;
}

base::Result<int> UnusedLoopbackPort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(base::PosixError("socket", errno));
  // The port stays 0, which lets the kernel choose one; getsockname then reads the choice back.
  // The socket closes on return, so another process may take the port before the caller does.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::PosixError("bind", errno));
  }
  return ntohs(addr.sin_port);
}

HttpsServer* HttpsServerSuite::server_ = nullptr;

void HttpsServerSuite::SetUpTestSuite() {
  auto started = HttpsServer::Start();
  // On failure the assertion returns from this function, which leaves server_ null.
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Ownership passes to the static pointer, which suites derived from this class share;
  // TearDownTestSuite must delete it.
  server_ = started->release();
}

void HttpsServerSuite::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

}  // namespace testing_support
