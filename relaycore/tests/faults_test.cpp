// The forwarding road under faults and bursts: a result's writes interrupted half way, a
// history that takes no more rows, answers that arrive together, and who may read the
// history file.
#include <sys/stat.h>

#include <atomic>

#include "outside/wirepack/wirepack.pb.h"
#include "platform/testing/umask.h"
#include "relaycore/pipes/status_channel.h"
#include "relaycore/tests/raw_gateway.h"
#include "relaycore/tests/result_texts.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

namespace wp = kivo::wirepack;

class FaultsTest : public ServiceFixture {
 protected:
  // Runs a statement on kivodb.dat beside the service's own connection.
  void Exec(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "kivodb.dat").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  // A full disk as the results see it, and the room that comes back.
  void NoRoomForResults() {
    Exec("create trigger disk_full before insert on t_result "
         "begin select raise(abort, 'database or disk is full'); end;");
  }
  void RoomAgain() { Exec("drop trigger disk_full;"); }
  // Starts the service against a hand-driven gateway and waits for its connection.
  void StartAgainst(RawGateway& peer) {
    ASSERT_FALSE(svc->DoStart());
    Advance(100ms);
    ASSERT_TRUE(svc->SMSGatewayConnected());
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
  }
  mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// A full disk in the middle of a burst: the results the history cannot take are still
// reported to their senders, the event log says why, the gateway link stays up with every
// acknowledgement already read, no scan turns them into time-outs, and they are stored
// once there is room again.
TEST_F(FaultsTest, ResultsTheHistoryCannotStoreAreReportedAndStoredOnceThereIsRoom) {
  const std::vector<std::string>& events = CaptureEventLog();
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "13800000001", "one", "k1");
    SendSms("li", "13800000002;13800000003", "two", "k2");
    // The acknowledgements wait in the socket while the disk fills.
    NoRoomForResults();
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == 3; })) << LogText();
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_EQ(Db("select count(*) from t_history where status = 0"), "2");
    Advance(60000ms);  // two scans find them waiting more than 30 s
    Advance(60000ms);
    EXPECT_EQ(KivoResults().size(), 3u);
    RoomAgain();
    Advance(60000ms);  // the next check stores them
    EXPECT_EQ(Db("select count(*) from t_history where status = 0"), "0");
    Advance(60000ms);
  });
  EXPECT_EQ(CookiesAndXmls(KivoResults()), (std::vector<std::string>{"k1 " + Sent("13800000001"),
                                                "k2 " + Sent("13800000002"),
                                                "k2 " + Sent("13800000003")}));
  EXPECT_EQ(Db("select group_concat(mobiles || '=' || result, ',') from t_result"),
            "13800000001=0,13800000002;13800000003=0");
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_FALSE(Logged("happened when reading data")) << LogText();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [event, mobiles] :
       {std::pair{events[0], "13800000001"}, std::pair{events[1], "13800000002;13800000003"}}) {
    EXPECT_NE(event.find("KivoSMSService: "), std::string::npos) << event;
    EXPECT_NE(event.find("database or disk is full"), std::string::npos) << event;
    EXPECT_NE(event.find(mobiles), std::string::npos) << event;
  }
}

// Neither room in the history nor a Kivo link: the results are kept in memory, reported
// once the link is back, and stored without being reported again once there is room.
TEST_F(FaultsTest, ResultsWithNeitherRoomNorALinkAreReportedWhenTheLinkIsBackAndStoredLater) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "m1;m2", "one", "k1");
    SendSms("li", "m3", "two", "k2");
    NoRoomForResults();
    ASSERT_EQ(kivoCtl->Call({{"cmd", "drop"}})["dropped"], 1);
    ASSERT_TRUE(TickUntil([&] { return !s.KivoConnected() && LoggedCount("storing the result failed") == 2; }))
        << LogText();
    EXPECT_TRUE(KivoResults().empty());
    ASSERT_TRUE(WaitFor([&] {
      Advance(1000ms);
      return s.KivoConnected();
    })) << LogText();
    EXPECT_EQ(KivoResults().size(), 3u);
    RoomAgain();
    Advance(60000ms);  // the gateway check stores them
    EXPECT_EQ(Db("select count(*) from t_history where status = 0"), "0");
    ASSERT_EQ(kivoCtl->Call({{"cmd", "drop"}})["dropped"], 1);
    Advance(120000ms);  // rebuilt; nothing is reported twice
    EXPECT_TRUE(s.KivoConnected());
  });
  EXPECT_EQ(CookiesAndXmls(KivoResults()), (std::vector<std::string>{"k1 " + Sent("m1"), "k1 " + Sent("m2"),
                                                "k2 " + Sent("m3")}));
  EXPECT_EQ(Db("select group_concat(mobiles || '=' || result, ',') from t_result"), "m1;m2=0,m3=0");
  EXPECT_EQ(Db("select count(*) from t_unreported"), "0");
}

