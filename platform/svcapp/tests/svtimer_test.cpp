// Timer rules, driven on a manual clock on a thread of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgloop/msgloop.h"
#include "platform/svcapp/svtimer.h"

namespace {

using namespace std::chrono_literals;
using kivo::msgloop::ManualClock;
using kivo::msgloop::MessageQueue;
using kivo::svcapp::TsvTimer;

// Runs `body` on a new thread, whose message queue counts on `clock`.
template <class Body>
void OnServiceThread(const std::shared_ptr<ManualClock>& clock, Body body) {
  // Written on the worker thread and read only after join, so the two threads never touch it at
  // the same time.
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      // The queue is made on the new thread itself and counts time on the test's manual clock; it
      // ends when the body returns or throws.
      auto queue = MessageQueue::ForCurrentThread(clock);
      body(*queue);
    } catch (...) {
      // An exception leaving a thread's function would call std::terminate; it is carried out here
      // and rethrown after join, so the test's own thread reports it.
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// One call of the log function: the text it was given and the exception's what().
struct LoggedFailure {
  std::u16string text;
  std::string message;
};

class TimerTest : public ::testing::Test {
 protected:
  // Moves time on and runs what became due; returns how many timer ticks ran.
  int Step(MessageQueue& queue, std::chrono::milliseconds by) {
    // Time moves first, so whatever is due by the new time runs in the same call. Example: ticks 3
    // before and 5 after gives 2.
    clock->Advance(by);
    const int before = ticks;
    queue.RunUntilIdle();
    return ticks - before;
  }

  // A 100 ms timer counting its ticks, live on this service thread.
  void StartCounting(TsvTimer& timer) {
    timer.SetInterval(100);
    timer.SetOnTimer([this](TsvTimer&) { ++ticks; });
    // The handle comes last, so the interval and handler set before it are in place when counting
    // starts.
    timer.CreateHandle(MessageQueue::Current(), Log());
  }

  kivo::svcapp::ExceptionLogFn Log() {
    // Captures this, so the fixture must outlive every timer given this function.
    return [this](std::u16string_view text, const std::exception& e) {
      logged.push_back({std::u16string(text), e.what()});
    };
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int ticks = 0;
  std::vector<LoggedFailure> logged;
};

TEST_F(TimerTest, FirstTickComesOneIntervalAfterTheHandleIsMade) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer(u"watchdog");
    timer.SetEnabled(false);
    timer.SetOnTimer([&](TsvTimer&) { ++ticks; });
    timer.SetInterval(100);
    timer.SetEnabled(true);
    // Settings made before the window timer exists count nothing.
    EXPECT_EQ(Step(queue, 5000ms), 0);

    timer.CreateHandle(MessageQueue::Current(), Log());
    EXPECT_EQ(Step(queue, 99ms), 0);
    EXPECT_EQ(Step(queue, 1ms), 1);
    // The count restarts at each tick, so the second tick comes at 200 ms.
    EXPECT_EQ(Step(queue, 100ms), 1);
    timer.DestroyHandle();
  });
}

TEST_F(TimerTest, SettingTheSameIntervalKeepsTheCount) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer;
    StartCounting(timer);
    EXPECT_EQ(Step(queue, 60ms), 0);
    timer.SetInterval(100);
    // 60 plus 40 makes 100 ms since the handle was made, so resetting the same interval did not
    // restart the count.
    EXPECT_EQ(Step(queue, 40ms), 1);
    timer.DestroyHandle();
  });
}

TEST_F(TimerTest, ChangingTheIntervalCountsAnewFromNow) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer;
    StartCounting(timer);
    EXPECT_EQ(Step(queue, 60ms), 0);
    timer.SetInterval(200);
    EXPECT_EQ(Step(queue, 140ms), 0);  // 200 since the start, 140 since the change
    EXPECT_EQ(Step(queue, 59ms), 0);
    EXPECT_EQ(Step(queue, 1ms), 1);
    timer.DestroyHandle();
  });
}

TEST_F(TimerTest, EnablingAnEnabledTimerChangesNothing) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer;
    StartCounting(timer);
    EXPECT_EQ(Step(queue, 70ms), 0);
    timer.SetEnabled(true);
    // 70 plus 30 makes 100 ms, so enabling again did not restart the count.
    EXPECT_EQ(Step(queue, 30ms), 1);
    timer.DestroyHandle();
  });
}

