// The SMS gateway link: connect and login against the gateway stand-in, the watchdog's
// branches on the manual clock, and the reader's framing against a hand-driven peer.
#include <atomic>
#include <thread>

#include "outside/wirepack/wirepack.pb.h"
#include "relaycore/pipes/status_channel.h"
#include "relaycore/tests/raw_gateway.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

namespace status = kivo::status;
namespace wp = kivo::wirepack;

using GatewayLinkTest = ServiceFixture;

// With an account whose second field is empty, the first check 100 ms after the start reports the
// missing account, and the watchdog, left at its 60 s period, reports it again one minute later.
// The count therefore goes from 1 to 2, both log lines appear, and no LoginReq ever reaches the
// gateway.
TEST_F(GatewayLinkTest, MissingAccountIsReportedEveryMinuteAndNothingConnects) {
  StartGateway();
  WriteSettings(Account{"ent", "", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_EQ(panel->Count(status::GatewayAccountMissing), 1u);
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 60000u);
    Advance(60000ms);
    EXPECT_EQ(panel->Count(status::GatewayAccountMissing), 2u);
    EXPECT_FALSE(s.SMSGatewayConnected());
    // No link was made, so the reader's timer never starts counting.
    EXPECT_FALSE(s._svReadDataTimer.Counting());
  });
  EXPECT_EQ(gateway->Received("LoginReq").size(), 0u);
  EXPECT_EQ(LoggedCount("login info is missing, will connect sms gateway later"), 2u);
}

// The account's third field is false, so the watchdog is not even enabled. Ten minutes on the
// manual clock still bring no connect and no "prepare to connect" line.
TEST_F(GatewayLinkTest, InvalidAccountAtStartMakesNoAttemptAndSendsNoLine) {
  StartGateway();
  WriteSettings(Account{"ent", "secret", false});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_FALSE(s._svConnectSMSGatewayTimer.Enabled());
    Advance(600000ms);
    EXPECT_FALSE(s.SMSGatewayConnected());
  });
  // No status-panel line carries the searched text, so a refused account writes nothing about the
  // gateway to the panel.
  for (const auto& line : panel->Lines()) EXPECT_EQ(line.find(u"短信"), std::u16string::npos);
  EXPECT_EQ(gateway->Received("LoginReq").size(), 0u);
  EXPECT_FALSE(Logged("prepare to connect sms gateway"));
}

// The login sends the settings' user name and Kivo number, sets VALID to "1" and puts one
// GatewayConnected line on the panel. The whole log is searched for the password text.
TEST_F(GatewayLinkTest, AcceptedLoginReportsSuccessAndNeverLogsThePassword) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    // LastActiveTime starts at kEpoch; the heartbeat test counts its 180 s from this value.
    EXPECT_EQ(s.LastActiveTime(), kEpoch);
    EXPECT_TRUE(s._svReadDataTimer.Counting());
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 60000u);
    EXPECT_TRUE(s.LoginInfo().Valid);
  });
  const auto logins = gateway->Received("LoginReq");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["body"]["user_name"], "ent");
  EXPECT_EQ(logins[0]["body"]["kivo_number"], "8001234");
  EXPECT_EQ(panel->Count(status::GatewayConnected), 1u);
  const std::string text = LogText();
  const auto prepare = text.find("prepare to connect sms gateway");
  ASSERT_NE(prepare, std::string::npos);
  // Searching from the "prepare" position proves the "connected" line comes after it.
  EXPECT_NE(text.find("sms gateway was connected", prepare), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(Setting("VALID"), "1");
}