// The gateway's login answer is kept when setting.dat cannot take VALID: the event log
// says why, and the link is not dropped and rebuilt every 10 s.
TEST_F(FaultsTest, ASettingsFileThatRefusesTheLoginAnswerIsLoggedAndTheLinkStays) {
  const std::vector<std::string>& events = CaptureEventLog();
  StartGateway();
  WriteSettings();
  ASSERT_EQ(::chmod((dir / "setting.dat").c_str(), 0444), 0);
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.SMSGatewayConnected());
    ASSERT_TRUE(TickUntil([&] { return s.SMSGatewayLoggedIn(); })) << LogText();
    Advance(10000ms);
    Advance(60000ms);
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_TRUE(s.SMSGatewayLoggedIn());
    EXPECT_TRUE(s._svReadDataTimer.Enabled());
  });
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_FALSE(Logged("happened when reading data")) << LogText();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("KivoSMSService: "), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("setting.dat"), std::string::npos) << events[0];
}

// A balance the history has no room for is still shown and named in the event log; the
// gateway link, and the answers already read from it, stay.
TEST_F(FaultsTest, ABalanceTheHistoryCannotStoreIsShownAndTheLinkStays) {
  const std::vector<std::string>& events = CaptureEventLog();
  StartKivo();
  StartGateway(Account{}, 42);
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    Exec("create trigger disk_full before update on t_balance "
         "begin select raise(abort, 'database or disk is full'); end;");
    kivo::pipes::TPBPipeClient::SendData(kivo::pipes::ServiceRequestPipe, u"QUERY_BALANCE");
    ASSERT_TRUE(TickUntil([&] { return panel->Count(kivo::status::BalanceLine(42)) == 1; })) << LogText();
    Advance(60000ms);
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_TRUE(s.SMSGatewayLoggedIn());
  });
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_FALSE(Logged("happened when reading data")) << LogText();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("KivoSMSService: "), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("42"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("database or disk is full"), std::string::npos) << events[0];
}

TEST_F(FaultsTest, ARequestTheHistoryCannotTakeIsReportedToEveryMobileAndToTheEventLog) {
  const std::vector<std::string>& events = CaptureEventLog();
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    Exec("create trigger disk_full before insert on t_history "
         "begin select raise(abort, 'database or disk is full'); end;");
    kivoCtl->Call({{"cmd", "send"}, {"sender", "zhang"}, {"smsSender", "8001"},
                   {"mobiles", "13800000001;13800000002"}, {"msg", "hi"}, {"cookie", "k9"}});
    ASSERT_TRUE(PumpUntil([&] { return KivoResults().size() == 2; })) << LogText();
  });
  const Json results = KivoResults();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["xml"], Failed("13800000001", kUnknown));
  EXPECT_EQ(results[1]["xml"], Failed("13800000002", kUnknown));
  for (const auto& r : results) {
    EXPECT_EQ(r["smsSender"], "zhang");
    EXPECT_EQ(r["cookie"], "k9");
  }
  EXPECT_TRUE(gateway->Received("SubmitReq").empty());
  EXPECT_TRUE(Logged("adding the request to the history failed"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("KivoSMSService: "), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("database or disk is full"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("13800000001;13800000002"), std::string::npos) << events[0];
}

std::string ActiveAcks(int count) {
  std::string frames;
  for (int i = 0; i < count; ++i) {
    wp::ActiveAck ack;
    ack.set_msg_id("a" + std::to_string(i));
    frames += RawGateway::Frame(10, ack);
  }
  return frames;
}

TEST_F(FaultsTest, FramesThatArriveTogetherAreTakenInOneReaderTick) {
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
    peer.Send(ActiveAcks(40));
    Advance(100ms);
    EXPECT_EQ(LoggedCount("received active req/ack..."), 40u);
    EXPECT_TRUE(s._svReadDataTimer.Enabled());
  });
}