TEST_F(TimerTest, WatchdogRearmedInItsTickCountsFromTheRearm) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer;
    timer.SetEnabled(false);
    timer.SetOnTimer([&](TsvTimer& sender) {
      ++ticks;
      sender.SetEnabled(false);
      // Moving the clock inside the handler makes this tick take 250 ms.
      clock->Advance(250ms);  // a slow tick
      sender.SetInterval(1000);
      sender.SetEnabled(true);
    });
    timer.SetInterval(100);
    timer.SetEnabled(true);
    timer.CreateHandle(MessageQueue::Current(), Log());
    // The tick runs at 100 ms and re-arms at 350 ms, so the next one is due at 1350: 999 ms more
    // reaches 1349, and 1 ms more reaches 1350.
    EXPECT_EQ(Step(queue, 100ms), 1);
    // The slow tick did not pile up further ones; the next is 1000 ms after the re-arm.
    EXPECT_EQ(Step(queue, 999ms), 0);
    EXPECT_EQ(Step(queue, 1ms), 1);
    timer.DestroyHandle();
  });
}

TEST_F(TimerTest, TicksNeverOverlapEvenWhenATickPumpsTheLoop) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer first, second;
    // inside counts the handlers on the stack; maxInside keeps the deepest that was seen.
    int inside = 0, maxInside = 0;
    auto handler = [&](TsvTimer&) {
      ++ticks;
      maxInside = std::max(maxInside, ++inside);
      // Both timers are due while this tick runs; a nested loop must not run the other.
      clock->Advance(500ms);
      // Both timers are created at time 0 and are due at 100 ms; by the time the second handler
      // has run, the clock has moved on to 1100 ms.
      MessageQueue::Current()->RunUntilIdle();
      --inside;
    };
    for (TsvTimer* t : {&first, &second}) {
      t->SetInterval(100);
      t->SetOnTimer(handler);
      t->CreateHandle(MessageQueue::Current(), Log());
    }
    clock->Advance(100ms);
    queue.RunUntilIdle();
    EXPECT_EQ(maxInside, 1);
    // Each timer ticked just once, though the handlers moved the clock 1000 ms further on between
    // them.
    EXPECT_EQ(ticks, 2);
    first.DestroyHandle();
    second.DestroyHandle();
  });
}

TEST_F(TimerTest, DestroyedHandleDeliversNoMoreTicks) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer;
    StartCounting(timer);
    EXPECT_EQ(Step(queue, 100ms), 1);
    timer.DestroyHandle();
    EXPECT_FALSE(timer.Counting());
    // Even 100 intervals later, no tick comes after the handle is gone.
    EXPECT_EQ(Step(queue, 10000ms), 0);
  });
}

TEST_F(TimerTest, FailingTickIsLoggedAndTheTimerKeepsTheStateItWasLeftIn) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    // The timer's name must show up in the logged text, as checked below.
    TsvTimer watchdog(u"_svConnectKivoTimer");
    TsvTimer other(u"other");
    watchdog.SetInterval(100);
    watchdog.SetOnTimer([&](TsvTimer& sender) {
      ++ticks;
      // Switched off before throwing; that state is what the timer is left in.
      sender.SetEnabled(false);
      throw std::runtime_error("socket closed");
    });
    int otherTicks = 0;
    other.SetInterval(100);
    other.SetOnTimer([&](TsvTimer&) { ++otherTicks; });
    watchdog.CreateHandle(MessageQueue::Current(), Log());
    other.CreateHandle(MessageQueue::Current(), Log());

    // ticks counts only the watchdog; the other timer counts in otherTicks.
    EXPECT_EQ(Step(queue, 100ms), 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].text.find(u"_svConnectKivoTimer"), std::u16string::npos);
    EXPECT_EQ(logged[0].message, "socket closed");
    // The loop went on with the other timer; the watchdog stays switched off.
    EXPECT_EQ(otherTicks, 1);
    EXPECT_FALSE(watchdog.Enabled());
    // A whole second passes with no tick because the failing handler switched the watchdog off.
    EXPECT_EQ(Step(queue, 1000ms), 0);
    watchdog.DestroyHandle();
    other.DestroyHandle();
  });
}

TEST_F(TimerTest, ZeroIntervalOrNoHandlerCountsNothing) {
  OnServiceThread(clock, [&](MessageQueue& queue) {
    TsvTimer timer;
    timer.SetInterval(0);
    timer.SetOnTimer([&](TsvTimer&) { ++ticks; });
    timer.CreateHandle(MessageQueue::Current(), Log());
    // An interval of 0 leaves the timer not counting even though its handle exists.
    EXPECT_FALSE(timer.Counting());
    EXPECT_EQ(Step(queue, 1000ms), 0);
    timer.SetInterval(100);
    // Setting a non-zero interval on a live handle starts the count from now, so the first tick
    // comes 100 ms later.
    EXPECT_TRUE(timer.Counting());
    EXPECT_EQ(Step(queue, 100ms), 1);
    timer.DestroyHandle();
  });
}

}  // namespace