TEST_F(GatewayLinkTest, RejectedLoginClearsValidBeforeClosingAndIsNeverRetried) {
  StartGateway(Account{"ent", "right"});
  WriteSettings(Account{"ent", "wrong", true});
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.SMSGatewayConnected());
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); })) << LogText();
    // The refusal clears Valid both in memory and in the stored VALID setting and disables both
    // timers. Twenty minutes later there is still no second LoginReq.
    EXPECT_FALSE(s.LoginInfo().Valid);
    EXPECT_EQ(Setting("VALID"), "0");
    EXPECT_FALSE(s._svConnectSMSGatewayTimer.Enabled());
    EXPECT_FALSE(s._svReadDataTimer.Enabled());
    Advance(600000ms);
    Advance(600000ms);
    EXPECT_FALSE(s.SMSGatewayConnected());
  });
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_EQ(panel->Count(status::GatewayConnected), 0u);
  EXPECT_EQ(Setting("VALID"), "0");
  EXPECT_TRUE(Logged("SMS gateway was disconnected"));
}

// The raw peer accepts the connection but never answers the login. At 59 s the first connection
// still stands; the tick at 60 s drops it and connects again, so the link is up but not logged in.
TEST_F(GatewayLinkTest, UnansweredLoginIsDroppedAndRepeatedAfterAMinute) {
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.SMSGatewayConnected());
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    Advance(59000ms);
    EXPECT_EQ(peer.Connections(), 1u);
    Advance(1000ms);
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_FALSE(s.SMSGatewayLoggedIn());
    EXPECT_TRUE(WaitFor([&] { return peer.Connections() == 2; }));
  });
  // Two "prepare" lines mean exactly one repeat within the 60.1 s run.
  EXPECT_EQ(LoggedCount("prepare to connect sms gateway"), 2u);
  EXPECT_TRUE(Logged("SMS gateway was disconnected"));
}

TEST_F(GatewayLinkTest, FailedConnectIsReportedAndRetriedAfterAMinute) {
  WriteSettings();  // nothing listens on the gateway port
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_FALSE(s.SMSGatewayConnected());
    EXPECT_FALSE(s._svReadDataTimer.Enabled());
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 60000u);
    EXPECT_TRUE(s._svConnectSMSGatewayTimer.Enabled());
    Advance(60000ms);
  });
  EXPECT_EQ(panel->Count(status::GatewayConnectFailed(u"127.0.0.1")), 2u);
  EXPECT_EQ(LoggedCount("connecting SMS gateway failed Exception! EIdSocketError: "), 2u)
      << LogText();
}

// The codec hook makes login packing return WP_E_INTERNAL. The connect then counts as failed with
// the "packet login data failed" text, nothing is written to the gateway, and the next try waits
// 60 s.
TEST_F(GatewayLinkTest, LoginThatCannotBeBuiltFailsTheConnect) {
  StartGateway();
  codec.ToLoginReq = [](const WpChar16*, const WpChar16*, const WpChar16*,
                        PbPacketCallback) -> std::int32_t { return WP_E_INTERNAL; };
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    EXPECT_FALSE(s.SMSGatewayConnected());
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 60000u);
  });
  EXPECT_TRUE(Logged("connecting SMS gateway failed Exception! Exception: packet login data failed"))
      << LogText();
  EXPECT_EQ(panel->Count(status::GatewayConnectFailed(u"127.0.0.1")), 1u);
  EXPECT_EQ(gateway->Received("LoginReq").size(), 0u);
}

// The ticks at 60 s and 120 s send nothing because fewer than 180 s have passed since kEpoch. The
// tick at 180 s sends an ActiveReq, sets LastActiveTime to Now, and reads the gateway's ActiveAck.
// The ticks at 240 s and 300 s are under 180 s past that send, so the count stays at one.
TEST_F(GatewayLinkTest, FirstHeartbeatGoesOutOnTheFirstTickAtLeast180SecondsAfterLogin) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    ASSERT_EQ(s.LastActiveTime(), kEpoch);
    // Watchdog ticks come every 60 s from the connect; the one at 180 s sends.
    Advance(60000ms);
    Advance(60000ms);
    EXPECT_EQ(gateway->Received("ActiveReq").size(), 0u);
    ASSERT_LT(Now() - kEpoch, 180);
    Advance(60000ms);
    ASSERT_GE(Now() - kEpoch, 180);
    EXPECT_EQ(s.LastActiveTime(), Now());
    EXPECT_TRUE(WaitFor([&] { return gateway->Received("ActiveReq").size() == 1; }));
    EXPECT_TRUE(TickUntil([&] { return Logged("received active req/ack..."); }));
    // The next one waits another 180 s.
    Advance(60000ms);
    Advance(60000ms);
    EXPECT_EQ(gateway->Received("ActiveReq").size(), 1u);
  });
}

