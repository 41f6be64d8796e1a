/*
 * Drives a VClient against local websocket servers that answer, misbehave, hang up or stay silent,
 * and checks what its caller sees. A request that wants its answer goes one way: AddRequest yields
 * the queue for an id, Send writes the frame, and the answer is popped from that queue with a
 * bounded wait. Pauses between dials go through a fake clock, so tests compare the list of
 * recorded pauses, while handshake waits and shutdown are measured in real time. Log lines count
 * as behaviour too, so some tests check that nothing else was logged.
 */
#include "quorith/vclient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorith/exchange.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/silent_server.h"
#include "testing/ws_core_server.h"

namespace quorith {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::WsCoreServer;

// An upper bound for events that other threads bring about. Where a queue must already be empty,
// the tests pop with milliseconds(0) instead.
constexpr milliseconds kDeadline{30000};

// The request the program itself sends.
QuorithMsg getRequest(int32_t id) { return QuorithRequest("get", id, ""); }

// Each client is a local of the test body, so it is destroyed before these members and the clock
// and server it was given outlive it.
class VClientTest : public ::testing::Test {
 protected:
  testing_support::LogCapture log_;
  testing_support::FakeClock clock_;
  WsCoreServer server_;
};

TEST_F(VClientTest, SendsOneTextFrameAndRoutesEachAnswerByItsId) {
  server_.SetDatabase("db bytes");
  VClient client(server_.host(), clock_);
  ASSERT_TRUE(client.Connect(12345).ok());
  EXPECT_TRUE(client.IsRunning());
  EXPECT_EQ(client.WriteBufferBytes(), 12345u);
  EXPECT_EQ(log_.CountOf("<quorith> Connection established"), 1u);

  // Both ids are registered before anything is sent, so an answer finds its queue however quickly
  // it arrives.
  std::shared_ptr<MsgQueue> first = client.AddRequest(11);
  std::shared_ptr<MsgQueue> second = client.AddRequest(22);
  EXPECT_EQ(client.RunningRequestCount(), 2u);
  // Sent in the reverse order of registration: matching answers to queues by order of arrival
  // would swap 11 and 22 and fail the checks below.
  ASSERT_TRUE(client.Send(getRequest(22)).ok());
  ASSERT_TRUE(client.Send(getRequest(11)).ok());

  std::optional<QuorithMsg> a = first->PopFor(kDeadline);
  std::optional<QuorithMsg> b = second->PopFor(kDeadline);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Msg.Data.RequestID, 11);
  EXPECT_EQ(b->Msg.Data.RequestID, 22);
  // The database travels as base64: the 8 bytes of "db bytes" become 12 characters, the last one
  // padding.
  EXPECT_EQ(a->Msg.Data.Param.Quorith.DB, "ZGIgYnl0ZXM=");
  client.RemoveRequest(11);
  client.RemoveRequest(22);
  EXPECT_EQ(client.RunningRequestCount(), 0u);

  std::vector<WsCoreServer::Frame> frames = server_.Received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].text);
  // On the wire a request is its encoded text plus a newline, and frames arrive in the order of
  // sending, 22 before 11.
  EXPECT_EQ(frames[0].data, EncodeQuorithMsg(getRequest(22)) + "\n");
  EXPECT_EQ(frames[1].data, EncodeQuorithMsg(getRequest(11)) + "\n");
  EXPECT_EQ(client.ReaderCount(), 1);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(VClientTest, SkipsUndecodableFramesAndOffersUnknownIdsOnlyToSubscribers) {
  VClient client(server_.host(), clock_);
  ASSERT_TRUE(client.Connect(4096).ok());
  auto subscriber = std::make_shared<MsgQueue>(10);
  client.Subscribe(subscriber);
  server_.SendNonJsonBeforeNextAnswer();
  server_.SendUnknownIdBeforeNextAnswer();

  // The request for id 5 triggers three frames: the two extras ordered above, then its own answer.
  std::shared_ptr<MsgQueue> waiting = client.AddRequest(5);
  ASSERT_TRUE(client.Send(getRequest(5)).ok());
  std::optional<QuorithMsg> answer = waiting->PopFor(kDeadline);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Msg.Data.RequestID, 5);
  // The answer for the unknown id came first and was not handed to id 5.
  EXPECT_FALSE(waiting->PopFor(milliseconds(0)));

  // The subscriber sees decodable messages in order of arrival, also those that a waiting request
  // receives. The non-JSON frame leaves no entry, so the first pop already yields the unknown id.
  std::optional<QuorithMsg> unknown = subscriber->PopFor(kDeadline);
  std::optional<QuorithMsg> known = subscriber->PopFor(kDeadline);
  ASSERT_TRUE(unknown && known);
  EXPECT_EQ(unknown->Msg.Data.RequestID, 100005);
  EXPECT_EQ(known->Msg.Data.RequestID, 5);
  EXPECT_EQ(client.ReaderCount(), 1);
}

