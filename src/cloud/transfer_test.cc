#include "cloud/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/stop_signal.h"
#include "config/settings.h"
#include "logger/logging.h"
#include "logger/progress_line.h"
#include "testing/bounded_child.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk_space.h"
#include "testing/fixed_random.h"
#include "testing/https_server.h"
#include "testing/pty.h"
#include "testing/scratch_dir.h"
#include "testing/silent_server.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpsRequest;
using testing_support::HttpsRoute;

constexpr char kToken[] = "tok-3f9a.secret";

// Gives the same bytes for the same size and seed, since the standard fixes the sequence of
// mt19937_64. A failing comparison can therefore be repeated.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    // The low byte of the draw goes first, whatever the host's byte order. The bound on i + k cuts
    // the last draw short: for 200001 bytes, 25000 draws are used in full and the next one gives a
    // single byte.
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
  }
  return bytes;
}

// Encodes in one piece, independently of the streaming encoder under test.
std::string WholeBase64(const std::string& raw) {
  // Three raw bytes, or a started group of them, become four characters, and EVP_EncodeBlock adds
  // a NUL. For 4 raw bytes this is 6 / 3 * 4 + 1 = 9, for none it is 1.
  std::string text((raw.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  // The returned length leaves out the NUL, so this cuts it off; without it every comparison would
  // fail by one character.
  text.resize(static_cast<size_t>(n));
  return text;
}

// A peer that takes the first 100000 bytes of an upload's body, then no more.
HttpsRoute StopsReadingMidBody() {
  HttpsRoute route;
  route.stall_reading_after = 100000;
  return route;
}

// A peer that answers a download with 200 and sends 300000 bytes of its body,
// then nothing more.
HttpsRoute StopsSendingMidBody(unsigned seed) {
  HttpsRoute route;
  route.status = 200;
  route.body = WholeBase64(RandomBytes(1024 * 1024, seed));
  route.stall_sending_after = 300000;
  return route;
}

// Reads through the stream buffer, which keeps white space and line ends as they are. A file that
// cannot be opened gives an empty string, so the callers compare against content that is not
// empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The stream is closed on return, so the data can be read
// through the path straight away.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Sorted, because a directory is listed in no fixed order. Names that begin with a dot are
// included, so a leftover ".download-" file shows up here. A folder that cannot be opened gives an
// empty list instead of an exception.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Points the run's log at a folder of its own for one test, at debug level.
class TestLog {
 public:
  TestLog() {
    config::Settings settings;
    settings.LogFilePath = dir_.path();
    settings.LogLevel = "debug";
    logger::LogInit(settings);
  }
  // Moves the log away before dir_ goes, as members are destroyed after this body has run. Nothing
  // can be created below /dev/null, which is not a directory, so no log file appears elsewhere
  // between tests.
  ~TestLog() {
    config::Settings settings;
    settings.LogFilePath = "/dev/null/stowline-no-log";
    logger::LogInit(settings);
  }
  std::string file() const { return dir_.File("log.log"); }
  std::string Text() const { return testing_support::ReadFile(file()); }

 private:
  testing_support::ScratchDir dir_;
};

// The members' order matters: dir_ is initialised from temp_, and env_ holds a pointer to clock_,
// so clock_ is declared first and destroyed later.
class CloudTransferTest : public testing_support::HttpsServerSuite {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test's body, so the tests can use server_
    // without checking it again.
    ASSERT_NE(server_, nullptr);
    fs::create_directories(dir_ + "/downloads");
    env_.clock = &clock_;
    env_.paths.download_dir = dir_ + "/downloads";
    // Makes the transfers accept the test server's certificate; the certificate test clears this
    // field to see them refuse it.
    env_.paths.cloud_ca_file = server_->ca_file();
    auto before = server_->Requests();
    ASSERT_TRUE(before.has_value());
    seen_requests_ = before->size();
  }
  // Tests that set no answer of their own count on the default one, which is 204. This resets the
  // general answer; one given to a path with AnswerAt has to be put back by the test that set it.
  void TearDown() override { ASSERT_TRUE(server_->Answer(HttpsRoute{}).ok()); }

  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(log_.Text());
    for (std::string line; std::getline(in, line);) {
      // The time stamp and its separator take up the first 20 characters. A line no longer than
      // that is kept whole, so an unexpected short line still shows in a comparison.
      lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
  }
  void ExpectNoTokenInLog() { EXPECT_EQ(log_.Text().find(kToken), std::string::npos); }
  // The writer keeps the file open in append mode: emptying it in place works.
  void ClearLog() {
    std::error_code ec;
    fs::resize_file(log_.file(), 0, ec);
  }

  // The requests received since the test began.
  std::vector<HttpsRequest> NewRequests() {
    // The ASSERT macros return without a value, which a function returning a vector cannot do. So
    // the failure is recorded here and the caller gets an empty list.
    auto all = server_->Requests();
    EXPECT_TRUE(all.has_value());
    if (!all) return {};
    // The starting point is not moved, so two calls in a row return the same requests. A test that
    // loops has to advance seen_requests_ itself.
    return std::vector<HttpsRequest>(all->begin() + static_cast<long>(seen_requests_),
                                     all->end());
  }

  // The name is fixed, so a second call in one test overwrites the first archive. The file lies
  // beside the download folder, not in it, and does not disturb the checks that the folder is
  // empty.
  std::string Archive(const std::string& bytes) {
    std::string path = dir_ + "/zv-backup_20261215045002.zip";
    WriteAll(path, bytes);
    return path;
  }

  testing_support::ScratchDir temp_;
  std::string dir_ = temp_.path();
  TestLog log_;
  testing_support::FakeClock clock_;
  base::Env env_;
  size_t seen_requests_ = 0;
};

TEST_F(CloudTransferTest, UploadSendsTheCompactBodyAndHeadersAndAccepts204) {
  // Sizes around the encoder's piece of 3 * 64 KiB raw bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{196608}, size_t{200001}}) {
    SCOPED_TRACE(size);
    // Skips the request of the previous round; otherwise the second round would find two requests
    // where it expects one.
    seen_requests_ += NewRequests().size();
    std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    std::string archive = Archive(bytes);

    // Size 0 gives an empty Content, 1 ends in two padding characters, 196608 fills one piece
    // exactly, and 200001 leaves 3393 bytes for a second piece.
    base::Error err = Upload(server_->Url("/backups"), archive, kToken, env_);
    ASSERT_TRUE(err.ok()) << err.message();

    std::vector<HttpsRequest> requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpsRequest& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/backups");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // libcurl by itself adds "Expect: 100-continue" to large uploads, and chunked encoding when it
    // is not told the length. Neither may appear, even for the largest body here.
    EXPECT_EQ(r.Header("Expect"), std::nullopt);
    EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
    std::string expected = "{\"Name\":\"\",\"Content\":\"" + WholeBase64(bytes) + "\"}";
    // The text around the Base64 takes 24 characters, so one raw byte gives 24 + 4 = 28 and 196608
    // raw bytes give 24 + 262144 = 262168.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes; the
    // other large comparisons do the same.
    EXPECT_TRUE(r.Body() == expected);
    EXPECT_TRUE(fs::exists(archive));
  }
  EXPECT_EQ(LogLines().back(), "<uploader> 204 No Content");
  ExpectNoTokenInLog();
}

