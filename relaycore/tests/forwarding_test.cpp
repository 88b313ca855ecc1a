// One SMS from the Kivo server stand-in to the gateway stand-in and each recipient's
// result back: the request line, the history rows, the submit, the acknowledgement, the
// timeout scan and the reports.
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>

#include "outside/wirepack/wirepack.pb.h"
#include "relaycore/tests/raw_gateway.h"
#include "relaycore/tests/result_texts.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

namespace wp = kivo::wirepack;

std::vector<std::string> Xmls(const Json& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r["xml"]);
  return out;
}

class ForwardingTest : public ServiceFixture {
 protected:
  struct Request {
    const char* sender;
    const char* mobiles;
  };
  // A run whose Kivo server stops before the gateway's answers to `requests` are read:
  // their results end in the history, unreported, and the server comes back afterwards.
  void RunUntilResultsWaitWithTheServerGone(std::initializer_list<Request> requests) {
    StartKivo();
    StartGateway();
    WriteSettings();
    WithService([&](TKivoSMSService& s) {
      StartAndConnect();
      int cookie = 0;
      for (const auto& r : requests) SendSms(r.sender, r.mobiles, "text", "k" + std::to_string(++cookie));
      kivoCtl->Call({{"cmd", "stop"}});
      const std::string stored = std::to_string(requests.size());
      ASSERT_TRUE(TickUntil([&] { return Db("select count(*) from t_result") == stored; })) << LogText();
      Advance(10000ms);
      EXPECT_FALSE(s.KivoConnected());
    });
    EXPECT_TRUE(KivoResults().empty());
    kivoCtl->Call({{"cmd", "start"}});
  }
  // Eight results waiting for the server; each turn of reporting them reports two (every
  // look at the turn's clock moves it by 40% of the budget).
  static inline const std::vector<std::string> kEightSent{
      Sent("m1"), Sent("m2"), Sent("m3"), Sent("m4"), Sent("m5"), Sent("m6"), Sent("m7"), Sent("m8")};
  void EightResultsWaitAndATurnReportsTwo() {
    ASSERT_NO_FATAL_FAILURE(
        RunUntilResultsWaitWithTheServerGone({{"zhang", "m1;m2;m3;m4"}, {"li", "m5;m6;m7;m8"}}));
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    const std::int64_t step = kivo::relay::kWaitingReportBudget.count() * 2 / 5;
    tickClock = [now, step] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->fetch_add(step)));
    };
  }
};

TEST_F(ForwardingTest, RoundTripReportsEveryPieceOfTheMobilesTextWithTheRequestsSenderAndCookie) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    SendSms("zhang", "13800000001;13800000002;", "hello 你好", "k1");
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == 3; })) << LogText();
  });
  const Json results = KivoResults();
  EXPECT_EQ(Xmls(results),
            (std::vector<std::string>{Sent("13800000001"), Sent("13800000002"), Sent("")}));
  for (const auto& r : results) {
    EXPECT_EQ(r["smsSender"], "zhang");
    EXPECT_EQ(r["cookie"], "k1");
  }
  const std::string msgId = Db("select msgId from t_history");
  EXPECT_EQ(msgId.size(), 38u);
  EXPECT_EQ(Db("select sender || '|' || mobiles || '|' || msg || '|' || cookie || '|' || status "
                "from t_history"),
            "zhang|13800000001;13800000002;|hello 你好|k1|1");
  EXPECT_EQ(Db("select count(*) from t_result"), "1");
  EXPECT_EQ(Db("select msgId || '|' || mobiles || '|' || result from t_result"),
            msgId + "|13800000001;13800000002;|0");

  const auto submits = gateway->Received("SubmitReq");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["body"]["seq_id"], msgId);
  EXPECT_EQ(submits[0]["body"]["sender"], "zhang");
  EXPECT_EQ(submits[0]["body"]["mobiles"], "13800000001;13800000002;");
  EXPECT_EQ(submits[0]["body"]["short_name"], "Brenvale");
  EXPECT_TRUE(Logged("zhang|8001|13800000001;13800000002;|hello 你好|k1"));
}

