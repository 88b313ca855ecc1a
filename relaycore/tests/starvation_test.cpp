// A burst of Kivo events that keeps the service thread's queue full for longer than the
// timeout scan waits: the gateway's answers must still be read while the burst lasts.
#include <map>
#include <set>

#include "relaycore/tests/result_texts.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

using kivo::msgloop::Message;

class StarvationTest : public ServiceFixture {
 protected:
  // Runs the service thread's queue by hand as its loop would, with each posted message
  // (an SMS event) taking `perEvent` of the manual clock, until `events` have run.
  void HandleBurst(std::size_t events, std::chrono::milliseconds perEvent) {
    std::size_t handled = 0;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (handled < events && std::chrono::steady_clock::now() < limit) {
      Message message;
      if (!queue->Peek(message)) {
        // The next events are still on their way from the server.
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const bool event = message.id != kivo::msgloop::kTimer;
      queue->Dispatch(message);
      if (event) {
        ++handled;
        clock->Advance(perEvent);
      }
    }
    ASSERT_EQ(handled, events);
  }
};

// 1 500 SMS at 50 ms each: 75 s of handling, while the watchdog scans every 10 s for
// requests unanswered for 30 s. Every SMS is answered by the gateway at once, so each must
// be reported sent, once, and none timed out.
TEST_F(StarvationTest, ALongBurstReportsEveryAcknowledgedSmsSentOnceAndNoneTimedOut) {
  constexpr std::size_t kBurst = 1500;
  connectedPeriodMs = 10000;
  StartKivo();
  StartGateway();
  WriteSettings();
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    for (std::size_t i = 0; i < kBurst; ++i)
      kivoCtl->Call({{"cmd", "send"}, {"sender", "zhang"}, {"smsSender", "8001"},
                     {"mobiles", std::to_string(13800000000 + i)}, {"msg", "burst"},
                     {"cookie", "k" + std::to_string(i)}});
    ASSERT_NO_FATAL_FAILURE(HandleBurst(kBurst, 50ms));
    // Answers were read during the burst: at most the last reader interval's are left.
    EXPECT_LE(std::stoul(Db("select count(*) from t_history where status = 0")), 50u);
    ASSERT_TRUE(TickUntil([&] { return Db("select count(*) from t_history where status = 0") == "0"; },
                          20s))
        << LogText();
    // Two more scans find nothing left to time out.
    Advance(std::chrono::milliseconds(connectedPeriodMs));
    Advance(std::chrono::milliseconds(connectedPeriodMs));
    EXPECT_TRUE(s.SMSGatewayConnected());
  });
  const Json results = kivoCtl->Results()["results"];
  std::map<std::string, std::vector<std::string>> byCookie;
  for (const auto& r : results) byCookie[r["cookie"]].push_back(r["xml"]);
  ASSERT_EQ(byCookie.size(), kBurst);
  std::size_t timedOut = 0, twice = 0;
  for (const auto& [cookie, xml] : byCookie) {
    twice += xml.size() > 1;
    for (const auto& x : xml) timedOut += x.find(kTimeout) != std::string::npos;
  }
  EXPECT_EQ(timedOut, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(results.size(), kBurst);
  EXPECT_EQ(Db("select count(*) from t_result where result = 0"), std::to_string(kBurst));
  EXPECT_EQ(Db("select count(*) from t_result"), std::to_string(kBurst));
}

}  // namespace
}  // namespace relaytest