// Once logged in, connectedPeriodMs replaces the 60 s watchdog period. With acknowledgements
// switched off, only the timeout scan can report. Twenty 2 s steps give at most 40 s, and the
// first scan past 30 s lands 31 to 33 s after the send.
TEST_F(GatewayLinkTest, ShorterConnectedPeriodDrivesTheScanOnceLoggedIn) {
  StartKivo();
  StartGateway();
  gateway->Call({{"cmd", "ack-mode"}, {"none", true}});
  WriteSettings();
  connectedPeriodMs = 2000;
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 2000u);
    SendSms("zhang", "m1", "hi", "k1");
    const auto sentAt = std::stoll(Db("select timex from t_history"));
    for (int i = 0; i < 20 && KivoResults().empty(); ++i) Advance(2000ms);
    // Taken by the first scan more than 30 s after the send, 2 s apart.
    ASSERT_EQ(KivoResults().size(), 1u);
    EXPECT_GE(Now() - sentAt, 31);
    EXPECT_LE(Now() - sentAt, 33);
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 2000u);
  });
}

// The reader against frames written by hand.
struct FrameCase {
  // The name also becomes the test's name suffix through the generator at the end of the
  // instantiation.
  const char* name;
  std::string bytes;       // what the gateway writes
  bool linkSurvives;       // false: the failure path, reconnect after 10 s
  const char* logged;      // a log text the case leaves
};

class GatewayFramingTest : public ServiceFixture,
                           public ::testing::WithParamInterface<FrameCase> {};

// Each case writes its bytes once the first connection is accepted. A surviving case must log its
// text while the link and the reader timer stay up, with no read-error line. A failing case must
// drop the link, disable the reader and set the watchdog to 10 s, and then produce a second
// connection 10 s later.
TEST_P(GatewayFramingTest, ReaderHandlesTheFrame) {
  const FrameCase& c = GetParam();
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.SMSGatewayConnected());
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    peer.Send(c.bytes);
    if (c.linkSurvives) {
      ASSERT_TRUE(TickUntil([&] { return Logged(c.logged); })) << LogText();
      EXPECT_TRUE(s.SMSGatewayConnected());
      EXPECT_TRUE(s._svReadDataTimer.Enabled());
      EXPECT_FALSE(Logged("happened when reading data"));
    } else {
      ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); })) << LogText();
      EXPECT_TRUE(Logged(c.logged)) << LogText();
      EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 10000u);
      EXPECT_FALSE(s._svReadDataTimer.Enabled());
      Advance(10000ms);
      EXPECT_TRUE(s.SMSGatewayConnected());
      EXPECT_TRUE(WaitFor([&] { return peer.Connections() == 2; }));
    }
  });
}

// An ActiveAck with msg_id "x" under id 10. Placed after a frame the reader skips, it shows the
// reader has kept its place in the stream.
std::string ActiveAckFrame() {
  wp::ActiveAck ack;
  ack.set_msg_id("x");
  return RawGateway::Frame(10, ack);
}

