// A stop with submits still unanswered: the gateway's answers already sent, or on their
// way, are read and recorded before the link closes; a silent or gone gateway does not
// hold the stop for long.
#include <atomic>

#include "relaycore/tests/result_texts.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

class StopTest : public ServiceFixture {
 protected:
  // A clock that moves by `step` at every look and counts the looks.
  void StepClock(std::chrono::milliseconds step) {
    tickClock = [looks = looks_, step] {
      return std::chrono::steady_clock::time_point(step * (looks->fetch_add(1) + 1));
    };
  }
  std::int64_t Looks() const { return looks_->load(); }
  // The gateway stand-in's answers to submits sent so far.
  std::size_t AnswersSent() {
    std::size_t n = 0;
    const Json frames = gateway->Call({{"cmd", "frames"}});
    for (const auto& frame : frames["frames"])
      n += frame.value("dir", "") == "out" && frame.value("name", "") == "SubmitAck";
    return n;
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> looks_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST_F(StopTest, AStopRecordsAndReportsTheAnswersToWhatItSubmitted) {
  struct Case {
    const char* name;
    int delayMs;  // how long the gateway takes to answer
  };
  for (const Case& c : {Case{"answered before the stop", 0}, Case{"answered during the stop", 600}}) {
    SCOPED_TRACE(c.name);
    // Slow enough for the answer on its way to come well within the stop's wait.
    StepClock(20ms);
    StartKivo();
    StartGateway();
    gateway->Call({{"cmd", "ack-mode"}, {"delay_ms", c.delayMs}});
    WriteSettings();
    WithService([&](TKivoSMSService& s) {
      StartAndConnect();
      SendSms("zhang", "m1;m2", "hi", "k1");
      if (c.delayMs == 0) {
        ASSERT_TRUE(WaitFor([&] { return AnswersSent() == 1; }));
      }
      // No reader tick has run since the submit.
      ASSERT_EQ(Db("select status from t_history"), "0");
      s.DoStop();
    });
    EXPECT_EQ(Db("select status from t_history"), "1");
    EXPECT_EQ(Db("select result from t_result"), "0");
    EXPECT_EQ(CookiesAndXmls(KivoResults()),
              (std::vector<std::string>{"k1 " + Sent("m1"), "k1 " + Sent("m2")}));
    kivo.reset();
    gateway.reset();
    fs::remove(dir / "kivodb.dat");
  }
}

// The stop waits for answers a bounded time on the service's clock, and not at all for a
// gateway that has gone; the request stays waiting for the next run's timeout scan.
TEST_F(StopTest, AStopWithASilentOrGoneGatewayIsBounded) {
  struct Case {
    const char* name;
    bool gone;
    std::int64_t maxLooks;
  };
  const std::int64_t step = 250;
  const std::int64_t bound = kivo::relay::kStopAnswerWait.count() / step + 2;
  for (const Case& c : {Case{"silent", false, bound}, Case{"gone", true, 3}}) {
    SCOPED_TRACE(c.name);
    StepClock(std::chrono::milliseconds(step));
    StartKivo();
    StartGateway();
    gateway->Call({{"cmd", "ack-mode"}, {"none", true}});
    WriteSettings();
    WithService([&](TKivoSMSService& s) {
      StartAndConnect();
      SendSms("zhang", "m1", "hi", "k1");
      if (c.gone) {
        gateway->Call({{"cmd", "inject"}, {"kind", "close"}});
        ASSERT_TRUE(WaitFor([&] { return gateway->Sessions() == 0; }));
      }
      const std::int64_t before = Looks();
      s.DoStop();
      EXPECT_LE(Looks() - before, c.maxLooks);
      EXPECT_FALSE(s.SMSGatewayConnected());
    });
    EXPECT_EQ(Db("select status from t_history"), "0");
    EXPECT_EQ(Db("select count(*) from t_result"), "0");
    EXPECT_TRUE(Logged("service was stopped"));
    if (!c.gone) {
      EXPECT_TRUE(Logged("1 SMS unanswered by the sms gateway at stop")) << LogText();
    }
    kivo.reset();
    gateway.reset();
    fs::remove(dir / "kivodb.dat");
  }
}

}  // namespace
}  // namespace relaytest