TEST_F(ForwardingTest, BlankSenderIsReplacedByTheSmsSender) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    SendSms(" \t ", "13800000001", "hi", "k2", "8001");
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == 1; }));
  });
  EXPECT_EQ(Db("select sender from t_history"), "8001");
  EXPECT_EQ(gateway->Received("SubmitReq").at(0)["body"]["sender"], "8001");
  EXPECT_EQ(KivoResults()[0]["smsSender"], "8001");
}

TEST_F(ForwardingTest, GatewayDownGivesResultOneAtOnceWithEscapedMobiles) {
  StartKivo();
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.KivoConnected());
    SendSms("zhang", "a&b;\"<x>\"", "hi", "k3");
    ASSERT_TRUE(PumpUntil([&] { return KivoResults().size() == 2; }));
  });
  EXPECT_EQ(Xmls(KivoResults()),
            (std::vector<std::string>{Failed("a&amp;b", kNotConnected),
                                      Failed("&quot;&lt;x&gt;&quot;", kNotConnected)}));
  EXPECT_EQ(Db("select status from t_history"), "1");
  EXPECT_EQ(Db("select result from t_result"), "1");
}

TEST_F(ForwardingTest, EmptyMobilesAreStoredAndGiveNoReport) {
  StartKivo();
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    SendSms("zhang", "", "hi", "k4");
    PumpUntil([] { return false; }, 200ms);
  });
  EXPECT_EQ(Db("select mobiles || '|' || status from t_history"), "|1");
  EXPECT_EQ(Db("select count(*) from t_result"), "1");
  EXPECT_EQ(KivoResults().size(), 0u);
}

TEST_F(ForwardingTest, EmptyMobilesGoToTheGatewayUnchanged) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    SendSms("zhang", "", "hi", "k4");
    ASSERT_TRUE(WaitFor([&] { return gateway->Received("SubmitReq").size() == 1; }));
    // Give the gateway's answer, if it sends one for no mobiles, time to be read.
    TickUntil([&] { return Db("select status from t_history") == "1"; }, 2s);
  });
  const auto submits = gateway->Received("SubmitReq");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["body"].value("mobiles", ""), "");
  EXPECT_EQ(Db("select msgId from t_history"), submits[0]["body"]["seq_id"]);
  EXPECT_EQ(KivoResults().size(), 0u);
}

TEST_F(ForwardingTest, SubmitThatCannotBeBuiltGivesResultThreeAndWritesNothing) {
  StartKivo();
  StartGateway();
  codec.ToSubmitReq = [](const WpChar16*, const WpChar16*, const WpChar16*, const WpChar16*,
                         const WpChar16*, PbPacketCallback) -> std::int32_t {
    return WP_E_INTERNAL;
  };
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "13800000001", "hi", "k5");
    ASSERT_TRUE(PumpUntil([&] { return KivoResults().size() == 1; }));
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
  EXPECT_EQ(Xmls(KivoResults()), std::vector<std::string>{Failed("13800000001", kSendError)});
  EXPECT_EQ(gateway->Received("SubmitReq").size(), 0u);
  EXPECT_EQ(Db("select result from t_result"), "3");
}

TEST_F(ForwardingTest, GatewayCodesTwoSevenAndMinusOneGiveTheirTexts) {
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"mobile", "m2"}, {"code", 2}});
  gateway->Call({{"cmd", "ack-mode"}, {"mobile", "m7"}, {"code", 7}});
  gateway->Call({{"cmd", "ack-mode"}, {"mobile", "mx"}, {"code", -1}});
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    SendSms("zhang", "m2;m7;mx", "hi", "k6");
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == 3; }));
  });
  EXPECT_EQ(Xmls(KivoResults()),
            (std::vector<std::string>{Failed("m2", kBalance), Failed("m7", kUnknown),
                                      Failed("mx", kUnknown)}));
  // One result row per acknowledgement, each with the mobiles it covers.
  EXPECT_EQ(Db("select group_concat(mobiles || '=' || result, ',') from t_result"),
            "m2=2,m7=7,mx=-1");
}

