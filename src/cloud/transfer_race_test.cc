// Cloud transfers on two threads at once: an upload and a download, and two
// downloads, started together as the first transfers of the process (so they
// also meet in libcurl's one-time set-up). Run under ThreadSanitizer by
// scripts/tsan; without it they check that neither transfer disturbs the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>

#include "base/base64.h"
#include "cloud/transfer.h"
#include "testing/fake_clock.h"
#include "testing/https_server.h"
#include "testing/scratch_dir.h"

namespace cloud {
namespace {

using testing_support::HttpsRoute;
using testing_support::HttpsServer;

constexpr char kToken[] = "tok-race.secret";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CloudTransferRace, UploadAndDownloadsOnThreeThreadsAtOnce) {
  base::Result<std::unique_ptr<HttpsServer>> started = HttpsServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  HttpsServer& server = **started;
  testing_support::ScratchDir dir;
  std::filesystem::create_directories(dir.File("downloads"));
  testing_support::FakeClock clock;  // Shared: it locks.
  base::Env env;
  env.clock = &clock;
  env.paths.download_dir = dir.File("downloads");
  env.paths.cloud_ca_file = server.ca_file();

  const std::string archive(3 << 20, 'a');
  ASSERT_TRUE(testing_support::WriteFile(dir.File("up.zip"), archive));
  HttpsRoute down;
  down.status = 200;
  down.body = base::EncodeBase64(std::string(2 << 20, 'd'));
  ASSERT_TRUE(server.AnswerAt("/down", down).ok());
  ASSERT_TRUE(server.AnswerAt("/up", HttpsRoute{}).ok());

  std::latch start(3);
  base::Error up_result = base::Error::New("not run");
  base::Result<std::string> first = base::Fail("not run");
  base::Result<std::string> second = base::Fail("not run");
  std::thread up([&] {
    start.arrive_and_wait();
    up_result = Upload(server.Url("/up"), dir.File("up.zip"), kToken, env);
  });
  std::thread d1([&] {
    start.arrive_and_wait();
    first = Download(server.Url("/down"), kToken, env);
  });
  std::thread d2([&] {
    start.arrive_and_wait();
    second = Download(server.Url("/down"), kToken, env);
  });
  up.join();
  d1.join();
  d2.join();

  EXPECT_TRUE(up_result.ok()) << up_result.message();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Two archives under two names, each whole.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(ReadAll(*first), std::string(2 << 20, 'd'));
  EXPECT_EQ(ReadAll(*second), std::string(2 << 20, 'd'));
  base::Result<std::vector<testing_support::HttpsRequest>> requests = server.Requests();
  ASSERT_TRUE(requests.has_value());
  int puts = 0;
  for (const testing_support::HttpsRequest& r : *requests) {
    if (r.method == "PUT") {
      ++puts;
      EXPECT_EQ(r.Body(), "{\"Name\":\"\",\"Content\":\"" + base::EncodeBase64(archive) + "\"}");
    }
  }
  EXPECT_EQ(puts, 1);
}

}  // namespace
}  // namespace cloud
