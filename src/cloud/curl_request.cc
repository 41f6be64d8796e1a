#include "cloud/curl_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/stop_signal.h"
#include "cloud/http_status.h"

namespace cloud {
namespace {

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

CURL* NewCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// What a request learned besides its body: libcurl's error text and the
// final response's status line.
struct Exchange {
  char error_text[CURL_ERROR_SIZE] = {};
  std::string last_status_line;  // "HTTP/1.1 204 No Content", without CRLF.
  int stopped_by = 0;            // The stop signal that ended the transfer.
};

// libcurl calls this many times a second while data moves and about once a
// second while it does not (a stalled peer, a slow handshake): a stop signal
// ends the transfer within that, instead of after the whole archive or the
// stall limit. The transfer is the wait in hand, so it takes the signal.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (!base::StopPending()) return 0;
  static_cast<Exchange*>(user)->stopped_by = base::StopSignal();
  base::TakeStop();
  return 1;
}

// Keeps the last status line: earlier ones belong to redirects or interim answers.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  KeepStatusLine(std::string_view(data, size * count),
                 &static_cast<Exchange*>(user)->last_status_line);
  return size * count;
}

// Refuses what would make a malformed or unintended request. The token is
// checked for line breaks, which would let it add headers of its own; the
// error never quotes it.
base::Error CheckRequest(const std::string& url, const std::string& token) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed) return base::Error::New("out of memory parsing URL");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::Error::New("invalid URL \"" + url + "\": " + curl_url_strerror(rc));
  }
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Error::New("the bearer token holds a line break or NUL character");
  }
  return {};
}

base::Result<CurlHandle> NewRequest(const std::string& url, const std::string& token,
                                    const base::Env& env, Exchange* exchange,
                                    HeaderList* headers) {
  CurlHandle curl(NewCurl());
  if (!curl) return base::Fail("cannot set up an HTTP request for " + url);
  std::string authorization = "Authorization: Bearer " + token;
  curl_slist* list = nullptr;
  for (const char* h : {authorization.c_str(), "Content-Type: application/json",
                        // libcurl would otherwise hold the body back for a 100 Continue.
                        "Expect:"}) {
    curl_slist* grown = curl_slist_append(list, h);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return base::Fail("out of memory building the request headers");
    }
    list = grown;
  }
  headers->reset(list);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // HTTP/2 carries no reason phrase, and the error text is the status line.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // The token and the archive travel inside TLS or not at all: a root of
  // another scheme, and a redirect to one, fail before anything is sent.
  // Checked, unlike the other options: a library that ignored them would send
  // the token in clear.
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK) {
    return base::Fail("cannot restrict the request for " + url + " to https");
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!env.paths.cloud_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, env.paths.cloud_ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // No overall limit (an archive may be large and the line slow), but neither
  // the connection nor a transfer that has stopped moving may hold the run.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(env.paths.cloud_connect_limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, base::kCloudStallBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(env.paths.cloud_stall_limit.count(), 1)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, exchange->error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, exchange);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, exchange);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return curl;
}

// "30 s", or "500 ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

base::Error TransportError(std::string_view method, const std::string& url, CURLcode rc,
                           const Exchange& exchange, CURL* c, const base::Env& env) {
  std::string message(method);
  message += ' ';
  message += url;
  message += ": ";
  std::string detail =
      exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(rc);
  if (exchange.stopped_by != 0) {
    message += "transfer ended: the run received " + base::SignalName(exchange.stopped_by);
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    // Both limits end in the same code; whether the request had gone out
    // (connection and TLS done) tells them apart.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
      message += "connect timeout: no connection within " +
                 LimitText(env.paths.cloud_connect_limit);
    } else {
      message += "stalled transfer: less than " +
                 std::to_string(base::kCloudStallBytesPerSecond) + " byte/s on average over " +
                 LimitText(env.paths.cloud_stall_limit);
    }
    message += " (" + detail + ")";
  } else {
    message += detail;
  }
  return base::Error::New(std::move(message));
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  std::optional<size_t> n = static_cast<RequestBody*>(user)->read(buffer, size * count);
  return n ? *n : CURL_READFUNC_ABORT;
}

// Only a start over is asked for (a redirect); anything else cannot be done.
int OnSeek(void* user, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<RequestBody*>(user)->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  const auto& sink = *static_cast<const ResponseSink*>(user);
  return sink(std::string_view(data, size * count)) ? size * count : 0;
}

}  // namespace

struct CurlRequest::State {
  std::string url;
  const base::Env* env = nullptr;
  Exchange exchange;  // libcurl writes into it: it must not move, hence held here.
  HeaderList headers;
  CurlHandle curl;
};

CurlRequest::CurlRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
CurlRequest::CurlRequest(CurlRequest&&) noexcept = default;
CurlRequest& CurlRequest::operator=(CurlRequest&&) noexcept = default;
CurlRequest::~CurlRequest() = default;

base::Result<CurlRequest> CurlRequest::New(const std::string& url, const std::string& token,
                                           const base::Env& env) {
  if (base::Error err = CheckRequest(url, token); !err.ok()) return std::unexpected(err);
  auto state = std::make_unique<State>();
  state->url = url;
  state->env = &env;
  base::Result<CurlHandle> curl = NewRequest(url, token, env, &state->exchange, &state->headers);
  if (!curl) return std::unexpected(curl.error());
  state->curl = std::move(*curl);
  return CurlRequest(std::move(state));
}

base::Result<Response> CurlRequest::Put(RequestBody& body, const ResponseSink& sink) {
  CURL* c = state_->curl.get();
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &body);
  return perform("PUT", sink);
}

base::Result<Response> CurlRequest::Get(size_t piece_size, const ResponseSink& sink) {
  CURL* c = state_->curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(piece_size));
  return perform("GET", sink);
}

Response CurlRequest::Current() const {
  Response response;
  curl_easy_getinfo(state_->curl.get(), CURLINFO_RESPONSE_CODE, &response.code);
  response.status_line = StatusLine(response.code, state_->exchange.last_status_line);
  curl_off_t length = -1;
  if (curl_easy_getinfo(state_->curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
          CURLE_OK &&
      length > 0) {
    response.body_size = static_cast<uint64_t>(length);
  }
  return response;
}

base::Result<Response> CurlRequest::perform(std::string_view method, const ResponseSink& sink) {
  CURL* c = state_->curl.get();
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return std::unexpected(
        TransportError(method, state_->url, rc, state_->exchange, c, *state_->env));
  }
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.code);
  response.status_line = StatusLine(response.code, state_->exchange.last_status_line);
  return response;
}

}  // namespace cloud
