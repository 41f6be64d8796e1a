// The client's threads at their racy moments: the caller tearing the client
// down while the io thread is in the middle of reading a large answer, and the
// caller sending while the io thread reconnects. Run under ThreadSanitizer by
// scripts/tsan; without it they still check that nothing hangs or is lost.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorith/exchange.h"
#include "quorith/vclient.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/ws_core_server.h"

namespace quorith {
namespace {

using std::chrono::milliseconds;
using testing_support::WsCoreServer;

constexpr milliseconds kDeadline{30000};

// The request the program itself sends.
QuorithMsg getRequest(int32_t id) { return QuorithRequest("get", id, ""); }

TEST(VClientRace, TeardownWhileTheReaderReceivesALargeAnswer) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;
  WsCoreServer server;
  // Several megabytes take many reads, so the teardown lands inside them.
  server.SetDatabase(std::string(6 << 20, 'q'));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto client = std::make_unique<VClient>(server.host(), clock);
    ASSERT_TRUE(client->Connect(4096).ok());
    std::shared_ptr<MsgQueue> queue = client->AddRequest(round);
    ASSERT_TRUE(client->Send(getRequest(round)).ok());
    ASSERT_TRUE(server.WaitForReceived(static_cast<size_t>(round), kDeadline));
    client.reset();  // Joins the io thread, wherever it was.
    // One connection per client: the teardown did not make the reader dial again.
    EXPECT_EQ(server.Accepted(), round);
  }
  // No pause was taken: a teardown is no reason to dial again.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(VClientRace, SendsRacingAReconnectEitherGoOutOrFailAndTheNextRequestIsAnswered) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;  // The 7-second pause passes at once.
  WsCoreServer server;
  server.SetDatabase("db");
  VClient client(server.host(), clock);
  ASSERT_TRUE(client.Connect(4096).ok());
  server.DropOnNextRequest();
  ASSERT_TRUE(client.Send(getRequest(1)).ok());
  // The io thread now sees the drop and dials again while these go out.
  for (int32_t id = 2; id < 40; ++id) base::IgnoreError(client.Send(getRequest(id)));
  ASSERT_TRUE(server.WaitForAccepted(2, kDeadline));
  // The client's side of the handshake ends a moment after the server's.
  ASSERT_TRUE(log.WaitForLines("<quorith> Connection established", 2, kDeadline));
  ASSERT_TRUE(server.WaitForOpen(1, kDeadline));

  std::shared_ptr<MsgQueue> queue = client.AddRequest(1000);
  ASSERT_TRUE(client.Send(getRequest(1000)).ok());
  std::optional<QuorithMsg> answer = queue->PopFor(kDeadline);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Msg.Data.RequestID, 1000);
  EXPECT_EQ(client.ReaderCount(), 1);
  // Whatever the race did to a send, no frame arrived torn or mixed with another.
  for (const WsCoreServer::Frame& f : server.Received()) {
    base::Result<QuorithMsg> m = DecodeQuorithMsg(f.data);
    ASSERT_TRUE(m.has_value()) << f.data;
    EXPECT_EQ(f.data, EncodeQuorithMsg(getRequest(m->Msg.Data.RequestID)) + "\n");
  }
}

}  // namespace
}  // namespace quorith
