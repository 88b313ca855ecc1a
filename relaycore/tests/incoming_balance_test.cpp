// Incoming SMS handed to the Kivo server and acknowledged to the gateway, and the panel's
// balance request over the real request pipe.
#include <algorithm>

#include "relaycore/pipes/status_channel.h"
#include "relaycore/pipes/tests/pipe_test_support.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

namespace status = kivo::status;

using IncomingTest = ServiceFixture;

TEST_F(IncomingTest, DeliveredSmsIsHandedToTheServerThenAcknowledged) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    // The text mixes non-ASCII characters and "&" to check that both pass through unchanged.
    gateway->Call({{"cmd", "deliver"}, {"mobile", "13900000000"}, {"msg", "你好 &"},
                   {"to", "8001"}, {"seq_id", "D1"}});
    // Waits until the gateway has recorded exactly one acknowledgement.
    ASSERT_TRUE(TickUntil([&] { return gateway->Call({{"cmd", "delivers"}})["delivers"].size() == 1; }));
    EXPECT_EQ(s.DeliverInfo().SeqId, u"D1");
  });
  // KivoMo is read after WithService returns, once this service run is over.
  const Json mo = KivoMo();
  ASSERT_EQ(mo.size(), 1u);
  EXPECT_EQ(mo[0]["mobile"], "13900000000");
  EXPECT_EQ(mo[0]["receiver"], "8001");
  EXPECT_EQ(mo[0]["msg"], "你好 &");
  // recvId is "#0" here and in the empty-field test alike.
  EXPECT_EQ(mo[0]["recvId"], "#0");
  const Json delivers = gateway->Call({{"cmd", "delivers"}})["delivers"];
  EXPECT_EQ(delivers[0]["seq_id"], "D1");
  EXPECT_EQ(delivers[0]["result"], 0);
}

TEST_F(IncomingTest, EmptyFieldsArePassedOnEmpty) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    // Every field is empty and no seq_id is given; the SMS must still be handed over.
    gateway->Call({{"cmd", "deliver"}, {"mobile", ""}, {"msg", ""}, {"to", ""}});
    ASSERT_TRUE(TickUntil([&] { return KivoMo().size() == 1; }));
  });
  const Json mo = KivoMo();
  EXPECT_EQ(mo[0]["mobile"], "");
  EXPECT_EQ(mo[0]["receiver"], "");
  EXPECT_EQ(mo[0]["msg"], "");
  EXPECT_EQ(mo[0]["recvId"], "#0");
}

// Incoming SMS while the Kivo server is gone: each is kept in the history and acknowledged,
// the gateway link stays, and once the server is back each is handed over once, in the
// order they came, also when the service was restarted in between.
class IncomingOutageTest : public ServiceFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(IncomingOutageTest, SmsAreKeptAcknowledgedAndHandedOverOnceInOrder) {
  // false: the server comes back during the same run; true: it comes back only after the service
  // has stopped, and a new run hands the SMS over.
  const bool restart = GetParam();
  StandInsWithTheKivoServerGone();
  WithService([&](TKivoSMSService& s) {
    ASSERT_NO_FATAL_FAILURE(StartWithoutKivo());
    // Each mobile ends with the digit of its seq id, so D1 gives "13900000001".
    for (const char* seq : {"D1", "D2"})
      gateway->Call({{"cmd", "deliver"}, {"mobile", "1390000000" + std::string(seq + 1)},
                     {"msg", std::string("mo ") + seq}, {"seq_id", seq}});
    // Both SMS are acknowledged even though the server is down.
    ASSERT_TRUE(TickUntil([&] { return gateway->Call({{"cmd", "delivers"}})["delivers"].size() == 2; }))
        << LogText();
    EXPECT_TRUE(s.SMSGatewayConnected());
    // Both SMS wait in t_incoming, in the order they arrived.
    EXPECT_EQ(Db("select group_concat(seqId, ',') from t_incoming"), "D1,D2");
    // In the restart case this run ends with both SMS still stored.
    if (restart) return;
    kivoCtl->Call({{"cmd", "start"}});
    // The server comes back, and moving the clock 120 s on lets the watchdog reconnect to it.
    Advance(120000ms);  // the watchdog's next look
    ASSERT_TRUE(s.KivoConnected()) << LogText();
  });
  if (restart) {
    kivoCtl->Call({{"cmd", "start"}});
    WithService([&](TKivoSMSService&) { StartAndConnect(); });
  }
  // A later run hands over nothing again.
  WithService([&](TKivoSMSService&) { StartAndConnect(); });
  const Json mo = KivoMo();
  ASSERT_EQ(mo.size(), 2u) << mo.dump();
  EXPECT_EQ(mo[0]["msg"], "mo D1");
  EXPECT_EQ(mo[0]["mobile"], "13900000001");
  EXPECT_EQ(mo[1]["msg"], "mo D2");
  EXPECT_EQ(mo[1]["recvId"], "#0");
  const Json delivers = gateway->Call({{"cmd", "delivers"}})["delivers"];
  ASSERT_EQ(delivers.size(), 2u);
  EXPECT_EQ(delivers[0]["seq_id"], "D1");
  EXPECT_EQ(delivers[1]["seq_id"], "D2");
  EXPECT_EQ(Db("select count(*) from t_incoming"), "0");
  // The gateway link of each run stayed up until its stop.
  EXPECT_EQ(gateway->Received("LoginReq").size(), restart ? 3u : 2u);
  EXPECT_FALSE(Logged("Exception happened when reading data")) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Runs, IncomingOutageTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AcrossARestart" : "InOneRun";
                         });