TEST_F(CloudTransferTest, UploadLogsExactLines) {
  std::string url = server_->Url("/backups");
  ASSERT_TRUE(Upload(url, Archive("abc"), kToken, env_).ok());
  // Compares the whole log, so an additional line fails the test as well. This works because
  // TestLog gives the test a fresh folder.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"<uploader> Starting upload...",
                                                  "<uploader> " + url,
                                                  "<uploader> 204 No Content"}));
}

TEST_F(CloudTransferTest, UploadRefusesEveryStatusBut204WithItsStatusLine) {
  // An absent reason leaves the phrase to the server, while an empty one sends a status line
  // without a phrase. Upload must then fill in the standard phrase itself, hence "200 OK" in both
  // cases.
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> reason;
    std::string body;
    std::string error;
  } cases[] = {
      {"200", 200, std::nullopt, "", "200 OK"},
      {"201", 201, std::nullopt, "{\"id\":7}", "201 Created"},
      {"no reason phrase", 200, "", "", "200 OK"},
      {"own reason phrase", 503, "Try Later", "busy", "503 Try Later"},
      {"401 with JSON", 401, std::nullopt, "{\"error\":\"invalid token\"}", "401 Unauthorized"},
  };
  std::string url = server_->Url("/backups");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the exact comparison below would also see the lines of the cases before.
    ClearLog();
    HttpsRoute route;
    route.status = c.status;
    route.reason = c.reason;
    route.body = c.body;
    ASSERT_TRUE(server_->Answer(route).ok());

    std::string archive = Archive("archive bytes");
    base::Error err = Upload(url, archive, kToken, env_);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.error);
    // The response body gets a line of its own before the status line, even when it is empty, so
    // there are four lines in each case.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"<uploader> Starting upload...",
                                                    "<uploader> " + url,
                                                    "<uploader> " + c.body,
                                                    "<uploader> " + c.error}));
    EXPECT_TRUE(fs::exists(archive));
  }
  ExpectNoTokenInLog();
}