TEST_F(ForwardingTest, UnacknowledgedSubmitTimesOutAndALateAckIsReportedAgain) {
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"next", true}, {"delay_ms", 1500}});
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "13800000001;13800000002", "hi", "k7");
    // 30 s is not more than 30 s: the row waits for the next scan.
    EXPECT_EQ(Db("select count(*) from t_history where status = 0"), "1");
    Advance(60000ms);
    ASSERT_GE(Now() - std::stoll(Db("select timex from t_history")), 31);
    EXPECT_EQ(Xmls(KivoResults()),
              (std::vector<std::string>{Failed("13800000001", kTimeout),
                                        Failed("13800000002", kTimeout)}));
    EXPECT_EQ(Db("select status from t_history"), "1");
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == 4; }));
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
  const auto xmls = Xmls(KivoResults());
  EXPECT_EQ(xmls[2], Sent("13800000001"));
  EXPECT_EQ(xmls[3], Sent("13800000002"));
  EXPECT_EQ(Db("select group_concat(result, ',') from t_result"), "4,0");
}

// A request the gateway answers only in part: each answered mobile gets the gateway's
// result once, and the scan reports only the mobiles left unanswered timed out, once, also
// when the service was restarted in between.
struct PartialAnswerCase {
  const char* name;
  const char* mobiles;
  const char* silent;  // the mobile the gateway never answers
  bool restart;        // the service stops and starts again before the scan
  std::vector<std::string> reports;
  const char* resultRows;  // t_result, as mobiles=result
};

class PartialAnswerTest : public ForwardingTest,
                          public ::testing::WithParamInterface<PartialAnswerCase> {};

TEST_P(PartialAnswerTest, OnlyTheUnansweredMobilesTimeOutEachOnce) {
  const PartialAnswerCase& c = GetParam();
  connectedPeriodMs = 10000;
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"mobile", c.silent}, {"none", true}});
  WriteSettings();
  const std::size_t answered = c.reports.size() - 1;
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    SendSms("zhang", c.mobiles, "hi", "k1");
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == answered; })) << LogText();
    if (!c.restart) Advance(70000ms);  // seven scans
  });
  if (c.restart)
    WithService([&](TKivoSMSService&) {
      StartAndConnect();
      Advance(70000ms);
    });
  EXPECT_EQ(Xmls(KivoResults()), c.reports) << LogText();
  EXPECT_EQ(Db("select group_concat(mobiles || '=' || result, ',') from t_result"), c.resultRows);
  EXPECT_EQ(Db("select status from t_history"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PartialAnswerTest,
    ::testing::Values(
        PartialAnswerCase{"SecondOfTwoSilent", "m1;m2", "m2", false,
                          {Sent("m1"), Failed("m2", kTimeout)}, "m1=0,m2=4"},
        PartialAnswerCase{"MiddleOfThreeSilent", "m1;m2;m3", "m2", false,
                          {Sent("m1"), Sent("m3"), Failed("m2", kTimeout)}, "m1;m3=0,m2=4"},
        PartialAnswerCase{"FirstSilentAcrossARestart", "m1;m2", "m1", true,
                          {Sent("m2"), Failed("m1", kTimeout)}, "m2=0,m1=4"}),
    [](const ::testing::TestParamInfo<PartialAnswerCase>& info) { return info.param.name; });

TEST_F(ForwardingTest, ScanTakesOnlyRowsMoreThanThirtySecondsOld) {
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"none", true}});
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    // The next watchdog tick comes 60 s after the connect; send 30 s before it.
    Advance(29000ms);
    Advance(1000ms);
    SendSms("zhang", "m1", "hi", "k8");
    const auto sentAt = std::stoll(Db("select timex from t_history"));
    Advance(30000ms);  // the tick: exactly 30 s later, not taken
    ASSERT_EQ(Now() - sentAt, 30);
    EXPECT_EQ(KivoResults().size(), 0u);
    Advance(60000ms);
    EXPECT_EQ(Xmls(KivoResults()), std::vector<std::string>{Failed("m1", kTimeout)});
  });
}

