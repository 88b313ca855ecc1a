// The gateway account as the service reads and writes it: a refused login, the account
// fixed in setting.dat while the service runs, and a password nobody can unseal here.
#include <cstdlib>

#include "platform/profile/profile.h"
#include "platform/protect/protect.h"
#include "relaycore/pipes/status_channel.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

namespace keys = kivo::relay::keys;
using kivo::relay::SettingsFile;

class AccountTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ::setenv("KIVO_MACHINE_DIR", (dir / "machine").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIVO_MACHINE_DIR");
    ServiceFixture::TearDown();
  }
  // What the panel's account dialog writes when the operator fixes the password.
  void FixAccountInTheFile(const std::string& password) {
    const SettingsFile file(dir / "setting.dat");
    file.WriteString(keys::kPassword, kivo::codepage::Utf8ToUtf16(password));
    file.WriteBool(keys::kValid, true);
  }
  // Runs the service until the gateway has refused its login.
  void RunUntilRefused(TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(s.SMSGatewayConnected()) << LogText();
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); })) << LogText();
    ASSERT_EQ(Setting("VALID"), "0");
  }
};

// The operator fixes the refused password while the service runs; neither the stop nor a
// new Kivo server link (both save the service's settings) puts the old VALID=0 back, and
// the next run logs in.
TEST_F(AccountTest, AnAccountFixedInTheFileWhileTheServiceRunsTakesEffectAtTheNextStart) {
  enum class Save { kStop, kKivoLinkBuiltAgain };
  for (const Save save : {Save::kStop, Save::kKivoLinkBuiltAgain}) {
    SCOPED_TRACE(save == Save::kStop ? "stop" : "Kivo server link built again");
    StartKivo();
    StartGateway(Account{"ent", "right"});
    WriteSettings(Account{"ent", "wrong", true});
    WithService([&](TKivoSMSService& s) {
      ASSERT_NO_FATAL_FAILURE(RunUntilRefused(s));
      ASSERT_EQ(Setting("KIVONUMBER"), "8001234");
      FixAccountInTheFile("right");
      if (save == Save::kKivoLinkBuiltAgain) {
        s.Restart();
        Advance(10000ms);
        ASSERT_TRUE(s.KivoConnected()) << LogText();
        EXPECT_EQ(Setting("VALID"), "1");
      }
      s.DoStop();
    });
    EXPECT_EQ(Setting("VALID"), "1");
    EXPECT_EQ(Setting("PASSWORD"), "right");
    EXPECT_EQ(Setting("KIVONUMBER"), "8001234");

    WithService([&](TKivoSMSService& s) {
      StartAndConnect();
      EXPECT_TRUE(s.LoginInfo().Valid);
    });
    EXPECT_EQ(gateway->Received("LoginReq").size(), 2u);
    kivo.reset();
    gateway.reset();
  }
}

// The operator changes the password at the gateway and in setting.dat while the service runs;
// the service, dialling again with the password it read at its start, is refused. That refusal
// is of an account the file no longer holds: VALID stays 1, and the next start logs in.
TEST_F(AccountTest, ARefusalOfAnAccountEditedSinceTheStartLeavesValidAlone) {
  StartKivo();
  StartGateway(Account{"ent", "old"});
  WriteSettings(Account{"ent", "old", true});
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    gateway->Call({{"cmd", "accounts"}, {"action", "add"}, {"user", "ent"}, {"password", "new"}});
    FixAccountInTheFile("new");
    gateway->Call({{"cmd", "inject"}, {"kind", "close"}});
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); })) << LogText();
    Advance(10000ms);  // dials again with the password of its start
    ASSERT_TRUE(TickUntil([&] { return gateway->Received("LoginReq").size() == 2 &&
                                       !s.SMSGatewayConnected(); }))
        << LogText();
    EXPECT_FALSE(s.LoginInfo().Valid);
    EXPECT_EQ(Setting("VALID"), "1");
  });
  EXPECT_EQ(Setting("VALID"), "1");
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    EXPECT_TRUE(s.LoginInfo().Valid);
  });
}