TEST_F(VClientTest, AnswersForRequestersThatGaveUpNeverHoldUpTheReader) {
  VClient client(server_.host(), clock_);
  ASSERT_TRUE(client.Connect(4096).ok());
  // Id 1 left before its answer came; id 2 never takes its answers out, so its
  // queue is full when the second one arrives.
  client.AddRequest(1);
  client.RemoveRequest(1);
  std::shared_ptr<MsgQueue> stuck = client.AddRequest(2);
  ASSERT_TRUE(client.Send(getRequest(1)).ok());
  ASSERT_TRUE(client.Send(getRequest(2)).ok());
  ASSERT_TRUE(client.Send(getRequest(2)).ok());

  // Id 3 is asked for last on the same connection, so its answer shows that the reader got past
  // the two it could not deliver.
  std::shared_ptr<MsgQueue> later = client.AddRequest(3);
  ASSERT_TRUE(client.Send(getRequest(3)).ok());
  std::optional<QuorithMsg> answer = later->PopFor(kDeadline);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Msg.Data.RequestID, 3);
  // One answer for id 2 was kept and the second was dropped, not queued for later.
  EXPECT_TRUE(stuck->PopFor(milliseconds(0)));
  EXPECT_FALSE(stuck->PopFor(milliseconds(0)));
}

TEST_F(VClientTest, ReconnectsAfterTheServiceEndsTheConnection) {
  // The expected log line is "<tag> value_start...". The first three cases carry the reconnect
  // notice in the tag itself, while code 4000 uses the plain tag and puts the notice in the text.
  struct Case {
    const char* name;
    int close_code;  // 0: the TCP connection is dropped without a close frame.
    std::string tag;
    std::string value_start;
  } cases[] = {
      {"going away", 1001, "quorith CloseError, Reconnecting after 7 seconds :",
       "close 1001 (going away)"},
      {"normal", 1000, "quorith CloseError, Reconnecting after 7 seconds :",
       "close 1000 (normal closure)"},
      {"dropped", 0, "quorith CloseError, Reconnecting after 7 seconds :",
       "close 1006 (abnormal closure)"},
      {"other code", 4000, "quorith", "read failed, reconnecting after 7 seconds: close 4000"},
  };
  // Every case gets its own log, clock and server, so the exact counts at the end start from zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    testing_support::FakeClock clock;
    WsCoreServer server;
    VClient client(server.host(), clock);
    ASSERT_TRUE(client.Connect(4096).ok());
    if (c.close_code == 0) {
      // Without a close frame there is no code to send; the client reports such a loss as 1006,
      // which the websocket protocol reserves for this.
      server.DropOnNextRequest();
    } else {
      server.CloseOnNextRequest(static_cast<uint16_t>(c.close_code));
    }
    std::shared_ptr<MsgQueue> lost = client.AddRequest(1);
    ASSERT_TRUE(client.Send(getRequest(1)).ok());
    // Two accepted connections are the first one and the reconnect.
    ASSERT_TRUE(server.WaitForAccepted(2, kDeadline));
    // The client's side of the handshake ends a moment after the server's.
    ASSERT_TRUE(log.WaitForLines("<quorith> Connection established", 2, kDeadline));
    // The table was emptied before the new dial.
    EXPECT_EQ(client.RunningRequestCount(), 0u);

    std::shared_ptr<MsgQueue> next = client.AddRequest(2);
    ASSERT_TRUE(client.Send(getRequest(2)).ok());
    std::optional<QuorithMsg> answer = next->PopFor(kDeadline);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Msg.Data.RequestID, 2);
    // The request that was under way when the connection ended is not sent again, so its queue
    // stays empty even after the reconnect.
    EXPECT_FALSE(lost->PopFor(milliseconds(0)));

    EXPECT_EQ(client.ReaderCount(), 1);
    EXPECT_TRUE(server.WaitForOpen(1, kDeadline));
    EXPECT_EQ(server.Accepted(), 2);
    // Exactly one pause: the client waits 7 seconds before the first new dial, and that dial
    // succeeds.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{seconds(7)});
    std::vector<std::string> lines = log.Lines();
    int closes = 0;
    for (const std::string& l : lines) {
      // Adds 1 for a match. In the first case the line begins "<quorith CloseError, Reconnecting
      // after 7 seconds :> close 1001 (going away)".
      closes += l.starts_with("<" + c.tag + "> " + c.value_start);
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(log.CountOf("<quorith> Connection established"), 2u);
    // Two established lines and one close line, nothing more.
    EXPECT_EQ(lines.size(), 3u);
  }
}

uint16_t freedPort() {
  WsCoreServer gone;  // Takes a free port and gives it back.
  // The port number is read before `gone` is destroyed, so it is still valid to return.
  return gone.port();
}

