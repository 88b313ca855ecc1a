// The service thread: start, failed start, stop and shutdown, on a manual clock and with
// the status reports caught in the test instead of the service manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgloop/msgloop.h"
#include "platform/svcapp/svcapp.h"

namespace {

using namespace std::chrono_literals;
namespace scm = kivo::scm;
using kivo::msgloop::ManualClock;
using kivo::svcapp::ServiceProperties;
using kivo::svcapp::ServiceRunner;
using kivo::svcapp::TNtService;
using kivo::svcapp::TsvTimer;

// Records every status report under a lock and wakes the waiters. This lets the test thread follow
// the service thread's reports.
class RecordingReporter : public kivo::svcapp::StatusReporter {
 public:
  void Report(const scm::SERVICE_STATUS& status) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(status);
    }
    // Notifies after releasing the lock, so a woken waiter can take it at once.
    changed_.notify_all();
  }
  bool WaitFor(std::uint32_t state) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      // Only the latest report counts, so a state already left does not satisfy the wait. Gives up
      // with false after ten seconds.
      return !reports_.empty() && reports_.back().dwCurrentState == state;
    });
  }
  std::vector<std::uint32_t> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> states;
    for (const auto& r : reports_) states.push_back(r.dwCurrentState);
    return states;
  }
  std::vector<scm::SERVICE_STATUS> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<scm::SERVICE_STATUS> reports_;
};

ServiceProperties Props() {
  ServiceProperties p;
  p.Name = u"TestService";
  p.DisplayName = u"Test Service";
  return p;
}

// A module with one watchdog armed by its start handler, as the gateway service does.
class Module : public TNtService {
 public:
  // The watchdog starts disabled, so nothing counts until OnStart arms it at 100 ms.
  Module() : TNtService(Props()) {
    watchdog.SetEnabled(false);
    watchdog.SetOnTimer([this](TsvTimer&) { ++ticks; });
    AddTimer(watchdog);
    OnStart = [this](TNtService&, bool&) {
      ++starts;
      watchdog.SetInterval(100);
      watchdog.SetEnabled(true);
      // The failure comes after arming, so a failed start leaves an enabled timer whose window
      // timer must never be made.
      if (failStart) throw std::runtime_error("unable to open database file");
    };
    OnStop = [this](TNtService&, bool&) { ++stops; };
  }
  TsvTimer watchdog{u"watchdog"};
  // Atomic because the service thread changes these while the test thread reads them.
  std::atomic<int> ticks{0}, starts{0}, stops{0};
  bool failStart = false;
};

class RunnerTest : public ::testing::Test {
 protected:
  // Runs the module on its own thread with the manual clock. The runner's event entries are
  // collected under a lock.
  void StartThread() {
    runner = std::make_unique<ServiceRunner>(module, reporter, clock,
                                             [this](std::u16string_view source,
                                                    std::u16string_view text) {
                                               std::lock_guard<std::mutex> lock(eventsMutex);
                                               events.push_back(std::u16string(source) + u"|" +
                                                                std::u16string(text));
                                             });
    thread = std::thread([this] { runner->Run(); });
  }
  // A runner still running is shut down. Advancing 100000 ms is meant to take it past any timed
  // wait, such as a failed start's, so the join can return.
  void TearDown() override {
    if (thread.joinable()) {
      runner->Control(scm::SERVICE_CONTROL_SHUTDOWN);
      clock->Advance(100000ms);
      thread.join();
    }
  }
  // Moves time on once the loop waits, and waits until the tick count reaches `count`.
  bool AdvanceUntilTicks(std::chrono::milliseconds by, int count) {
    if (!clock->WaitForWaiters(1, 10s)) return false;
    clock->Advance(by);
    for (int i = 0; i < 10000 && module.ticks < count; ++i) std::this_thread::sleep_for(1ms);
    return module.ticks == count;
  }

  // Time moves only when a test advances it, so ticks and wait hints are exact.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Module module;
  RecordingReporter reporter;
  std::mutex eventsMutex;
  std::vector<std::u16string> events;
  std::unique_ptr<ServiceRunner> runner;
  std::thread thread;
};