// What the service changed itself, and could not write at the time, is written at its stop.
TEST_F(AccountTest, ARefusalTheFileCouldNotTakeIsWrittenAtTheStop) {
  StartGateway(Account{"ent", "right"});
  WriteSettings(Account{"ent", "wrong", true});
  ASSERT_EQ(::chmod((dir / "setting.dat").c_str(), 0444), 0);
  WithService([&](TKivoSMSService& s) {
    ASSERT_FALSE(s.DoStart());
    Advance(100ms);
    ASSERT_TRUE(TickUntil([&] { return !s.SMSGatewayConnected(); })) << LogText();
    ASSERT_FALSE(s.LoginInfo().Valid);
    ASSERT_EQ(Setting("VALID"), "1");
    ASSERT_EQ(::chmod((dir / "setting.dat").c_str(), 0644), 0);
    s.DoStop();
  });
  EXPECT_EQ(Setting("VALID"), "0");
  EXPECT_FALSE(Logged("exception happened:"));
}

TEST_F(AccountTest, ARefusedLoginIsNamedInTheEventLog) {
  const std::vector<std::string>& events = CaptureEventLog();
  StartGateway(Account{"ent", "right"});
  WriteSettings(Account{"ent", "wrong", true});
  WithService([&](TKivoSMSService& s) { ASSERT_NO_FATAL_FAILURE(RunUntilRefused(s)); });
  ASSERT_EQ(events.size(), 1u);
  const std::string& line = events[0];
  EXPECT_EQ(line.rfind("KivoSMSService: ", 0), 0u) << line;
  for (const char* part : {"127.0.0.1", "ent", "refused", "will not dial", "edited"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  EXPECT_EQ(line.find("wrong"), std::string::npos) << "the password must not be logged";
}

// A PASSWORD that was sealed here, but whose machine key is gone or was replaced since: its
// text is no password. Nothing is sent; the event log names the key and the key folder.
TEST_F(AccountTest, APasswordSealedUnderAMachineKeyThatIsGoneIsNeverSent) {
  struct Case {
    const char* name;
    bool keyHere;  // a machine key of its own (a replaced one), or none at all
  };
  for (const Case& c : {Case{"key replaced", true}, Case{"key missing", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "machine");
    fs::remove_all(dir / "earlier");
    const std::vector<std::string>& events = CaptureEventLog();
    const std::size_t eventsBefore = events.size();
    StartKivo();
    StartGateway(Account{"ent", "secret"});
    WriteSettings();
    ::setenv("KIVO_MACHINE_DIR", (dir / "earlier").c_str(), 1);
    SettingsFile(dir / "setting.dat").WritePassword(u"secret");
    ::setenv("KIVO_MACHINE_DIR", (dir / "machine").c_str(), 1);
    if (c.keyHere) {
      ASSERT_TRUE(kivo::protect::Protect(std::vector<std::uint8_t>{1, 2}));
    }
    const std::string sealed = Setting("PASSWORD");
    ASSERT_GT(sealed.size(), 40u);

    WithService([&](TKivoSMSService& s) {
      ASSERT_FALSE(s.DoStart());
      Advance(100ms);
      EXPECT_FALSE(s.SMSGatewayConnected());
      EXPECT_TRUE(s.LoginInfo().Password.empty());
      Advance(60000ms);
      EXPECT_FALSE(s.SMSGatewayConnected());
    });
    EXPECT_EQ(gateway->Received("LoginReq").size(), 0u);
    EXPECT_EQ(LogText().find(sealed), std::string::npos);
    ASSERT_EQ(events.size(), eventsBefore + 1);
    const std::string& line = events.back();
    EXPECT_NE(line.find("PASSWORD"), std::string::npos) << line;
    EXPECT_NE(line.find((dir / "machine").string()), std::string::npos) << line;
    EXPECT_EQ(line.find(sealed), std::string::npos) << line;
    // The stored value is left for the operator to enter again.
    EXPECT_EQ(Setting("PASSWORD"), sealed);
    kivo.reset();
    gateway.reset();
  }
}

}  // namespace
}  // namespace relaytest