TEST(VClient, DialsEverySevenSecondsWithoutLoggingUntilTheServiceIsUp) {
  testing_support::LogCapture log;
  uint16_t port = freedPort();
  // Declared before the clock and client because the callback refers to it; being destroyed in
  // reverse order, the client goes first.
  std::unique_ptr<WsCoreServer> server;
  // The service comes up during the third pause.
  testing_support::FakeClock clock;
  // Dials one to three find nothing listening. The server starts within the third pause, so the
  // fourth dial succeeds and three pauses are recorded.
  clock.on_sleep = [&server, port](size_t pauses) {
    if (pauses == 3) server = std::make_unique<WsCoreServer>(port);
  };
  VClient client("127.0.0.1:" + std::to_string(port), clock);
  ASSERT_TRUE(client.Connect(4096).ok());
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, seconds(7)));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<quorith> Connection established"});
  EXPECT_TRUE(client.IsRunning());
}

TEST(VClient, GoesAwayWhileDiallingAServiceThatIsGone) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;
  auto server = std::make_unique<WsCoreServer>();
  auto client = std::make_unique<VClient>(server->host(), clock);
  ASSERT_TRUE(client->Connect(4096).ok());
  server.reset();
  // The reader saw the connection drop and the client now dials in vain.
  ASSERT_TRUE(clock.WaitForPauses(3, kDeadline));
  EXPECT_FALSE(client->IsRunning());
  // Destroying the client has to end its endless dialling; if it did not, the test would hang
  // here.
  client.reset();
  // Read only after the client is gone, when the list can no longer grow. How many pauses fit in
  // is a matter of timing, so only their length is checked.
  std::vector<std::chrono::nanoseconds> sleeps = clock.sleeps();
  EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(sleeps.size(), seconds(7)));
}


// Real time passed since `start`.
milliseconds since(std::chrono::steady_clock::time_point start) {
  // The cast cuts off fractions of a millisecond, so a wait of at least 1500 ms still compares as
  // at least 1500.
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(VClientLimit, GivesUpDiallingAPortWhereNothingListensAtTheLimit) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;
  uint16_t port = freedPort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  VClient client(host, clock);
  // The fake clock's pauses have to count towards the limit, or the dialling would not stop after
  // the eight checked below.
  base::Error e = client.Connect(4096, seconds(60));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.message().starts_with("no connection to ws://" + host + "/ws within 60 s: "))
      << e.message();
  EXPECT_NE(e.message().find("refused"), std::string::npos) << e.message();
  // Attempts at 0, 7, ... 56 s; one more pause would end past the limit.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(8, seconds(7)));
  EXPECT_FALSE(client.IsRunning());
  EXPECT_EQ(client.ReaderCount(), 0);
  // Connect reports the failure; it is the caller's to log.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST(VClientLimit, GivesUpAHandshakeThatIsNeverAnsweredAtTheLimit) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;
  testing_support::SilentServer silent;
  // This limit passes in real time, because the client waits on a socket and not in a pause, so it
  // is kept short. It is not a whole number of seconds, and the message gives it in ms.
  constexpr milliseconds kLimit{1500};
  auto start = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the client before the time is taken, so the upper bound covers its
    // shutdown as well.
    VClient client(silent.host(), clock);
    base::Error e = client.Connect(4096, kLimit);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message(), "no connection to ws://" + silent.host() +
                               "/ws within 1500 ms: timed out before the handshake completed");
    EXPECT_FALSE(client.IsRunning());
  }
  milliseconds took = since(start);
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, kLimit + seconds(8));
  EXPECT_TRUE(silent.WaitForAccepted(1, kDeadline));
  // The single handshake used up the whole limit, which left no room for a pause and another dial.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(VClientLimit, GoesAwayPromptlyWhileAReconnectWaitsForAHandshake) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;
  WsCoreServer server;
  auto client = std::make_unique<VClient>(server.host(), clock);
  ASSERT_TRUE(client->Connect(4096, seconds(60)).ok());
  // Set only after Connect has returned, since the first handshake must still be answered.
  server.HoldHandshakes(true);
  server.CloseOnNextRequest(1001);
  ASSERT_TRUE(client->Send(getRequest(1)).ok());
  // The reconnect now waits for a handshake that has up to 60 s left.
  ASSERT_TRUE(server.WaitForHeld(1, kDeadline));
  auto start = std::chrono::steady_clock::now();
  client.reset();
  // Far below the handshake's 60 s, so the destructor must break off the wait and not sit it out.
  EXPECT_LT(since(start), seconds(5));
}

TEST(VClientLimit, AReconnectThatFindsNoServiceGivesUpWithOneLine) {
  testing_support::LogCapture log;
  testing_support::FakeClock clock;
  auto server = std::make_unique<WsCoreServer>();
  const std::string host = server->host();
  VClient client(host, clock);
  // The limit given here also governs later reconnects, each of which gets 20 s.
  ASSERT_TRUE(client.Connect(4096, seconds(20)).ok());
  server.reset();
  const std::string gave_up =
      "<quorith> no connection to ws://" + host + "/ws within 20 s: Connection refused";
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Giving up happens on another thread, so the log is polled, for at most 30 s of real time.
  while (!log.Has(gave_up) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(log.Has(gave_up)) << log.Text();
  EXPECT_FALSE(client.IsRunning());
  // The pause before the reconnect, then two more within the 20 s.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, seconds(7)));
}

}  // namespace
}  // namespace quorith