TEST_F(CloudTransferTest, UploadFollowsARedirectAndSendsTheBodyAgain) {
  HttpsRoute moved;
  // Status 307 obliges the client to repeat the same method and body, so Upload has to produce its
  // streamed body a second time from the start.
  moved.status = 307;
  moved.headers = {{"Location", "/v2/backups"}};
  ASSERT_TRUE(server_->AnswerAt("/backups", moved).ok());
  // More than one encoder piece of 196608 bytes, so the repeated body also has to cross the
  // boundary between pieces correctly.
  std::string bytes = RandomBytes(300000, 1);

  base::Error err = Upload(server_->Url("/backups"), Archive(bytes), kToken, env_);
  // Put back before the result is asserted, since a failed ASSERT leaves the test at once and
  // TearDown does not reset the answer of a single path.
  ASSERT_TRUE(server_->AnswerAt("/backups", HttpsRoute{}).ok());
  ASSERT_TRUE(err.ok()) << err.message();

  std::vector<HttpsRequest> requests = NewRequests();
  // The server records the redirected request too, so the followed one is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v2/backups");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(requests[1].Body() == "{\"Name\":\"\",\"Content\":\"" + WholeBase64(bytes) + "\"}");
}

TEST_F(CloudTransferTest, UploadOfAnUnreadableArchiveSendsNothing) {
  std::string missing = dir_ + "/zv-backup_missing.zip";
  base::Error err = Upload(server_->Url("/backups"), missing, kToken, env_);
  // The message is the path followed by the system's error text, and the log carries the same
  // words.
  EXPECT_EQ(err.message(), missing + ": No such file or directory");
  EXPECT_EQ(LogLines().back(), "<uploader> " + missing + ": No such file or directory");
  EXPECT_TRUE(NewRequests().empty());
}

TEST_F(CloudTransferTest, RefusesBadRequestsWithoutQuotingTheToken) {
  std::string archive = Archive("abc");
  // The bracket of the IPv6 address is not closed, so the URL cannot be parsed. The reason after
  // the quoted URL is left open, as its wording is the parser's.
  base::Error bad_url = Upload("https://[::1", archive, kToken, env_);
  EXPECT_TRUE(bad_url.message().starts_with("invalid URL \"https://[::1\": ")) << bad_url.message();
  auto bad_download = Download("not a url", kToken, env_);
  ASSERT_FALSE(bad_download.has_value());
  EXPECT_TRUE(bad_download.error().message().starts_with("invalid URL ")) << bad_download.error().message();

  // A line break would end the Authorization header and turn the rest into a header of its own.
  // The whole token has to be refused, and the exact message shows that no part of it is quoted.
  std::string injected = std::string(kToken) + "\r\nX-Admin: 1";
  base::Error bad_token = Upload(server_->Url("/backups"), archive, injected, env_);
  EXPECT_EQ(bad_token.message(), "the bearer token holds a line break or NUL character");
  EXPECT_TRUE(NewRequests().empty());
}

TEST_F(CloudTransferTest, BothDirectionsCheckTheServerCertificate) {
  env_.paths.cloud_ca_file.clear();  // The system's trust store knows no test CA.
  base::Error up = Upload(server_->Url("/backups"), Archive("abc"), kToken, env_);
  // Looks for one word, because the remaining text comes from the TLS library.
  EXPECT_NE(up.message().find("certificate"), std::string::npos) << up.message();
  auto down = Download(server_->Url("/backups/1"), kToken, env_);
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().message().find("certificate"), std::string::npos);
  // The handshake fails before a request is written, so the token does not reach a server whose
  // certificate was not accepted.
  EXPECT_TRUE(NewRequests().empty());
  EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
}

TEST_F(CloudTransferTest, NoServerListeningFailsBothWaysAndKeepsTheArchive) {
  auto port = testing_support::UnusedLoopbackPort();
  ASSERT_TRUE(port.has_value());
  std::string url = "https://127.0.0.1:" + std::to_string(*port) + "/backups";
  std::string archive = Archive("abc");

  base::Error up = Upload(url, archive, kToken, env_);
  // The method and URL are fixed; the reason that follows is not, so the test checks the start of
  // the message and then that the log repeats it in full.
  EXPECT_TRUE(up.message().starts_with("PUT " + url + ": ")) << up.message();
  EXPECT_EQ(LogLines().back(), "<uploader> " + up.message());
  EXPECT_TRUE(fs::exists(archive));

  auto down = Download(url, kToken, env_);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with("GET " + url + ": ")) << down.error().message();
  EXPECT_EQ(LogLines().back(), "<downloader> " + down.error().message());
  EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  ExpectNoTokenInLog();
}

