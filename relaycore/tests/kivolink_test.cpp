// The Kivo server link against the Kivo server stand-in: registration, enterprise data,
// the 120 s watchdog with its probe, and the disconnect.
#include "relaycore/pipes/status_channel.h"
#include "relaycore/tests/service_fixture.h"

#include <set>

namespace relaytest {
namespace {

namespace status = kivo::status;

using KivoLinkTest = ServiceFixture;

TEST_F(KivoLinkTest, ConnectRegistersTheFixedIdentityAndStoresTheEnterpriseData) {
  StartKivo("8001234", "Brenvale & Co");
  WriteSettings(Account{"", "secret", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_TRUE(s.KivoConnected());
    // The account name of this run is the enterprise number; the file keeps its own.
    EXPECT_EQ(s.LoginInfo().UserName, u"8001234");
    EXPECT_EQ(s.LoginInfo().KivoNumber, u"8001234");
    EXPECT_EQ(s.LoginInfo().ShortName, u"Brenvale & Co");
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
  });
  const Json apps = kivoCtl->Call({{"cmd", "apps"}})["apps"];
  ASSERT_EQ(apps.size(), 1u) << apps.dump();
  EXPECT_EQ(apps[0]["appGuid"], "{97801eca-0e36-0224-5b5f-7515906904da}");
  EXPECT_EQ(apps[0]["appName"], "brenvale.kivo.sms");
  EXPECT_EQ(apps[0]["appPriority"], 0);
  EXPECT_EQ(apps[0]["appAction"], 0);
  EXPECT_EQ(apps[0]["smsWordLimit"], 204);
  EXPECT_EQ(apps[0]["password"], std::string(1, '\0'));
  EXPECT_EQ(apps[0]["threadCount"], 4);

  EXPECT_EQ(Setting("KIVONUMBER"), "8001234");
  EXPECT_EQ(Setting("SHORT_NAME"), "Brenvale & Co");
  EXPECT_EQ(Setting("USERNAME"), "");
  std::vector<std::u16string> kivoLines;
  for (const auto& line : panel->Lines())
    if (line.find(u"Kivo") != std::u16string::npos) kivoLines.push_back(line);
  EXPECT_EQ(kivoLines, (std::vector<std::u16string>{std::u16string(status::KivoConnecting),
                                                    std::u16string(status::KivoConnected)}));

  const std::string text = LogText();
  const auto prepare = text.find("prepare to connect Kivo server");
  ASSERT_NE(prepare, std::string::npos);
  EXPECT_NE(text.find("Kivo server was connected", prepare), std::string::npos);
  // The stop released the application.
  EXPECT_NE(text.find("Kivo server was disconnected", prepare), std::string::npos);
  std::vector<std::string> calls;
  const Json recorded = kivoCtl->Call({{"cmd", "calls"}});
  for (const auto& call : recorded["calls"]) calls.push_back(call["call"]);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "UnRegisterApp");
  EXPECT_EQ(calls.back(), "StopApp");
}

TEST_F(KivoLinkTest, UnreachableServerFailsEveryTwoMinutesAndStopMakesNoCall) {
  WriteSettings(Account{"", "", true});  // no gateway account: only the Kivo link moves
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_FALSE(s.KivoConnected());
    EXPECT_EQ(panel->Count(status::KivoConnecting), 1u);
    EXPECT_EQ(panel->Count(status::KivoConnectFailed), 1u);
    Advance(119000ms);
    EXPECT_EQ(panel->Count(status::KivoConnectFailed), 1u);
    Advance(1000ms);
    EXPECT_EQ(panel->Count(status::KivoConnecting), 2u);
    EXPECT_EQ(panel->Count(status::KivoConnectFailed), 2u);
  });
  EXPECT_EQ(LoggedCount("creating sms object failed Exception! EOleException: "), 2u) << LogText();
  EXPECT_TRUE(Logged("Kivo server was disconnected"));
  EXPECT_FALSE(Logged("releasing sms object failed"));
}