TEST_F(ForwardingTest, AckForAnUnknownRequestRecordsAndReportsNothing) {
  StartKivo();
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    wp::SubmitAck ack;
    ack.set_seq_id("{00000000-0000-0000-0000-000000000000}");
    ack.set_error_code(0);
    ack.set_mobiles("m1");
    wp::ActiveAck next;
    peer.Send(RawGateway::Frame(4, ack) + RawGateway::Frame(10, next));
    ASSERT_TRUE(TickUntil([&] { return Logged("received active req/ack..."); }));
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
  EXPECT_EQ(Db("select count(*) from t_result"), "0");
  EXPECT_EQ(KivoResults().size(), 0u);
}

TEST_F(ForwardingTest, AckWhileTheKivoLinkIsDownIsRecordedNotReportedAndKeepsTheGatewayLink) {
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"next", true}, {"delay_ms", 800}});
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "m1;m2", "hi", "k9");
    // The server goes, so the link stays down while the manual clock runs on.
    kivoCtl->Call({{"cmd", "stop"}});
    s.Restart();  // drops the Kivo link
    ASSERT_FALSE(s.KivoConnected());
    ASSERT_TRUE(TickUntil([&] { return Db("select count(*) from t_result") == "1"; }));
    EXPECT_EQ(Db("select status from t_history"), "1");
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_TRUE(s._svReadDataTimer.Enabled());
  });
  EXPECT_EQ(KivoResults().size(), 0u);
  // Only the service stop closed the gateway link.
  EXPECT_EQ(LoggedCount("SMS gateway was disconnected"), 1u);
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
}

// Results that come while the Kivo link is lost wait for it: only the first report is
// tried (one exception-log line, not one per result), and once the link is built again
// every result is reported once, in the order it came, with its own code, sender and cookie.
TEST_F(ForwardingTest, ResultsWhileTheKivoLinkIsLostAreReportedInOrderOnceItIsRebuilt) {
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"mobile", "m3"}, {"code", 2}});
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "m1;m2", "one", "k1");
    SendSms("li", "m3", "two", "k2");
    SendSms("wang", "m4", "three", "k3");
    // The acknowledgements wait in the socket while the server drops the link.
    ASSERT_EQ(kivoCtl->Call({{"cmd", "drop"}})["dropped"], 1);
    ASSERT_TRUE(TickUntil([&] { return Db("select count(*) from t_result") == "3"; })) << LogText();
    EXPECT_TRUE(KivoResults().empty());
    EXPECT_FALSE(s.KivoConnected());
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_EQ(Db("select count(*) from t_history where status = 0"), "0");
    // The retry at once after the lost report builds the link again and reports.
    ASSERT_TRUE(WaitFor([&] {
      Advance(1000ms);
      return s.KivoConnected();
    })) << LogText();
    EXPECT_EQ(KivoResults().size(), 4u);
    // A later drop and rebuild reports nothing again.
    ASSERT_EQ(kivoCtl->Call({{"cmd", "drop"}})["dropped"], 1);
    Advance(120000ms);
    EXPECT_TRUE(s.KivoConnected()) << LogText();
  });
  const Json results = KivoResults();
  EXPECT_EQ(Xmls(results), (std::vector<std::string>{Sent("m1"), Sent("m2"), Failed("m3", kBalance),
                                                      Sent("m4")}));
  std::vector<std::string> cookies;
  for (const auto& r : results) cookies.push_back(r["cookie"].get<std::string>() + "/" +
                                                  r["smsSender"].get<std::string>());
  EXPECT_EQ(cookies, (std::vector<std::string>{"k1/zhang", "k1/zhang", "k2/li", "k3/wang"}));
  EXPECT_EQ(LoggedCount("ReSendSmsMessage failed"), 1u) << LogText();
  // The history keeps its own meaning: one result row per acknowledgement.
  EXPECT_EQ(Db("select group_concat(mobiles || '=' || result, ',') from t_result"),
            "m1;m2=0,m3=2,m4=0");
}