TEST_F(FaultsTest, AReaderTickStopsTakingFramesWhenItsBudgetIsSpentAndLosesNone) {
  // Every look at the clock moves it by 40% of the budget: the tick takes its first frame
  // and two more.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::int64_t step = kivo::relay::kReaderTickBudget.count() * 2 / 5;
  tickClock = [now, step] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->fetch_add(step)));
  };
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
    peer.Send(ActiveAcks(10));
    Advance(100ms);
    EXPECT_EQ(LoggedCount("received active req/ack..."), 3u);
    EXPECT_TRUE(s._svReadDataTimer.Enabled());
    ASSERT_TRUE(TickUntil([&] { return LoggedCount("received active req/ack...") == 10u; }));
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
}

TEST_F(FaultsTest, AFrameCutShortAfterOthersStillEndsInTheReadFailure) {
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_NO_FATAL_FAILURE(StartAgainst(peer));
    // Two whole frames, then a header whose body never comes.
    peer.Send(ActiveAcks(2) + RawGateway::Header(10, 20) + "12345");
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); })) << LogText();
  });
  EXPECT_EQ(LoggedCount("received active req/ack..."), 2u);
  EXPECT_TRUE(Logged("EIdSocketError happened when reading data Exception! EIdSocketError: reading "
                     "data timeout"));
}

TEST_F(FaultsTest, TheHistoryIsReadableByTheServicesUserAndGroupOnly) {
  {
    // The mode must not depend on the caller's umask; the caller's comes back whatever happens.
    const kivo::testing::ScopedUmask wide(0);
    StartKivo();
    WriteSettings(Account{"", "", true});
    WithService([&](TKivoSMSService& s) { ASSERT_FALSE(s.DoStart()); });
  }
  EXPECT_EQ(Mode(dir / "kivodb.dat"), 0640u);
}

TEST_F(FaultsTest, AHistoryLeftReadableByAnEarlierRunIsClosedToOthers) {
  StartKivo();
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) { ASSERT_FALSE(s.DoStart()); });
  ASSERT_EQ(::chmod((dir / "kivodb.dat").c_str(), 0644), 0);
  WithService([&](TKivoSMSService& s) { ASSERT_FALSE(s.DoStart()); });
  EXPECT_EQ(Mode(dir / "kivodb.dat"), 0640u);
  EXPECT_EQ(Db("select count(*) from t_balance"), "1");
}

// An incoming SMS that the Kivo server cannot take and the history has no room for stays
// unacknowledged, so the gateway sends it again; the gateway link and the answers read
// with it stay.
TEST_F(FaultsTest, AnIncomingSmsTheHistoryCannotKeepStaysUnacknowledgedAndTheLinkStays) {
  const std::vector<std::string>& events = CaptureEventLog();
  StandInsWithTheKivoServerGone();
  WithService([&](TKivoSMSService& s) {
    ASSERT_NO_FATAL_FAILURE(StartWithoutKivo());
    Exec("create trigger disk_full before insert on t_incoming "
         "begin select raise(abort, 'database or disk is full'); end;");
    gateway->Call({{"cmd", "deliver"}, {"mobile", "13900000000"}, {"msg", "hi"}, {"seq_id", "D1"}});
    ASSERT_TRUE(TickUntil([&] { return Logged("keeping the incoming sms failed"); })) << LogText();
    for (int i = 0; i < 5; ++i) Advance(100ms);
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_TRUE(s._svReadDataTimer.Enabled());
  });
  EXPECT_TRUE(gateway->Call({{"cmd", "delivers"}})["delivers"].empty());
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_EQ(Db("select count(*) from t_incoming"), "0");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("an incoming SMS from 13900000000 could be neither handed to the Kivo "
                           "server nor kept; it stays unacknowledged: "),
            std::string::npos)
      << events[0];
}

}  // namespace
}  // namespace relaytest
