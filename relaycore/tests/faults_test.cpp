// The forwarding road under faults and bursts: a result's writes interrupted half way, a
// history that takes no more rows, answers that arrive together, and who may read the
// history file.
#include <sys/stat.h>

#include <atomic>

#include "outside/wirepack/wirepack.pb.h"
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

TEST_F(FaultsTest, AResultWhoseInsertFailsLeavesTheRequestWaitingForTheTimeoutScan) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    // The result row cannot be written: the second of the two writes fails.
    Exec("create trigger no_results before insert on t_result "
         "begin select raise(abort, 'no room for results'); end;");
    SendSms("zhang", "13800000001", "hi", "k1");
    ASSERT_TRUE(TickUntil([&] { return Logged("no room for results"); })) << LogText();
    EXPECT_EQ(Db("select status from t_history"), "0");
    EXPECT_EQ(Db("select count(*) from t_result"), "0");
    EXPECT_TRUE(KivoResults().empty());

    // Once results can be written again, the scan still finds the request.
    Exec("drop trigger no_results;");
    ASSERT_TRUE(WaitFor([&] {
      Advance(10000ms);
      return s.SMSGatewayLoggedIn() && KivoResults().size() == 1;
    }, 20s)) << LogText();
  });
  ASSERT_EQ(KivoResults().size(), 1u);
  EXPECT_EQ(KivoResults()[0]["xml"], Failed("13800000001", kTimeout));
  EXPECT_EQ(Db("select status from t_history"), "1");
  EXPECT_EQ(Db("select result from t_result"), "4");
}

TEST_F(FaultsTest, ARequestTheHistoryCannotTakeIsReportedToEveryMobileAndToTheEventLog) {
  std::vector<std::string> events;
  eventLog = [&](std::u16string_view source, std::u16string_view text) {
    events.push_back(U8(source) + ": " + U8(text));
  };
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
  ::umask(0);  // the mode must not depend on the caller's umask
  StartKivo();
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) { ASSERT_FALSE(s.DoStart()); });
  ::umask(022);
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

}  // namespace
}  // namespace relaytest