// The probe that finds the server gone tries to connect at once; failing that, 10 s later,
// then after twice as long each time up to the usual two minutes.
TEST_F(KivoLinkTest, ProbeLogsTheVersionAndAServerFoundGoneIsTriedAtOnceThenSoonerThanUsual) {
  StartKivo();
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.KivoConnected());
    Advance(120000ms);
    EXPECT_TRUE(Logged("Kivo Server Version:3.0.0.1"));
    EXPECT_TRUE(s.KivoConnected());

    // Gone for long.
    kivoCtl->Call({{"cmd", "stop"}});
    Advance(120000ms);
    EXPECT_FALSE(s.KivoConnected());
    EXPECT_TRUE(Logged("getVersion failed Exception! EOleException: ")) << LogText();
    std::size_t failures = 1;
    EXPECT_EQ(panel->Count(status::KivoConnectFailed), failures);
    for (std::uint32_t next : {20000u, 40000u, 80000u, 120000u, 120000u}) {
      const std::uint32_t interval = s._svConnectKivoTimer.Interval();
      Advance(std::chrono::milliseconds(interval));
      EXPECT_EQ(panel->Count(status::KivoConnectFailed), ++failures) << "after " << interval;
      EXPECT_EQ(s._svConnectKivoTimer.Interval(), next) << "after " << interval;
    }
    kivoCtl->Call({{"cmd", "start"}});
    Advance(119000ms);
    EXPECT_FALSE(s.KivoConnected());
    Advance(1000ms);
    ASSERT_TRUE(s.KivoConnected()) << LogText();

    // Back within 10 s: connected by the first retry.
    kivoCtl->Call({{"cmd", "stop"}});
    Advance(120000ms);
    EXPECT_FALSE(s.KivoConnected());
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 10000u);
    kivoCtl->Call({{"cmd", "start"}});
    Advance(9900ms);
    EXPECT_FALSE(s.KivoConnected());
    Advance(100ms);
    EXPECT_TRUE(s.KivoConnected()) << LogText();
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
  });
  // Every connect registered the same identity.
  const Json apps = kivoCtl->Call({{"cmd", "apps"}})["apps"];
  ASSERT_GE(apps.size(), 1u);
  std::size_t registrations = 0;
  const Json recorded = kivoCtl->Call({{"cmd", "calls"}});
  for (const auto& call : recorded["calls"])
    registrations += call["call"] == "RegisterApp";
  EXPECT_EQ(registrations, 3u);
  for (const auto& app : apps) {
    EXPECT_EQ(app["appGuid"], "{97801eca-0e36-0224-5b5f-7515906904da}");
    EXPECT_EQ(app["appName"], "brenvale.kivo.sms");
  }
}

TEST_F(KivoLinkTest, EnterpriseDataWithoutShortNameWritesItEmpty) {
  StartKivo("8009999", std::nullopt);
  WriteSettings(Account{"ent", "", true}, "SHORT_NAME=Old\r\n");
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    EXPECT_EQ(s.LoginInfo().ShortName, u"Old");
    Advance(100ms);
    ASSERT_TRUE(s.KivoConnected());
    EXPECT_EQ(s.LoginInfo().ShortName, u"");
    EXPECT_EQ(s.LoginInfo().UserName, u"ent");
  });
  EXPECT_EQ(Setting("SHORT_NAME"), "");
  EXPECT_EQ(Setting("KIVONUMBER"), "8009999");
}

TEST_F(KivoLinkTest, UnparsableEnterpriseDataLeavesTheLinkUpWithoutSuccessLine) {
  kivo::kivoserver::SimulatorOptions options;
  options.port = 0;
  options.controlPort = 0;
  options.enterpriseXml = "<EnterpriseInfo EnterpriseNumber=";
  kivo = std::make_unique<kivo::kivoserver::SimulatorThread>(options);
  kivoCtl = std::make_unique<kivo::kivoserver::ControlClient>(kivo->ControlPort());
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_TRUE(s.KivoConnected());
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
    EXPECT_TRUE(s._svConnectKivoTimer.Counting());
  });
  EXPECT_EQ(panel->Count(status::KivoConnected), 0u);
  EXPECT_FALSE(Logged("Kivo server was connected"));
  EXPECT_TRUE(Logged("_svConnectKivoTimer")) << LogText();
  EXPECT_TRUE(Logged("EDOMParseError"));
}

TEST_F(KivoLinkTest, FailingEnterpriseCallIsLoggedAndTheConnectCompletes) {
  StartKivo();
  kivoCtl->Call({{"cmd", "fail"}, {"call", "GetEnterpriseInfo"}});
  WriteSettings(Account{"", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_TRUE(s.KivoConnected());
    EXPECT_EQ(s.LoginInfo().KivoNumber, u"");
  });
  EXPECT_TRUE(Logged("GetKivoNumber failed Exception! EOleException: "));
  EXPECT_TRUE(Logged("Kivo server was connected"));
  EXPECT_EQ(panel->Count(status::KivoConnected), 1u);
}