// Start reports START_PENDING with the default 3000 ms hint and no accepted controls, then RUNNING
// with stop and shutdown accepted.
TEST_F(RunnerTest, StartRunsTimersAfterTheHandlerAndStopRunsTheStopHandler) {
  StartThread();
  ASSERT_TRUE(reporter.WaitFor(scm::SERVICE_RUNNING));
  const auto reports = reporter.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].dwCurrentState, scm::SERVICE_START_PENDING);
  EXPECT_EQ(reports[0].dwWaitHint, 3000u);
  EXPECT_EQ(reports[0].dwControlsAccepted, 0u);
  EXPECT_EQ(reports[1].dwControlsAccepted,
            scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(module.starts, 1);

  // One watchdog interval (100 ms) gives exactly one tick.
  EXPECT_TRUE(AdvanceUntilTicks(100ms, 1));

  // Stop is accepted at once; Run returns after STOPPED, and by then OnStop has run and the window
  // timer is gone.
  EXPECT_EQ(runner->Control(scm::SERVICE_CONTROL_STOP), scm::NO_ERROR);
  thread.join();
  EXPECT_EQ(module.stops, 1);
  EXPECT_EQ(reporter.States(),
            (std::vector<std::uint32_t>{scm::SERVICE_START_PENDING, scm::SERVICE_RUNNING,
                                        scm::SERVICE_STOP_PENDING, scm::SERVICE_STOPPED}));
  EXPECT_FALSE(module.watchdog.HandleAllocated());
  EXPECT_TRUE(events.empty());
}

// A start handler that throws leaves the service in START_PENDING. The failure is written once to
// the event log, and the service stops itself after kFailedStartWaitHints × WaitHint = 4 × 3000 =
// 12000 ms with a nonzero exit code.
TEST_F(RunnerTest, FailedStartWritesTheEventLogNeverTicksAndStopsAfterFourWaitHints) {
  module.failStart = true;
  StartThread();
  // A waiter on the clock means OnStart has already failed and the service is now waiting out the
  // hints.
  ASSERT_TRUE(clock->WaitForWaiters(1, 10s));
  // Waiting, not stopped, and refusing controls while it waits.
  EXPECT_EQ(reporter.States(), std::vector<std::uint32_t>{scm::SERVICE_START_PENDING});
  EXPECT_EQ(runner->Control(scm::SERVICE_CONTROL_STOP), scm::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  {
    std::lock_guard<std::mutex> lock(eventsMutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], u"TestService|Service starting failed : \"unable to open database file\"");
  }
  clock->Advance(12000ms);
  thread.join();
  // The watchdog never ticks and OnStop never runs, because the start did not succeed.
  EXPECT_EQ(module.ticks, 0);
  EXPECT_EQ(module.stops, 0);
  EXPECT_FALSE(module.watchdog.HandleAllocated());
  const auto reports = reporter.Reports();
  ASSERT_EQ(reports.back().dwCurrentState, scm::SERVICE_STOPPED);
  EXPECT_NE(reports.back().dwWin32ExitCode, scm::NO_ERROR);
}

// Shutdown reports the same states as a stop but skips OnStop; the window timers still go.
TEST_F(RunnerTest, ShutdownStopsWithoutTheStopHandler) {
  StartThread();
  ASSERT_TRUE(reporter.WaitFor(scm::SERVICE_RUNNING));
  EXPECT_EQ(runner->Control(scm::SERVICE_CONTROL_SHUTDOWN), scm::NO_ERROR);
  thread.join();
  EXPECT_EQ(module.stops, 0);
  EXPECT_EQ(reporter.States(),
            (std::vector<std::uint32_t>{scm::SERVICE_START_PENDING, scm::SERVICE_RUNNING,
                                        scm::SERVICE_STOP_PENDING, scm::SERVICE_STOPPED}));
  EXPECT_FALSE(module.watchdog.HandleAllocated());
}

// Pause is not among the accepted controls and 200 is unknown, so both are refused. Interrogate
// succeeds and leaves the service RUNNING.
TEST_F(RunnerTest, PauseAndUnknownControlsAreRefused) {
  StartThread();
  ASSERT_TRUE(reporter.WaitFor(scm::SERVICE_RUNNING));
  EXPECT_EQ(runner->Control(scm::SERVICE_CONTROL_PAUSE), scm::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(runner->Control(200), scm::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(runner->Control(scm::SERVICE_CONTROL_INTERROGATE), scm::NO_ERROR);
  EXPECT_EQ(runner->CurrentState(), scm::SERVICE_RUNNING);
}

}  // namespace
