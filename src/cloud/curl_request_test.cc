/*
 * Runs CurlRequest against a test HTTPS server and checks both ends: the Response or error the
 * caller gets and, for the streamed PUT, the request as the server recorded it. A test sets the
 * server's answer first, then builds a request from env_, sends it and looks at what the callbacks
 * gathered. The refusal cases end at New and send nothing.
 */
#include "cloud/curl_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/https_server.h"

namespace cloud {
namespace {

using testing_support::HttpsRequest;
using testing_support::HttpsRoute;

constexpr char kToken[] = "tok-3f9a.secret";

class CurlRequestTest : public testing_support::HttpsServerSuite {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use server_ without
    // a check of their own.
    ASSERT_NE(server_, nullptr);
    env_.paths.cloud_ca_file = server_->ca_file();
  }
  // The default route replaces the one a test set, so its status and body don't carry over into a
  // later test.
  void TearDown() override { ASSERT_TRUE(server_->Answer(HttpsRoute{}).ok()); }

  std::vector<HttpsRequest> AllRequests() {
    auto all = server_->Requests();
    // EXPECT, since gtest's fatal assertions need a function that returns void; on failure the
    // caller goes on with an empty list.
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<HttpsRequest>{};
  }

  // A body that hands out `text` in pieces of at most `piece` bytes.
  static RequestBody BodyOf(const std::string& text, size_t piece, size_t* pos) {
    // The callbacks hold `text` by reference and share the caller's `*pos`, so both must outlive
    // the body.
    return RequestBody{
        .size = text.size(),
        .read = [&text, piece, pos](char* buffer, size_t capacity) -> std::optional<size_t> {
          // The smallest limit wins. With 100000 bytes, pieces of 777 and enough capacity, this
          // gives 128 full pieces, one of 544, then 0 for the end.
          size_t n = std::min({capacity, piece, text.size() - *pos});
          std::copy_n(text.data() + *pos, n, buffer);
          *pos += n;
          return n;
        },
        .rewind =
            [pos] {
              *pos = 0;
              return true;
            },
    };
  }

  base::Env env_;
};

TEST_F(CurlRequestTest, RefusesMalformedUrlsAndTokensWithoutQuotingTheToken) {
  // Each case has one bad part. The NUL is added as a counted string, because a plain literal
  // would end before it and leave the token unchanged.
  struct Case {
    std::string url;
    std::string token;
    std::string error_start;
  } cases[] = {
      {"https://[::1", kToken, "invalid URL \"https://[::1\": "},
      {"not a url", kToken, "invalid URL \"not a url\": "},
      {"https://127.0.0.1/x", std::string(kToken) + "\r\nX-Admin: 1",
       "the bearer token holds a line break or NUL character"},
      {"https://127.0.0.1/x", std::string(kToken) + std::string(1, '\0'),
       "the bearer token holds a line break or NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    base::Result<CurlRequest> request = CurlRequest::New(c.url, c.token, env_);
    ASSERT_FALSE(request.has_value());
    EXPECT_TRUE(request.error().message().starts_with(c.error_start)) << request.error().message();
    EXPECT_EQ(request.error().message().find(kToken), std::string::npos);
  }
}

TEST_F(CurlRequestTest, PutStreamsTheBodyAndHandsBackTheStatusLineAndAnswer) {
  HttpsRoute route;
  // A 503 still counts as a Response, not an error, and the unusual reason shows that the text
  // comes from the server.
  route.status = 503;
  route.reason = "Try Later";
  route.body = "busy";
  ASSERT_TRUE(server_->Answer(route).ok());
  size_t seen = AllRequests().size();

  const std::string text(100000, 'x');
  size_t pos = 0;
  RequestBody body = BodyOf(text, 777, &pos);
  base::Result<CurlRequest> request = CurlRequest::New(server_->Url("/put"), kToken, env_);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  std::string answer;
  base::Result<Response> response = request->Put(body, [&answer](std::string_view piece) {
    answer += piece;
    return true;
  });
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->code, 503);
  EXPECT_EQ(response->status_line, "503 Try Later");
  EXPECT_EQ(answer, "busy");

  std::vector<HttpsRequest> requests = AllRequests();
  ASSERT_EQ(requests.size(), seen + 1);
  const HttpsRequest& r = requests.back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to an upload by itself and then wait for an interim
  // answer before it sends the body.
  EXPECT_EQ(r.Header("Expect"), std::nullopt);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(text.size()));
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print two bodies of 100000 bytes.
  EXPECT_TRUE(r.Body() == text);
}

TEST_F(CurlRequestTest, AStopFromEitherCallbackEndsTheRequestWithAnError) {
  HttpsRoute route;
  route.status = 200;
  route.body = std::string(5000, 'b');
  ASSERT_TRUE(server_->Answer(route).ok());
  const std::string url = server_->Url("/stop");

  base::Result<CurlRequest> get = CurlRequest::New(url, kToken, env_);
  ASSERT_TRUE(get.has_value());
  int pieces = 0;
  base::Result<Response> stopped = get->Get(1024, [&pieces](std::string_view) {
    ++pieces;
    return false;
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().message().starts_with("GET " + url + ": ")) << stopped.error().message();
  // 5000 bytes in pieces of at most 1024 need five calls or more, so a count of one shows that the
  // first false ended the transfer.
  EXPECT_EQ(pieces, 1);

  base::Result<CurlRequest> put = CurlRequest::New(url, kToken, env_);
  ASSERT_TRUE(put.has_value());
  RequestBody failing{
      .size = 10,
      .read = [](char*, size_t) -> std::optional<size_t> { return std::nullopt; },
      .rewind = [] { return false; },
  };
  // This sink accepts everything, which leaves the body's nullopt as the only stop asked for.
  base::Result<Response> aborted = put->Put(failing, [](std::string_view) { return true; });
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().message().starts_with("PUT " + url + ": ")) << aborted.error().message();
}

TEST_F(CurlRequestTest, GetDeliversTheWholeBodyInPiecesNoLargerThanAsked) {
  HttpsRoute route;
  route.status = 200;
  // 1024 is no multiple of 26, so neighbouring full pieces start at different letters ('a', then
  // 'k') and a swap would show.
  for (int i = 0; i < 20000; ++i) route.body += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(server_->Answer(route).ok());

  base::Result<CurlRequest> request = CurlRequest::New(server_->Url("/get"), kToken, env_);
  ASSERT_TRUE(request.has_value());
  std::string received;
  size_t largest = 0;
  base::Result<Response> response =
      request->Get(1024, [&received, &largest](std::string_view piece) {
        received += piece;
        largest = std::max(largest, piece.size());
        return true;
      });
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status_line, "200 OK");
  EXPECT_TRUE(received == route.body);
  EXPECT_LE(largest, 1024u);
}

}  // namespace
}  // namespace cloud