// A frame the codec rejects, injected with id 5, is dropped without an acknowledgement; the SMS
// delivered after it still goes through on the same link.
TEST_F(IncomingTest, BodyTheCodecRejectsIsDroppedSilentlyAndTheLinkStays) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    gateway->Call({{"cmd", "inject"}, {"kind", "garbage"}, {"id", 5}});
    gateway->Call({{"cmd", "deliver"}, {"mobile", "13900000000"}, {"msg", "after"}});
    ASSERT_TRUE(TickUntil([&] { return KivoMo().size() == 1; }));
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
  EXPECT_EQ(KivoMo()[0]["msg"], "after");
  // Only one acknowledgement: the rejected frame got none.
  EXPECT_EQ(gateway->Call({{"cmd", "delivers"}})["delivers"].size(), 1u);
  EXPECT_FALSE(Logged("happened when reading data"));
}

TEST_F(IncomingTest, FrameSplitOverSeveralReadTimeOutsArrivesWhole) {
  StartKivo();
  StartGateway();
  WriteSettings();
  // With a 100 ms read timeout, the 350 ms pause between the two writes spans several timeouts.
  readTimeoutMs = 100;
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    // Two writes 350 ms apart, the first ending inside the header: the header read times
    // out more than once before the rest comes.
    gateway->Call({{"cmd", "inject"}, {"kind", "split"}, {"pieces", 2}, {"pause_ms", 350},
                   {"mobile", "13700000000"}, {"msg", "split frame"}});
    int ticks = 0;
    ASSERT_TRUE(TickUntil([&] {
      ++ticks;
      return KivoMo().size() == 1;
    }));
    // At least three ticks show the reader waited through repeated timeouts and still put the
    // frame together whole.
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
  EXPECT_EQ(KivoMo()[0]["msg"], "split frame");
  EXPECT_FALSE(Logged("happened when reading data"));
  EXPECT_EQ(gateway->Call({{"cmd", "delivers"}})["delivers"].size(), 1u);
}

using BalanceTest = ServiceFixture;

// Sends the panel's balance request on the service request pipe.
void RequestBalance() {
  kivo::pipes::TPBPipeClient::SendData(kivo::pipes::ServiceRequestPipe, u"QUERY_BALANCE");
}

TEST_F(BalanceTest, RequestBeforeStartOrWhileTheGatewayIsDownSendsNothing) {
  StartGateway();
  // WriteSettings is given an account the test expects never to connect.
  WriteSettings(Account{"ent", "secret", false});  // never connects
  WithService([&](TKivoSMSService& s) {
    RequestBalance();
    // DoStart returns false because the gateway link does not come up; neither request, before or
    // after it, may send a query.
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    RequestBalance();
    Advance(100ms);
  });
  EXPECT_EQ(gateway->Received("QueryBalanceReq").size(), 0u);
  for (const auto& line : panel->Lines())
    EXPECT_NE(line.rfind(status::BalancePrefix, 0), 0u) << U8(line);
  EXPECT_EQ(Db("select balance || ',' || timex from t_balance"), "0,0");
}

TEST_F(BalanceTest, TwoRequestsSendTwoQueriesAndEachAnswerIsStoredAndShown) {
  StartKivo();
  StartGateway(Account{}, 42);
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    RequestBalance();
    RequestBalance();
    ASSERT_TRUE(TickUntil([&] { return panel->Count(status::BalanceLine(42)) == 2; }));
  });
  const auto queries = gateway->Received("QueryBalanceReq");
  ASSERT_EQ(queries.size(), 2u);
  // The two queries carry different msg_ids, so each answer can be matched to its own query.
  EXPECT_NE(queries[0]["body"]["msg_id"], queries[1]["body"]["msg_id"]);
  EXPECT_EQ(queries[0]["body"]["msg_id"].get<std::string>().size(), 38u);
  EXPECT_EQ(queries[0]["body"]["kivo_number"], "8001234");
  // The panel shows the line for 42 twice, once for each answer.
  EXPECT_EQ(panel->Count(u"短信余额:42条"), 2u);
  EXPECT_EQ(Db("select balance from t_balance where id = 1"), "42");
  // Storing an answer also records its time, so timex is no longer 0.
  EXPECT_NE(Db("select timex from t_balance where id = 1"), "0");
}