TEST_F(CloudTransferTest, DownloadSavesTheDecodedBodyUnderTheTimeInNanoseconds) {
  // The fake clock starts at 1700000000 s, so the name becomes 1700000000 s plus 123456789 ns,
  // written as 1700000000123456789.
  clock_.Advance(std::chrono::nanoseconds(123456789));
  // One byte more than a multiple of three, so the decoder has to handle padding at the end of a
  // long body.
  std::string bytes = RandomBytes(300001, 7);
  HttpsRoute route;
  route.status = 200;
  route.body = WholeBase64(bytes);
  ASSERT_TRUE(server_->Answer(route).ok());
  // The URL carries a file name and a query to show that neither finds its way into the name of
  // the saved file.
  std::string url = server_->Url("/backups/zv-backup_1.zip?x=1");

  auto saved = Download(url, kToken, env_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  std::string expected_path = env_.paths.download_dir + "/1700000000123456789.zip";
  EXPECT_EQ(*saved, expected_path);
  EXPECT_TRUE(ReadAll(*saved) == bytes);
  struct stat st{};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // A file created with the usual mode 0666 would end up as 0644 under that mask, so 0600 shows
  // that the archive is made readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // The test runs at the usual mask 022.
  // The complete listing also shows that no temporary file stays beside the saved one.
  EXPECT_EQ(ListDir(env_.paths.download_dir),
            std::vector<std::string>{"1700000000123456789.zip"});

  std::vector<HttpsRequest> requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"<downloader> Starting download... " + url,
                                      "<downloader> File downloaded, saving at " +
                                          expected_path + " ..."}));
  ExpectNoTokenInLog();
}

TEST_F(CloudTransferTest, FailedDownloadLeavesNoFile) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // Empty: "GET <url>: empty response body".
  } cases[] = {
      {"empty 200", 200, "", ""},
      {"cut short", 200, WholeBase64(RandomBytes(2000000, 3)).substr(0, 2000001),
       "illegal base64 data at input byte 2000000"},
      {"bad character late", 200, WholeBase64(RandomBytes(3000000, 4)) + "\n",
       "illegal base64 data at input byte 4000000"},
  };
  std::string url = server_->Url("/backups/1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsRoute route;
    route.status = c.status;
    route.body = c.body;
    ASSERT_TRUE(server_->Answer(route).ok());

    auto saved = Download(url, kToken, env_);
    ASSERT_FALSE(saved.has_value());
    std::string error = c.error.empty() ? "GET " + url + ": empty response body" : c.error;
    EXPECT_EQ(saved.error().message(), error);
    EXPECT_EQ(LogLines().back(), "<downloader> " + error);
    EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  }
}

// An archive comes only with 200: any other answer is named by its status
// and, when it is text, its body's first line, and nothing of it is saved,
// also when the body would decode as an archive.
// At a terminal both directions show their line, which ends with all of the
// body done; the log gets none of it.
TEST_F(CloudTransferTest, BothDirectionsShowProgressAtATerminalOnly) {
  testing_support::Pty pty;
  ASSERT_TRUE(pty.ok());
  testing_support::SteppingClock clock(std::chrono::seconds(1));
  env_.clock = &clock;
  env_.progress_fd = pty.terminal();
  const std::string bytes = RandomBytes(300000, 9);
  const std::string text = WholeBase64(bytes);

  ASSERT_TRUE(Upload(server_->Url("/backups"), Archive(bytes), kToken, env_).ok());
  const std::string body = "{\"Name\":\"\",\"Content\":\"" + text + "\"}";
  const std::string up = pty.ReadUntil("\n");
  EXPECT_TRUE(up.starts_with("\rupload ")) << up;
  // "<size> of <size> (100%)"
  const std::string all_sent = logger::ProgressText("", body.size(), body.size(), {}).substr(1);
  EXPECT_NE(up.find(all_sent), std::string::npos) << up;

  HttpsRoute route;
  route.status = 200;
  route.body = text;
  ASSERT_TRUE(server_->Answer(route).ok());
  ASSERT_TRUE(Download(server_->Url("/backups/zv-backup_1.zip"), kToken, env_).has_value());
  const std::string down = pty.ReadUntil("\n");
  const std::string all_got = logger::ProgressText("", text.size(), text.size(), {}).substr(1);
  EXPECT_TRUE(down.starts_with("\rdownload ")) << down;
  EXPECT_NE(down.find(all_got), std::string::npos) << down;

  EXPECT_EQ(log_.Text().find('\r'), std::string::npos);
  EXPECT_EQ(log_.Text().find("(100%)"), std::string::npos);
}

