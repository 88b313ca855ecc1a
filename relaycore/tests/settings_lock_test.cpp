// setting.dat's folder is open to every local user, and so is the lock its writers take.
#include <sys/stat.h>

#include <condition_variable>

#include "platform/writelock/held_lock.h"
#include "relaycore/tests/result_texts.h"
#include "relaycore/tests/service_fixture.h"

namespace relaytest {
namespace {

using SettingsLockTest = ServiceFixture;

// nobody holds the writers' lock of the program folder for as long as it likes. The
// service's saves of setting.dat (after the Kivo connect, after the gateway's login answer,
// at the stop) give up after a bounded wait; the service goes on forwarding SMS and stops.
TEST_F(SettingsLockTest, ALockAnotherUserHoldsStopsNoSmsAndNoStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another local user (nobody) needs root";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  StartKivo();
  StartGateway();
  WriteSettings();
  kivo::writelock::testing::HeldByNobody holder(dir.string());
  if (!holder.Held()) GTEST_SKIP() << "nobody could not take the folder's lock here";
  kivo::writelock::testing::PausesOnlyClock lockClock;
  kivo::writelock::ScopedClock useLockClock(lockClock);

  // Should the service wait for the lock, nobody lets go after a while (and the test fails)
  // so that the run ends.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool hadToLetGo = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, 20s, [&] { return finished; })) {
      hadToLetGo = true;
      holder.Release();
    }
  });
  bool stopped = false;
  WithService([&](TKivoSMSService& s) {
    StartAndConnect();
    SendSms("zhang", "13800000001", "hello", "k1");
    EXPECT_TRUE(TickUntil([&] { return KivoResults().size() == 1; })) << LogText();
    stopped = s.DoStop();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_FALSE(hadToLetGo) << "the service waited for nobody's lock";
  EXPECT_TRUE(stopped);
  EXPECT_EQ(CookiesAndXmls(KivoResults()), std::vector<std::string>{"k1 " + Sent("13800000001")});
  EXPECT_EQ(Setting("VALID"), "1");
  EXPECT_EQ(Setting("KIVONUMBER"), "<missing>") << "a save went through the held lock";
  EXPECT_TRUE(Logged("lock of its folder")) << LogText();
}

}  // namespace
}  // namespace relaytest