// The server gone for 15 s: the retry at once and the one 10 s later find it still gone,
// the next one, 20 s later, builds the link and reports, not two minutes on.
TEST_F(ForwardingTest, ResultsDuringAShortOutageAreReportedByTheRetryAfterIt) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "m1;m2", "one", "k1");
    kivoCtl->Call({{"cmd", "stop"}});
    ASSERT_TRUE(TickUntil([&] { return Db("select count(*) from t_result") == "1"; })) << LogText();
    // A second at a time, so that each check comes when it is due.
    const auto seconds = [&](int n) {
      for (int i = 0; i < n; ++i) Advance(1000ms);
    };
    seconds(15);
    EXPECT_FALSE(s.KivoConnected());
    kivoCtl->Call({{"cmd", "start"}});
    seconds(14);
    EXPECT_FALSE(s.KivoConnected());
    seconds(2);
    EXPECT_TRUE(s.KivoConnected()) << LogText();
  });
  EXPECT_EQ(Xmls(KivoResults()), (std::vector<std::string>{Sent("m1"), Sent("m2")}));
  EXPECT_EQ(LoggedCount("ReSendSmsMessage failed"), 1u) << LogText();
}

// The results still unreported when the service stops are in its history: the next run
// reports them, once, as soon as it has the link.
TEST_F(ForwardingTest, ResultsUnreportedAtAStopAreReportedOnceByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(RunUntilResultsWaitWithTheServerGone({{"zhang", "m1;m2"}, {"li", "m3"}}));
  for (int run = 0; run < 2; ++run) {
    WithService([&](TKivoSMSService&) { StartAndConnect(); });
    EXPECT_EQ(Xmls(KivoResults()), (std::vector<std::string>{Sent("m1"), Sent("m2"), Sent("m3")}))
        << "run " << run;
  }
  EXPECT_EQ(Db("select count(*) from t_result"), "2");
}

// A long backlog is reported in turns of a bounded length, one per tick of the backlog's
// timer, so the reader and the watchdogs run in between; all in order, each once.
TEST_F(ForwardingTest, ALongBacklogIsReportedInBoundedTurns) {
  ASSERT_NO_FATAL_FAILURE(EightResultsWaitAndATurnReportsTwo());
  std::vector<std::size_t> perMessage;
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    clock->Advance(100ms);
    std::size_t before = 0;
    kivo::msgloop::Message message;
    for (int i = 0; i < 100; ++i) {
      if (!queue->Peek(message)) {
        clock->Advance(std::chrono::milliseconds(kivo::relay::kWaitingReportPeriodMs));
        continue;
      }
      queue->Dispatch(message);
      const std::size_t reported = KivoResults().size();
      if (reported != before) perMessage.push_back(reported - before);
      before = reported;
    }
    EXPECT_TRUE(s.KivoConnected()) << LogText();
  });
  EXPECT_EQ(perMessage, (std::vector<std::size_t>{2, 2, 2, 2})) << LogText();
  EXPECT_EQ(Xmls(KivoResults()), kEightSent);
  EXPECT_EQ(Db("select count(*) from t_unreported"), "0");
}

// The backlog's turns keep their share of the thread while events keep the queue full: a
// backlog that waits when a flood of events comes is reported within the flood, not after.
TEST_F(ForwardingTest, ABacklogIsReportedWhileEventsKeepTheQueueFull) {
  ASSERT_NO_FATAL_FAILURE(EightResultsWaitAndATurnReportsTwo());
  constexpr int kFlood = 100;
  int floodRun = 0;
  int floodRunAtLastReport = -1;
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    // Events that take 50 ms of the thread each.
    for (int i = 0; i < kFlood; ++i)
      queue->PostTask([&] {
        ++floodRun;
        clock->Advance(50ms);
      });
    clock->Advance(100ms);
    std::size_t reported = 0;
    kivo::msgloop::Message message;
    while (queue->Peek(message)) {
      queue->Dispatch(message);
      const std::size_t results = KivoResults().size();
      if (results != reported) floodRunAtLastReport = floodRun;
      reported = results;
    }
    EXPECT_TRUE(s.KivoConnected()) << LogText();
  });
  EXPECT_EQ(Xmls(KivoResults()), kEightSent);
  EXPECT_EQ(floodRun, kFlood);
  // Four turns, each after at most a couple of events.
  EXPECT_LE(floodRunAtLastReport, 12);
}