TEST_F(CloudTransferTest, DownloadTakesABodyOnlyWithStatus200) {
  const std::string archive_text = WholeBase64(RandomBytes(3000, 5));
  const std::string long_text(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // After "GET <url>: ".
  } cases[] = {
      {"500 with a page", 500, "<html><body>Internal Server Error</body></html>",
       "500 Internal Server Error: <html><body>Internal Server Error</body></html>"},
      {"500 with an archive's text", 500, archive_text,
       "500 Internal Server Error: " + archive_text.substr(0, 200) + "..."},
      {"401 with JSON", 401, "{\"error\":\"unauthorized\"}",
       "401 Unauthorized: {\"error\":\"unauthorized\"}"},
      {"404 without a body", 404, "", "404 Not Found"},
      {"the first line only", 503, "busy, try later\r\nsecond line\n",
       "503 Service Unavailable: busy, try later"},
      {"a binary body is not quoted", 502, std::string("\x89PNG\r\n\x1a\n\0\0", 10), "502 Bad Gateway"},
      {"a body that echoes the token is not quoted", 400,
       std::string("bad token ") + kToken + "\n", "400 Bad Request"},
      {"a large body is cut short", 500, long_text,
       "500 Internal Server Error: " + long_text.substr(0, 200) + "..."},
      {"201 with an archive's text", 201, archive_text,
       "201 Created: " + archive_text.substr(0, 200) + "..."},
  };
  std::string url = server_->Url("/backups/1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsRoute route;
    route.status = c.status;
    route.body = c.body;
    ASSERT_TRUE(server_->Answer(route).ok());

    auto saved = Download(url, kToken, env_);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "GET " + url + ": " + c.want);
    EXPECT_EQ(LogLines().back(), "<downloader> GET " + url + ": " + c.want);
    EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  }
  ExpectNoTokenInLog();
}