TEST_F(BalanceTest, ZeroAndNegativeBalancesKeepTheirDigitsAndSign) {
  StartKivo();
  StartGateway(Account{}, 0);
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    RequestBalance();
    ASSERT_TRUE(TickUntil([&] { return panel->Count(u"短信余额:0条") == 1; }));
    gateway->Call({{"cmd", "balance"}, {"set", -5}});
    RequestBalance();
    ASSERT_TRUE(TickUntil([&] { return panel->Count(u"短信余额:-5条") == 1; }));
  });
  EXPECT_EQ(Db("select balance from t_balance"), "-5");
  const auto at = std::stoll(Db("select timex from t_balance"));
  // The stored time lies between the fixture's kEpoch and Now.
  EXPECT_GE(at, kEpoch);
  EXPECT_LE(at, Now());
}

// A client that connects to a pipe and says nothing would hold it for 30 s: neither the
// panel's request nor the service thread's status line may wait for it.
TEST_F(BalanceTest, SilentClientsOnBothPipesStallNeitherThePanelNorTheService) {
  StartKivo();
  StartGateway(Account{}, 42);
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    // This client connects to the request pipe and sends nothing, holding the pipe.
    const kivo::pipes::testing::SilentClient silentAtService(kivo::pipes::ServiceRequestPipe);
    ASSERT_TRUE(silentAtService.Connected());
    const auto asked = std::chrono::steady_clock::now();
    RequestBalance();
    const auto requestTook = std::chrono::steady_clock::now() - asked;
    // RequestBalance must return in under 1 s even while the silent client is connected.
    EXPECT_LT(requestTook, 1s) << "the panel's request waited on a silent client";

    // The answer comes in a reader tick, which sends the status line on the service thread.
    const kivo::pipes::testing::SilentClient silentAtPanel(kivo::pipes::PanelStatusPipe);
    ASSERT_TRUE(silentAtPanel.Connected());
    std::chrono::steady_clock::duration slowestTick{};
    // Each WaitFor round advances 100 ms and records its wall-clock time; slowestTick keeps the
    // longest round, so a single blocked status send shows up.
    const bool shown = WaitFor([&] {
      const auto began = std::chrono::steady_clock::now();
      Advance(100ms);
      slowestTick = std::max(slowestTick, std::chrono::steady_clock::now() - began);
      return panel->Count(status::BalanceLine(42)) == 1;
    });
    EXPECT_LT(slowestTick, 1s) << "the service thread waited on a silent client";
    EXPECT_TRUE(shown) << "the request or the line behind a silent client was not served";
  });
  // Exactly one query: the request was served once, not repeated.
  EXPECT_EQ(gateway->Received("QueryBalanceReq").size(), 1u);
}

}  // namespace
}  // namespace relaytest

namespace relaytest {
namespace {

TEST_F(BalanceTest, BalanceRequestsFromThePipeNeverMixWithSubmitsOnTheSocket) {
  StartKivo();
  StartGateway(Account{}, 9);
  WriteSettings();
  // kEach submits and kEach balance requests are issued at the same time.
  constexpr int kEach = 20;
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    // The events wait in the service thread's queue; the submits run while the pipe
    // thread writes its requests.
    for (int i = 0; i < kEach; ++i) {
      // Each send carries its own mobile and cookie, so every submit is distinct.
      kivoCtl->Call({{"cmd", "send"}, {"sender", "zhang"}, {"smsSender", "8001"},
                     {"mobiles", "m" + std::to_string(i)}, {"msg", "x"},
                     {"cookie", "c" + std::to_string(i)}});
    }
    // The panel thread writes its pipe requests while the service thread works through the
    // submits.
    std::thread panelThread([&] {
      for (int i = 0; i < kEach; ++i) RequestBalance();
    });
    // The thread is joined before asserting, so it cannot outlive the lambda's captured variables.
    const bool handled = PumpUntil([&] { return Db("select count(*) from t_history") == "20"; });
    panelThread.join();
    ASSERT_TRUE(handled);
    // Waits up to 20 s for all 20 results to reach the Kivo server.
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == kEach; }, 20s));
  });
  EXPECT_EQ(gateway->Received("SubmitReq").size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(gateway->Received("QueryBalanceReq").size(), static_cast<std::size_t>(kEach));
  // A single LoginReq shows the gateway link stayed up for the whole run despite the two kinds of
  // traffic running at once.
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_FALSE(Logged("happened when reading data"));
}

}  // namespace
}  // namespace relaytest