// One failed report: the link is built again at once, not 10 s on while the server refuses
// every SMS; the result waits for the new link and goes with it.
TEST_F(ForwardingTest, FailedReportRebuildsTheKivoLinkAtOnce) {
  StartKivo();
  kivoCtl->Call({{"cmd", "fail"}, {"call", "ReSendSmsMessage"}});
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.KivoConnected());
    SendSms("zhang", "m1;m2", "hi", "k10");
    EXPECT_FALSE(s.KivoConnected());
    Advance(std::chrono::milliseconds(kivo::relay::kKivoRetryAtOnceMs));
    EXPECT_TRUE(s.KivoConnected()) << LogText();
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
    // Taken again at once.
    SendSms("li", "m3", "again", "k11");
  });
  EXPECT_TRUE(Logged("ReSendSmsMessage failed, from zhang to m1 Exception! EOleException: "))
      << LogText();
  // The second mobile was not tried on the lost link; both waited for the new one and
  // went with it, in order.
  std::size_t reports = 0;
  const Json calls = kivoCtl->Call({{"cmd", "calls"}});
  for (const auto& call : calls["calls"]) reports += call["call"] == "ReSendSmsMessage";
  EXPECT_EQ(reports, 4u);
  EXPECT_EQ(CookiesAndXmls(KivoResults()),
            (std::vector<std::string>{"k10 " + Failed("m1", kNotConnected),
                                      "k10 " + Failed("m2", kNotConnected),
                                      "k11 " + Failed("m3", kNotConnected)}));
  EXPECT_EQ(Db("select count(*) from t_result"), "2");
}

// A report that fails in the check that has just built the link again: the link is built
// again at once as well.
TEST_F(ForwardingTest, AReportFailingRightAfterTheLinkIsBuiltRebuildsItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(RunUntilResultsWaitWithTheServerGone({{"zhang", "m1;m2"}}));
  kivoCtl->Call({{"cmd", "fail"}, {"call", "ReSendSmsMessage"}});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);  // the first check: the link, then the failed report
    EXPECT_FALSE(s.KivoConnected());
    Advance(std::chrono::milliseconds(kivo::relay::kKivoRetryAtOnceMs));
    EXPECT_TRUE(s.KivoConnected()) << LogText();
  });
  EXPECT_EQ(Xmls(KivoResults()), (std::vector<std::string>{Sent("m1"), Sent("m2")}));
}

// The link lost by a failed report and the server gone: after the retry at once, the
// watchdog's retries come 10 s, then 20 s later; a link that fails again at once waits for
// them too, so a server that refuses every report is not called in a loop.
TEST_F(ForwardingTest, AfterTheRetryAtOnceTheRetriesDouble) {
  StartKivo();
  kivoCtl->Call({{"cmd", "fail"}, {"call", "ReSendSmsMessage"}, {"count", -1}});
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.KivoConnected());
    SendSms("zhang", "m1", "hi", "k1");
    // Rebuilt at once; the waiting result fails again on the new link.
    Advance(std::chrono::milliseconds(kivo::relay::kKivoRetryAtOnceMs));
    EXPECT_FALSE(s.KivoConnected());
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 10000u);
    kivoCtl->Call({{"cmd", "stop"}});
    Advance(10000ms);
    EXPECT_FALSE(s.KivoConnected());
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 20000u);
  });
  EXPECT_EQ(LoggedCount("ReSendSmsMessage failed"), 2u) << LogText();
  EXPECT_EQ(LoggedCount("prepare to connect Kivo server"), 3u) << LogText();
}

}  // namespace
}  // namespace relaytest