TEST_F(CloudTransferTest, DownloadFollowsARedirectWithinHttps) {
  HttpsRoute moved;
  moved.status = 307;
  moved.headers = {{"Location", "/v2/moved-download"}};
  moved.body = "moved";
  ASSERT_TRUE(server_->AnswerAt("/moved-download", moved).ok());
  std::string bytes = RandomBytes(5000, 9);
  HttpsRoute route;
  route.status = 200;
  route.body = WholeBase64(bytes);
  ASSERT_TRUE(server_->AnswerAt("/v2/moved-download", route).ok());

  auto saved = Download(server_->Url("/moved-download"), kToken, env_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_TRUE(ReadAll(*saved) == bytes);
  EXPECT_EQ(NewRequests().size(), 2u);
}

// The token and the archives travel inside TLS or not at all: a root of
// another scheme, and a trusted server's redirect to plain HTTP, fail before
// a byte goes out. The plain listener is the proof: after both directions of
// every case, a probe of ours is the first connection it ever accepted.
TEST_F(CloudTransferTest, SpeaksHttpsOnlyRedirectsIncluded) {
  testing_support::SilentServer plain;
  const std::string host = plain.host();
  HttpsRoute to_plain;
  to_plain.status = 302;
  to_plain.headers = {{"Location", "http://" + host + "/hub/backups/1"}};
  ASSERT_TRUE(server_->AnswerAt("/moved", to_plain).ok());
  struct Case {
    const char* name;
    std::string url;
    std::string scheme;  // The one the error names.
  } cases[] = {
      {"http", "http://" + host + "/hub/backups/1", "http"},
      {"HTTP in capitals", "HTTP://" + host + "/hub/backups/1", "http"},
      {"ftp", "ftp://" + host + "/hub/backups/1", "ftp"},
      {"telnet", "telnet://" + host, "telnet"},
      {"dict", "dict://" + host + "/d:word", "dict"},
      {"gopher", "gopher://" + host + "/1", "gopher"},
      {"redirect to http", server_->Url("/moved"), "http"},
  };
  std::string archive = Archive("abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error up = Upload(c.url, archive, kToken, env_);
    EXPECT_TRUE(up.message().starts_with("PUT " + c.url + ": ")) << up.message();
    EXPECT_NE(up.message().find("\"" + c.scheme + "\""), std::string::npos) << up.message();
    auto down = Download(c.url, kToken, env_);
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().message().starts_with("GET " + c.url + ": "))
        << down.error().message();
    EXPECT_NE(down.error().message().find("\"" + c.scheme + "\""), std::string::npos)
        << down.error().message();
    EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  }
  ASSERT_TRUE(server_->AnswerAt("/moved", HttpsRoute{}).ok());
  // Only the two requests to the trusted server that redirected went out.
  EXPECT_EQ(NewRequests().size(), 2u);

  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(probe.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(plain.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections are accepted in the order they came: had a transfer
  // connected, the probe's acceptance would count two.
  ASSERT_TRUE(plain.WaitForAccepted(1, std::chrono::seconds(20)));
  EXPECT_EQ(plain.Accepted(), 1);
  ExpectNoTokenInLog();
}

TEST_F(CloudTransferTest, DownloadIntoAMissingFolderFails) {
  HttpsRoute route;
  route.status = 200;
  // Valid Base64, so the missing folder is the one thing that can fail.
  route.body = "QUJD";
  ASSERT_TRUE(server_->Answer(route).ok());
  env_.paths.download_dir = dir_ + "/absent";
  auto saved = Download(server_->Url("/backups/1"), kToken, env_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("No such file or directory"), std::string::npos);
  // The folder must not be created on the way, not even by a failed download.
  EXPECT_FALSE(fs::exists(dir_ + "/absent"));
}

TEST_F(CloudTransferTest, TwoDownloadsAtTheSameInstantKeepBothArchives) {
  std::vector<std::string> saved;
  // The clock is not advanced between the rounds, so both downloads start from the same name. The
  // second must move on to the next free number, ending in 1, instead of overwriting the first.
  for (const char* content : {"first archive", "second archive"}) {
    HttpsRoute route;
    route.status = 200;
    route.body = WholeBase64(content);
    ASSERT_TRUE(server_->Answer(route).ok());
    auto path = Download(server_->Url("/backups/1"), kToken, env_);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    saved.push_back(*path);
  }
  EXPECT_NE(saved[0], saved[1]);
  EXPECT_EQ(ReadAll(saved[0]), "first archive");
  EXPECT_EQ(ReadAll(saved[1]), "second archive");
  EXPECT_EQ(ListDir(env_.paths.download_dir),
            (std::vector<std::string>{"1700000000000000000.zip", "1700000000000000001.zip"}));
}

TEST_F(CloudTransferTest, LargeArchiveRoundTripsByteForByte) {
  // The size is one more than a multiple of three, so the 69905072 Base64 characters end in two
  // padding characters.
  std::string bytes = RandomBytes(50 * 1024 * 1024 + 2, 11);
  ASSERT_TRUE(Upload(server_->Url("/backups"), Archive(bytes), kToken, env_).ok());
  std::vector<HttpsRequest> requests = NewRequests();
  ASSERT_EQ(requests.size(), 1u);

  // Serve back the Content member of what was received.
  std::string body = requests[0].Body();
  std::string head = "{\"Name\":\"\",\"Content\":\"";
  // Checks both ends before cutting by length; the 2 subtracted below is the closing quote and
  // brace.
  ASSERT_TRUE(body.starts_with(head) && body.ends_with("\"}"));
  HttpsRoute route;
  route.status = 200;
  route.body = body.substr(head.size(), body.size() - head.size() - 2);
  body.clear();
  ASSERT_TRUE(server_->Answer(route).ok());

  auto saved = Download(server_->Url("/backups/1"), kToken, env_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_TRUE(ReadAll(*saved) == bytes);
}

TEST_F(CloudTransferTest, ConnectAndStallLimitsEndBothTransfersWithTheirOwnText) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A peer that accepts TCP and never answers the TLS handshake.
  testing_support::SilentServer silent;
  env_.paths.cloud_connect_limit = milliseconds(1500);
  env_.paths.cloud_stall_limit = seconds(1);
  const std::string stalled_text = "stalled transfer: less than 1024 byte/s on average over 1 s (";
  const std::string connect_text = "connect timeout: no connection within 1500 ms (";
  // Larger than what the loopback's socket buffers take in before the stall shows.
  const std::string big_archive = Archive(RandomBytes(24 * 1024 * 1024, 5));
  const HttpsRoute stops_reading = StopsReadingMidBody();
  const HttpsRoute stops_sending = StopsSendingMidBody(6);
  struct Case {
    const char* name;
    bool upload;
    bool silent_peer;
    HttpsRoute route;
    std::string text;
    milliseconds limit;
  } cases[] = {
      {"upload, no TLS handshake", true, true, {}, connect_text, milliseconds(1500)},
      {"download, no TLS handshake", false, true, {}, connect_text, milliseconds(1500)},
      {"upload, server stops reading mid-body", true, false, stops_reading, stalled_text,
       seconds(1)},
      {"download, server stops sending mid-body", false, false, stops_sending, stalled_text,
       seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->Answer(c.route).ok());
    // A path of its own: other tests leave answers for theirs.
    std::string url = c.silent_peer ? "https://" + silent.host() + "/limits"
                                    : server_->Url("/limits");
    auto start = std::chrono::steady_clock::now();
    base::Error error;
    if (c.upload) {
      error = Upload(url, big_archive, kToken, env_);
    } else {
      auto saved = Download(url, kToken, env_);
      if (!saved) error = saved.error();
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(error.ok());
    const std::string head = (c.upload ? "PUT " : "GET ") + url + ": " + c.text;
    EXPECT_TRUE(error.message().starts_with(head)) << error.message();
    EXPECT_EQ(LogLines().back(), (c.upload ? "<uploader> " : "<downloader> ") + error.message());
    // libcurl keeps time in whole milliseconds, so its wait can end a fraction
    // of one before ours measures the limit: a 1500 ms limit was seen to end at
    // 1499.8 ms. Early by more than its rounding would be a limit not applied.
    EXPECT_GE(took, c.limit - milliseconds(5));
    // libcurl judges the speed over its last five seconds of samples, so a
    // stall that follows a burst shows up to five seconds late.
    EXPECT_LT(took, c.limit + seconds(c.text == stalled_text ? 5 + 8 : 8));
    EXPECT_TRUE(fs::exists(big_archive));
    EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  }
  ExpectNoTokenInLog();
}

// A stop signal ends either transfer within about a second wherever it
// stands: in a handshake the peer never answers, or in a body the peer has
// stopped taking or sending, with both limits out of reach. The transfer runs
// in a child (the signal's state is process-wide) that this process sends a
// real SIGTERM once the child's transfer has reached the peer. The transfer
// takes the signal, keeps the archive and leaves no partial download.
TEST_F(CloudTransferTest, AStopSignalEndsBothTransfersWhereverTheyStand) {
#if defined(__SANITIZE_THREAD__)
  // The child is forked from a process with threads (the silent peer's) and
  // libcurl may start its own, which ThreadSanitizer refuses in such a child.
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded "
                  "process";
#endif
  testing_support::SilentServer silent;
  env_.paths.cloud_connect_limit = std::chrono::minutes(30);
  env_.paths.cloud_stall_limit = std::chrono::minutes(30);
  const std::string archive = Archive(RandomBytes(24 * 1024 * 1024, 7));
  const HttpsRoute stops_reading = StopsReadingMidBody();
  const HttpsRoute stops_sending = StopsSendingMidBody(8);
  const struct {
    const char* name;
    bool upload;
    bool silent_peer;
    HttpsRoute route;
  } cases[] = {
      {"upload, no TLS handshake", true, true, {}},
      {"download, no TLS handshake", false, true, {}},
      {"upload, server stops reading mid-body", true, false, stops_reading},
      {"download, server stops sending after the headers", false, false, stops_sending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->Answer(c.route).ok());
    ClearLog();
    const std::string url = c.silent_peer ? "https://" + silent.host() + "/stop"
                                          : server_->Url("/stop");
    const int accepted = silent.Accepted();
    const size_t requests = NewRequests().size();
    const std::string head = (c.upload ? "PUT " : "GET ") + url;
    fflush(nullptr);
    const pid_t child = testing_support::StartChild([&] {
      if (!base::InstallStopSignals().ok()) return 10;
      base::Error error;
      if (c.upload) {
        error = Upload(url, archive, kToken, env_);
      } else if (base::Result<std::string> saved = Download(url, kToken, env_); !saved) {
        error = saved.error();
      }
      if (error.message() != head + ": transfer ended: the run received SIGTERM") return 11;
      if (base::StopPending() || base::StopSignal() != SIGTERM) return 12;
      if (!fs::exists(archive) || !ListDir(env_.paths.download_dir).empty()) return 13;
      return 0;
    });
    // The event that shows the transfer under way: the peer's accepted
    // connection, the request at the server, or (a body the server stops
    // reading is never recorded) the uploader's first line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto reached = [&] {
      if (c.silent_peer) return silent.WaitForAccepted(accepted + 1, std::chrono::milliseconds(50));
      if (!c.upload) return NewRequests().size() > requests;
      return log_.Text().find("<uploader> Starting upload...") != std::string::npos;
    };
    bool at_peer = false;
    while (!(at_peer = reached()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(at_peer) << "the transfer never reached the peer";
    const auto sent = std::chrono::steady_clock::now();
    ::kill(child, SIGTERM);
    base::Result<int> status = testing_support::AwaitChild(child, std::chrono::minutes(2));
    ASSERT_TRUE(status) << status.error().message();
    // The figure of bench/stop_latency.sh; the bound is not a test's to judge.
    std::cout << "signal to the end of the transfer: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " ms (" << c.name << ")\n";
    // 11: not ended by the signal, or another text; 12: the signal was not
    // taken; 13: the archive went or a partial download stayed.
    EXPECT_EQ(*status, 0) << log_.Text();
  }
  ExpectNoTokenInLog();
}

// A peer that keeps the connection moving, but far below the floor, is given
// up as one that stalled; the archive stays, no partial download is left.
TEST_F(CloudTransferTest, TricklingPeerEndsBothTransfers) {
  // Differs from the 1 s of the stall test, and the message must name the limit that was set.
  env_.paths.cloud_stall_limit = std::chrono::seconds(2);
  const std::string archive = Archive(RandomBytes(24 * 1024 * 1024, 7));
  HttpsRoute reads_slowly;
  reads_slowly.trickle_reading = 50;
  HttpsRoute sends_slowly;
  sends_slowly.status = 200;
  // Encodes to 87384 characters. Even at the floor of 1024 byte/s that takes about 85 s, so the
  // body cannot be complete before the limit of 2 s acts.
  sends_slowly.body = WholeBase64(RandomBytes(64 * 1024, 8));
  sends_slowly.trickle_sending = 50;
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    ASSERT_TRUE(server_->Answer(upload ? reads_slowly : sends_slowly).ok());
    const std::string url = server_->Url("/trickle");
    base::Error error;
    if (upload) {
      error = Upload(url, archive, kToken, env_);
    } else {
      auto saved = Download(url, kToken, env_);
      if (!saved) error = saved.error();
    }
    const std::string head = (upload ? "PUT " : "GET ") + url +
                             ": stalled transfer: less than 1024 byte/s on average over 2 s (";
    EXPECT_TRUE(error.message().starts_with(head)) << error.message();
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  }
}

// The space rule holds while the body arrives: the download stops before a
// write would leave less than the reserve, and its partial file goes.
// The saved archive is on the disk before it has its name, and the name
// before a restore uses it; a sync that fails leaves no file.
// The temporary file's name is drawn from the run's random source; a name
// another run holds is passed over and its file left alone.
TEST_F(CloudTransferTest, DownloadPassesOverATemporaryNameThatIsTaken) {
  HttpsRoute route;
  route.status = 200;
  route.body = WholeBase64("an archive");
  ASSERT_TRUE(server_->Answer(route).ok());
  const std::string taken = env_.paths.download_dir + "/.download-00000000000000ab.part";
  ASSERT_TRUE(testing_support::WriteFile(taken, "another run's download"));
  testing_support::FixedRandom random({0xab, 0xab, 0xcd});
  env_.random = &random;
  testing_support::FakeDiskSpace disk;
  disk.Mount(env_.paths.download_dir, uint64_t{1} << 40);
  env_.disk = &disk;
  auto saved = Download(server_->Url("/backups/1"), kToken, env_);
  env_.disk = &base::RealDiskSpace();
  env_.random = &base::RealRandom();

  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(random.drawn(), 3u);
  ASSERT_FALSE(disk.synced().empty());
  EXPECT_EQ(disk.synced()[0], env_.paths.download_dir + "/.download-00000000000000cd.part");
  EXPECT_EQ(ReadAll(taken), "another run's download");
  EXPECT_EQ(ReadAll(*saved), "an archive");
}

TEST_F(CloudTransferTest, DownloadSyncsTheArchiveThenItsFolder) {
  HttpsRoute route;
  route.status = 200;
  route.body = WholeBase64("an archive");
  ASSERT_TRUE(server_->Answer(route).ok());
  for (const std::string& failing : {std::string(), std::string("file"), std::string("folder")}) {
    SCOPED_TRACE("failing: " + failing);
    testing_support::FakeDiskSpace disk;
    disk.Mount(env_.paths.download_dir, uint64_t{1} << 40);
    std::vector<std::string> there_at_sync;
    disk.on_sync = [&](const std::string& path) {
      there_at_sync = ListDir(env_.paths.download_dir);
      const bool folder = path == env_.paths.download_dir;
      if ((failing == "file" && !folder) || (failing == "folder" && folder)) {
        return base::PosixError("fsync " + path, EIO);
      }
      return base::Error();
    };
    env_.disk = &disk;
    auto saved = Download(server_->Url("/backups/1"), kToken, env_);
    env_.disk = &base::RealDiskSpace();

    ASSERT_FALSE(disk.synced().empty());
    const std::string temporary = disk.synced()[0];
    EXPECT_TRUE(temporary.starts_with(env_.paths.download_dir + "/.download-")) << temporary;
    if (failing.empty()) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
      EXPECT_EQ(disk.synced(), (std::vector<std::string>{temporary, env_.paths.download_dir}));
      // At the folder's sync the archive has its name already.
      EXPECT_EQ(there_at_sync, std::vector<std::string>{base::SplitPath(*saved).base});
      ASSERT_TRUE(fs::remove(*saved));
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "fsync " + disk.synced().back() + ": Input/output error");
    EXPECT_EQ(LogLines().back(), "<downloader> " + saved.error().message());
    EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
  }
}

TEST_F(CloudTransferTest, DownloadStopsBeforeItBreaksTheSpaceRule) {
  testing_support::FakeDiskSpace disk;
  // Room for the first batch; then something else takes the space.
  disk.Mount(env_.paths.download_dir, stage::kStorageReserve + 64 * 1024 * 1024);
  disk.FreeFromQuery(1, stage::kStorageReserve + 1000);
  env_.disk = &disk;
  HttpsRoute route;
  route.status = 200;
  route.body = WholeBase64(RandomBytes(4 * 1024 * 1024, 9));
  ASSERT_TRUE(server_->Answer(route).ok());

  auto saved = Download(server_->Url("/large"), kToken, env_);

  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("download stopped: not enough free space in " +
                                                  env_.paths.download_dir + "/.download-"))
      << saved.error().message();
  EXPECT_EQ(LogLines().back(), "<downloader> " + saved.error().message());
  EXPECT_EQ(disk.queries(), 2);
  EXPECT_TRUE(ListDir(env_.paths.download_dir).empty());
}

}  // namespace
}  // namespace cloud