// EmptyBody shows that id 10 with a zero length is read as an active req/ack. The next two cases
// skip an unknown id 99 with three body bytes and an id of -7. The length cases end in ERangeError
// and EOutOfMemory. A header that promises 20 body bytes but delivers 5 times out. BadVersion is a
// hand-written header the reader rejects. Id 2 with an empty body fails parsing, while id 10 with
// an empty body is accepted.
INSTANTIATE_TEST_SUITE_P(
    Frames, GatewayFramingTest,
    ::testing::Values(
        FrameCase{"EmptyBody", RawGateway::Header(10, 0), true, "received active req/ack..."},
        FrameCase{"UnknownIdThenNext", RawGateway::Header(99, 3) + "abc" + ActiveAckFrame(), true,
                  "received active req/ack..."},
        FrameCase{"NegativeIdThenNext", RawGateway::Header(-7, 0) + ActiveAckFrame(), true,
                  "received active req/ack..."},
        FrameCase{"NegativeLength", RawGateway::Header(5, -1), false,
                  "Exception happened when reading data Exception! ERangeError"},
        FrameCase{"HugeLength", RawGateway::Header(5, 0x7fffffff), false,
                  "Exception happened when reading data Exception! EOutOfMemory"},
        FrameCase{"BodyStopsArriving", RawGateway::Header(10, 20) + "12345", false,
                  "EIdSocketError happened when reading data Exception! EIdSocketError: reading "
                  "data timeout"},
        FrameCase{"BadVersion", std::string("\x00\x02\x00\x00\x00\x0a\x00\x00\x00\x00", 10), false,
                  "EIdSocketError happened when reading data Exception! EIdSocketError: parsing "
                  "header data failed"},
        FrameCase{"UnparsableLoginAck", RawGateway::Header(2, 0), false,
                  "EIdSocketError happened when reading data Exception! EIdSocketError: parsing "
                  "data failed"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST_F(GatewayLinkTest, GatewayClosingTheLinkEndsInTheFailurePathAndReconnects) {
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    gateway->Call({{"cmd", "inject"}, {"kind", "close"}});
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); }));
    EXPECT_TRUE(Logged("Exception happened when reading data Exception! EIdConnClosedGracefully"))
        << LogText();
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 10000u);
    Advance(10000ms);
    EXPECT_TRUE(TickUntil([&] { return s.SMSGatewayLoggedIn(); }));
  });
  EXPECT_EQ(gateway->Received("LoginReq").size(), 2u);
}

// While nothing has arrived, a reader tick returns at once, however long the read time-out:
// the service thread is not held waiting, and what is queued behind the tick runs.
TEST_F(GatewayLinkTest, AReaderTickWithNothingArrivedDoesNotWait) {
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  readTimeoutMs = 600000;  // a tick that waited for a header would hold the thread this long
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    // This gives a generous read time-out so that a tick which blocks would hold the service
    // thread long enough to be noticed.
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    // Frees a tick that waits after all, so that the test ends: the frame it sends is then
    // read by that tick.
    std::atomic<bool> returned{false};
    // The helper thread sends a frame only if the tick has not returned within 20 s. That frees a
    // blocked tick, and the log line checked below then shows that it waited.
    std::thread rescue([&] {
      if (!WaitFor([&] { return returned.load(); }, 20s))
        peer.Send(RawGateway::Frame(10, wp::ActiveAck()));
    });
    Advance(100ms);  // the reader's tick, with nothing sent
    returned = true;
    rescue.join();
    EXPECT_FALSE(Logged("received active req/ack...")) << "the tick waited for data";
    EXPECT_TRUE(s.SMSGatewayConnected());
    EXPECT_TRUE(s._svReadDataTimer.Enabled());
  });
}

TEST_F(GatewayLinkTest, PartialFrameBeforeTheCloseIsAShortRead) {
  RawGateway peer;
  gatewayPort = peer.Port();
  WriteSettings();
  readTimeoutMs = 2000;  // the close, not a time-out, ends the read
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(WaitFor([&] { return peer.Connections() == 1; }));
    // The header promises 8 body bytes but only 3 follow before the peer closes. The reader must
    // report this as a short read with both counts, not as a time-out.
    peer.Send(RawGateway::Header(10, 8) + "abc");
    peer.CloseLatest();
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); }));
  });
  EXPECT_TRUE(Logged("EIdSocketError happened when reading data Exception! EIdSocketError: "
                     "reading data failed, expected to read 8bytes, but read 3bytes"))
      << LogText();
}

}  // namespace
}  // namespace relaytest