// The server counts an SMS event as delivered once the service's handler has returned; the
// events still queued in the service when its link is lost are reported undelivered and
// never handled, so the sender is not left believing they went out.
TEST_F(KivoLinkTest, EventsAreDeliveredWhenHandledAndUndeliveredWhenTheLinkIsLostFirst) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService&) {
    StartAndConnect();
    SendSms("zhang", "13800000001", "handled", "k0");
    for (const char* cookie : {"k1", "k2", "k3"})
      kivoCtl->Call({{"cmd", "send"}, {"sender", "li"}, {"smsSender", "8001"},
                     {"mobiles", "13800000002"}, {"msg", "queued"}, {"cookie", cookie}});
    // The events wait in the service thread's queue while the connection is lost.
    std::vector<kivo::msgloop::Message> queued;
    ASSERT_TRUE(WaitFor([&] {
      for (kivo::msgloop::Message m; queue->Peek(m);) queued.push_back(m);
      return queued.size() == 3;
    }));
    EXPECT_EQ(kivoCtl->Call({{"cmd", "results"}})["pending"], 3);
    EXPECT_EQ(kivoCtl->Call({{"cmd", "drop"}})["dropped"], 1);
    for (auto& m : queued) queue->Post(m);
    queue->RunUntilIdle();
    EXPECT_EQ(Db("select count(*) from t_history"), "1");
  });
  const Json events = kivoCtl->Call({{"cmd", "results"}});
  EXPECT_EQ(events["delivered"], 1);
  EXPECT_EQ(events["pending"], 0);
  std::vector<std::string> cookies;
  for (const auto& lost : events["undelivered"]) {
    cookies.push_back(lost["cookie"]);
    EXPECT_EQ(lost["reason"], "connection closed");
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"k1", "k2", "k3"}));
}

// A short drop of the server link, while idle or with an incoming SMS arriving before the
// next probe. The objects of the lost connection fail from then on, so the probe, or the
// failed hand-over of the incoming SMS, notices the loss and the link is built again at
// once: registered and started anew, and the next outgoing SMS goes through. The incoming
// SMS is kept and acknowledged, and handed over on the new link.
struct DropCase {
  const char* name;
  bool incomingSms;
};

class KivoDropTest : public ServiceFixture, public ::testing::WithParamInterface<DropCase> {};

TEST_P(KivoDropTest, LinkIsRebuiltByTheProbeThatFindsItLostAndCarriesSmsAgain) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    EXPECT_EQ(kivoCtl->Call({{"cmd", "drop"}})["dropped"], 1);
    if (GetParam().incomingSms) {
      gateway->Call({{"cmd", "deliver"}, {"mobile", "13900000000"}, {"msg", "hi"}, {"seq_id", "D1"}});
      ASSERT_TRUE(TickUntil([&] { return KivoMo().size() == 1; })) << LogText();
      EXPECT_TRUE(Logged("SendMoSmsMessage failed, from 13900000000 Exception! EOleException: "))
          << LogText();
      EXPECT_TRUE(s.SMSGatewayConnected());
    } else {
      Advance(120000ms);  // the probe, and the connect
      EXPECT_TRUE(Logged("getVersion failed Exception! EOleException: ")) << LogText();
    }
    ASSERT_TRUE(s.KivoConnected()) << LogText();
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
    EXPECT_EQ(kivoCtl->Call({{"cmd", "status"}})["connections"], 1);

    SendSms("zhang", "13800000001", "after the drop", "k-after");
    ASSERT_TRUE(TickUntil([&] { return KivoResults().size() == 1; })) << LogText();
  });
  const Json results = KivoResults();
  EXPECT_EQ(results[0]["cookie"], "k-after");
  EXPECT_NE(results[0]["xml"].get<std::string>().find("Mobile=\"13800000001\" Result=\"发送成功\""),
            std::string::npos)
      << results.dump();
  // Two connections: the first and the rebuilt one, each registered once.
  std::set<std::uint64_t> sessions;
  std::size_t registrations = 0;
  const Json calls = kivoCtl->Call({{"cmd", "calls"}})["calls"];
  for (const auto& call : calls) {
    sessions.insert(call["session"].get<std::uint64_t>());
    registrations += call["call"] == "RegisterApp";
  }
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(registrations, 2u);
  const Json mo = KivoMo();
  const Json delivers = gateway->Call({{"cmd", "delivers"}})["delivers"];
  if (GetParam().incomingSms) {
    ASSERT_EQ(mo.size(), 1u);
    EXPECT_EQ(mo[0]["msg"], "hi");
    ASSERT_EQ(delivers.size(), 1u);
    EXPECT_EQ(delivers[0]["seq_id"], "D1");
    EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  } else {
    EXPECT_TRUE(mo.empty());
    EXPECT_TRUE(delivers.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Drops, KivoDropTest,
                         ::testing::Values(DropCase{"WhileIdle", false}, DropCase{"ThenIncomingSms", true}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

}  // namespace
}  // namespace relaytest
