/*
 * Tests the per-thread message queue declared in the header through gtest cases. Most cases build
 * their queue inside OnNewThread, so the queue ends with that thread and nothing carries over
 * between tests. They drive time with a ManualClock, pump the loop by hand with RunUntilIdle, Get
 * or Peek, and compare a recorded order string or tick count with a traced expectation.
 * Cross-thread cases start a loop on another thread, hand its queue back through a promise, and
 * call WaitForWaiters before Advance, so that each move of time reaches a loop that is already
 * blocked.
 */
#include "platform/msgloop/msgloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::msgloop {
namespace {

using std::chrono::milliseconds;

// Upper bound of real time for cross-thread waits. It is reached only when a loop fails to wake,
// so a hang becomes a failed assertion, and passing runs take no longer.
constexpr auto kGenerous = std::chrono::seconds(20);

// A thread's queue lives as long as the thread, so every test builds its queue on a
// thread of its own; failures inside are reported by the gtest macros as usual.
template <class F>
void OnNewThread(F body) {
  // Written on the worker thread and read here only after join, so the join orders the write
  // before the read.
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      body();
    } catch (...) {
      // An exception the body lets out is kept rather than reaching the thread's top level, where
      // it would call std::terminate. It is rethrown on the caller, so EXPECT_THROW and the test
      // runner still see it.
      failure = std::current_exception();
    }
  });
  // Join comes before the rethrow, so the std::thread object is never destroyed while still
  // joinable.
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// Builds a kUser message with no task, so Dispatch hands it to the handler. The tests use wparam
// and lparam as sender and sequence tags.
Message UserMessage(std::uintptr_t wparam, std::intptr_t lparam = 0) {
  Message message;
  message.id = kUser;
  message.wparam = wparam;
  message.lparam = lparam;
  return message;
}

// Takes `count` messages with Get, dispatching each.
void GetAndDispatch(MessageQueue& queue, int count) {
  Message message;
  for (int i = 0; i < count; ++i) {
    // A fatal assertion here returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test when Get reports a quit too early.
    ASSERT_TRUE(queue.Get(message));
    queue.Dispatch(message);
  }
}

// A loop on its own thread, driven by posted tasks; Stop() ends it.
class LoopThread {
 public:
  // Blocks until the new thread has made its queue, so queue() is usable as soon as the
  // constructor returns. `made` is captured by reference, but the thread uses it only before
  // future.get() returns, while this frame still exists.
  explicit LoopThread(std::shared_ptr<Clock> clock) {
    std::promise<std::shared_ptr<MessageQueue>> made;
    auto future = made.get_future();
    thread_ = std::thread([&made, clock] {
      // The queue is made on the loop thread, because ForCurrentThread binds it to the calling
      // thread.
      auto queue = MessageQueue::ForCurrentThread(clock);
      made.set_value(queue);
      queue->Run();
    });
    queue_ = future.get();
  }
  ~LoopThread() {
    // Run on the loop thread returns on this quit, which lets the join below finish; the exit code
    // 0 is not looked at.
    queue_->PostQuit(0);
    thread_.join();
  }
  MessageQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
  std::thread thread_;
};

TEST(MessageQueueTest, QueueIsMadeOnFirstUseAndKeepsItsClock) {
  OnNewThread([] {
    // A thread has no queue until ForCurrentThread is first called on it.
    EXPECT_EQ(MessageQueue::Current(), nullptr);
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(MessageQueue::Current(), queue);
    // The second call passes another clock and still gets the first queue, with its first clock,
    // as checked on the next line.
    EXPECT_EQ(MessageQueue::ForCurrentThread(std::make_shared<ManualClock>()), queue);
    EXPECT_EQ(&queue->GetClock(), clock.get());
  });
  // A fresh thread starts with no queue, even though the earlier thread made one.
  OnNewThread([] { EXPECT_EQ(MessageQueue::Current(), nullptr); });
}

TEST(MessageQueueTest, PostedMessagesComeOutInOrder) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    std::string seen;
    queue->SetHandler([&](const Message& m) { seen += "m" + std::to_string(m.wparam); });
    // Plain messages and tasks share one FIFO. RunUntilIdle counts all three, and the handler sees
    // only the two without a task.
    EXPECT_TRUE(queue->Post(UserMessage(1)));
    EXPECT_TRUE(queue->PostTask([&] { seen += "t2"; }));
    EXPECT_TRUE(queue->Post(UserMessage(3)));
    EXPECT_EQ(queue->RunUntilIdle(), 3u);
    EXPECT_EQ(seen, "m1t2m3");
  });
}

TEST(MessageQueueTest, CrossThreadPostsKeepEachSendersOrder) {
  // Four senders post 2000 messages each while another thread moves the clock 200 times by 10 ms.
  // Each sender's order must survive interleaving, and the 50 ms timer may tick at most once per
  // interval.
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::vector<std::intptr_t>> received(kSenders);
  int ticks = 0;
  std::promise<std::shared_ptr<MessageQueue>> made;
  auto madeFuture = made.get_future();
  std::thread owner([&] {
    auto queue = MessageQueue::ForCurrentThread(clock);
    queue->SetHandler([&](const Message& m) {
      // A failure here returns from the handler only; the size check after the joins catches a bad
      // sender id.
      ASSERT_LT(m.wparam, static_cast<std::uintptr_t>(kSenders));
      received[m.wparam].push_back(m.lparam);
    });
    // The timer is set before the queue is handed out, so it exists before any sender posts or the
    // clock moves.
    queue->SetTimer(milliseconds(50), [&] { ++ticks; });
    made.set_value(queue);
    // The quit posted below carries 5, and Run returns it only after every earlier message has
    // been dispatched.
    EXPECT_EQ(queue->Run(), 5);
  });
  auto queue = madeFuture.get();

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // wparam names the sender and lparam its running index, so each sender's list must read 0,
      // 1, 2, and so on.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(queue->Post(UserMessage(s, i)));
    });
  }
  std::thread mover([&] {
    for (int i = 0; i < 200; ++i) clock->Advance(milliseconds(10));
  });
  for (auto& sender : senders) sender.join();
  mover.join();
  // Posted only after every sender has joined, so all 8000 messages are queued ahead of the quit
  // and are dispatched before Run returns.
  EXPECT_TRUE(queue->PostQuit(5));
  owner.join();

  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(received[s].size(), static_cast<std::size_t>(kEach)) << "sender " << s;
    // Entry i equal to i means no message of a sender was lost, repeated or reordered.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(received[s][i], i) << "sender " << s;
  }
  // 2000 ms of clock time with a 50 ms timer: never more than one tick per interval.
  EXPECT_LE(ticks, 40);
}

TEST(MessageQueueTest, RunReturnsTheQuitCodeAfterEarlierMessages) {
  // The extreme codes check that the exit code passes through the quit unchanged, including
  // INT_MIN and INT_MAX.
  for (int code : {0, 1, 42, -1, INT_MAX, INT_MIN}) {
    OnNewThread([code] {
      auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
      std::vector<std::uintptr_t> seen;
      queue->SetHandler([&](const Message& m) { seen.push_back(m.wparam); });
      queue->Post(UserMessage(1));
      queue->PostQuit(code);
      queue->Post(UserMessage(2));
      // Run dispatches message 1, stops at the quit, and leaves message 2 queued.
      EXPECT_EQ(queue->Run(), code);
      EXPECT_EQ(seen, std::vector<std::uintptr_t>{1});
      // What came after the quit waits for the next loop.
      Message next;
      // Peek finds the message that was posted after the quit, because Run removed only the
      // messages up to and including the quit.
      ASSERT_TRUE(queue->Peek(next));
      EXPECT_EQ(next.wparam, 2u);
    });
  }
}

TEST(MessageQueueTest, GetReturnsFalseOnQuit) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    queue->PostQuit(9);
    Message message;
    // Get returns false for the quit but still fills `message`, with the exit code 9 in wparam.
    EXPECT_FALSE(queue->Get(message));
    EXPECT_EQ(message.id, kQuit);
    EXPECT_EQ(message.wparam, 9u);
  });
}

TEST(MessageQueueTest, QuitPostedBeforeTheLoopStartsEndsItAtOnce) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    std::promise<void> posted;
    // The quit comes from another thread and is complete before Run starts, so Run must find it
    // already queued instead of waiting for a wake-up.
    std::thread stopper([&] {
      queue->PostQuit(3);
      posted.set_value();
    });
    posted.get_future().wait();
    stopper.join();
    EXPECT_EQ(queue->Run(), 3);
  });
}

TEST(MessageQueueTest, PeekNeverBlocks) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    Message message;
    // An empty queue with no timers gives false at once.
    EXPECT_FALSE(queue->Peek(message));

    queue->SetTimer(milliseconds(100), [] {});
    // The clock is at 0 and the timer is due at 100.
    EXPECT_FALSE(queue->Peek(message));  // timer not yet due

    queue->Post(UserMessage(7));
    // Peek removes what it returns, so the next Peek finds nothing.
    ASSERT_TRUE(queue->Peek(message));
    EXPECT_EQ(message.id, kUser);
    EXPECT_EQ(message.wparam, 7u);
    EXPECT_FALSE(queue->Peek(message));  // removed

    // The clock is now exactly at the due time, which is enough. Peek hands back a kTimer message
    // without running its tick.
    clock->Advance(milliseconds(100));
    ASSERT_TRUE(queue->Peek(message));
    EXPECT_EQ(message.id, kTimer);

    queue->PostQuit(4);
    // Unlike Get, Peek reports the quit as true and gives it the id kQuit, with the exit code 4 in
    // wparam.
    ASSERT_TRUE(queue->Peek(message));
    EXPECT_EQ(message.id, kQuit);
    EXPECT_EQ(message.wparam, 4u);
  });
}

TEST(MessageQueueTest, DispatchRunsTheTaskElseTheHandler) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    Message plain = UserMessage(1);
    // With no task and no handler set, Dispatch records nothing.
    queue->Dispatch(plain);  // no handler yet: nothing happens

    std::vector<std::string> seen;
    queue->SetHandler([&](const Message& m) { seen.push_back("handler " + std::to_string(m.id)); });
    Message withTask = UserMessage(2);
    withTask.task = [&] { seen.push_back("task"); };
    // A message with a task runs the task only; the handler already set is not called for it.
    queue->Dispatch(withTask);
    // 1024 is kUser (0x0400) written in decimal by std::to_string.
    queue->Dispatch(plain);

    // A handler may replace itself while it runs.
    queue->SetHandler([&](const Message&) {
      // The running handler replaces itself. It still finishes and records "first", and the
      // following Dispatch reaches "second".
      queue->SetHandler([&](const Message&) { seen.push_back("second"); });
      seen.push_back("first");
    });
    queue->Dispatch(plain);
    queue->Dispatch(plain);

    EXPECT_EQ(seen, (std::vector<std::string>{"task", "handler 1024", "first", "second"}));
  });
}

TEST(MessageQueueTest, TimerTicksWhenItsIntervalHasPassed) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    queue->SetTimer(milliseconds(100), [&] { ++ticks; });

    // At 99 ms the timer is one millisecond short of due.
    clock->Advance(milliseconds(99));
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    EXPECT_EQ(ticks, 0);

    clock->Advance(milliseconds(1));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 1);

    // Periodic; a clock that jumps far still gives one tick, not a backlog.
    clock->Advance(milliseconds(1000));
    // The clock is at 1100, ten intervals past the 200 due time, yet it ticks once. The next tick
    // is due at 1200, counted from this tick, so the following call finds nothing.
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
  });
}

TEST(MessageQueueTest, TimerMessageCarriesItsIdAndGoesToTheHandlerWithoutCallback) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::vector<std::uintptr_t> seen;
    queue->SetHandler([&](const Message& m) {
      EXPECT_EQ(m.id, kTimer);
      seen.push_back(m.wparam);
    });
    // With a null callback the tick arrives as a kTimer message whose wparam is the timer id, and
    // Dispatch hands it to the handler.
    auto first = queue->SetTimer(milliseconds(10), nullptr);
    auto second = queue->SetTimer(milliseconds(20), nullptr);
    EXPECT_NE(first, second);
    // At 20 both timers are due: first was due at 10 and second at 20.
    clock->Advance(milliseconds(20));

    Message message;
    ASSERT_TRUE(queue->Get(message));
    EXPECT_EQ(message.id, kTimer);
    EXPECT_EQ(message.wparam, first);  // the earlier due first
    queue->Dispatch(message);
    ASSERT_TRUE(queue->Get(message));
    EXPECT_EQ(message.wparam, second);
    queue->Dispatch(message);
    EXPECT_EQ(seen, (std::vector<std::uintptr_t>{first, second}));
  });
}

TEST(MessageQueueTest, LongTickDoesNotPileUp) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    // The tick moves the clock from 100 to 450 while it runs, so the next tick is due at 550.
    queue->SetTimer(milliseconds(100), [&] {
      ++ticks;
      clock->Advance(milliseconds(350));  // outlasts three intervals
    });

    clock->Advance(milliseconds(100));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 1);
    // The next tick is counted from the end of the last one.
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    // The clock is at 549, one millisecond short.
    clock->Advance(milliseconds(99));
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    // 550: due again, so one tick, not the three that 350 ms might suggest.
    clock->Advance(milliseconds(1));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 2);
  });
}

TEST(MessageQueueTest, PostedMessagesGoBeforeDueTimers) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::string order;
    // Due, but overdue by less than its interval.
    queue->SetTimer(milliseconds(100), [&] { order += "T"; });
    // The timer was due at 100 and at 150 is overdue by 50, less than its 100 interval, so posted
    // work goes first.
    clock->Advance(milliseconds(150));
    queue->PostTask([&] {
      order += "a";
      // Even work posted after the timer became due runs ahead of it, because the timer is still
      // not overdue by a whole interval and the tasks do not move the clock.
      queue->PostTask([&] { order += "c"; });  // posted while the timer is due
    });
    queue->PostTask([&] { order += "b"; });

    ASSERT_NO_FATAL_FAILURE(GetAndDispatch(*queue, 4));
    EXPECT_EQ(order, "abcT");
  });
}

// A queue that never empties: each task moves the clock on by `step` and posts the next
// one, `count` in all; returns, per tick of `timer` (set before), the number of tasks
// that had run when it ticked.
struct StarvedRun {
  // The value of tasksRun at each tick, in tick order.
  std::vector<int> ticksAfterTasks;
  int tasksRun = 0;
};

// `take` is Get or Peek. The loop stops once `count` tasks have run or `take` returns false.
// `task` posts a copy of itself, so a message is always waiting until the last task.
StarvedRun RunBusyQueue(MessageQueue& queue, ManualClock& clock, milliseconds interval,
                        milliseconds step, int count,
                        const std::function<bool(Message&)>& take) {
  StarvedRun run;
  queue.SetTimer(interval, [&] { run.ticksAfterTasks.push_back(run.tasksRun); });
  std::function<void()> task = [&] {
    ++run.tasksRun;
    clock.Advance(step);
    // The last task posts nothing, so the queue is empty once `count` tasks have run.
    if (run.tasksRun < count) queue.PostTask(task);
  };
  queue.PostTask(task);
  Message message;
  while (run.tasksRun < count && take(message)) queue.Dispatch(message);
  return run;
}

TEST(MessageQueueTest, TimerOverdueByItsIntervalGoesAheadOfWaitingMessages) {
  // Each task takes 10 ms and posts the next; a 100 ms timer is due after 10 tasks and
  // overdue by its interval after 20, when it ticks; the next is counted from that tick.
  const std::vector<int> expected{20, 40, 60, 80, 100};
  // The same starvation rule must hold whether the loop blocks (Get) or not (Peek).
  struct Case {
    const char* how;
    std::function<bool(MessageQueue&, Message&)> take;
  } cases[] = {
      {"Get", [](MessageQueue& q, Message& m) { return q.Get(m); }},
      {"Peek", [](MessageQueue& q, Message& m) { return q.Peek(m); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    OnNewThread([&] {
      auto clock = std::make_shared<ManualClock>();
      auto queue = MessageQueue::ForCurrentThread(clock);
      const auto run = RunBusyQueue(*queue, *clock, milliseconds(100), milliseconds(10), 110,
                                    [&](Message& m) { return c.take(*queue, m); });
      // After 110 tasks the clock is at 1100, and the sixth tick would come only after 120 tasks,
      // so exactly five ticks are expected.
      EXPECT_EQ(run.tasksRun, 110);
      EXPECT_EQ(run.ticksAfterTasks, expected);
    });
  }
}

TEST(MessageQueueTest, RunUntilIdleAlsoTicksAStarvedTimerBetweenMessages) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::vector<int> ticks;
    int tasks = 0;
    // Due at 100 (after 10 tasks) and overdue by an interval at 200 (after 20 tasks), when it goes
    // ahead of the remaining tasks.
    queue->SetTimer(milliseconds(100), [&] { ticks.push_back(tasks); });
    for (int i = 0; i < 50; ++i) queue->PostTask([&] {
      ++tasks;
      clock->Advance(milliseconds(10));
    });
    // Each timer at most once per call, as before.
    EXPECT_EQ(queue->RunUntilIdle(), 51u);
    EXPECT_EQ(ticks, std::vector<int>{20});
  });
}

TEST(MessageQueueTest, ATickLongerThanTheIntervalStillLetsMessagesThrough) {
  // A starved tick that takes three intervals: the next one is counted from its end, so
  // the waiting messages get a whole interval past its due time before it goes ahead
  // again.
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::string order;
    int tasks = 0;
    queue->SetTimer(milliseconds(100), [&] {
      order += "T";
      clock->Advance(milliseconds(300));
    });
    // The timer was due at 100 and is overdue by its whole interval at 200, so the first tick goes
    // ahead of all 30 tasks.
    clock->Advance(milliseconds(200));
    for (int i = 0; i < 30; ++i) queue->PostTask([&] {
      ++tasks;
      order += ".";
      clock->Advance(milliseconds(50));
    });
    Message message;
    while (tasks < 30 && queue->Get(message)) queue->Dispatch(message);
    // Each T moves the clock 300 ms, so the next tick is due 100 ms after it and overdue 200 ms
    // after it. Four 50 ms tasks fill those 200 ms, so every T is followed by four dots: seven
    // full groups make 28 tasks and leave 2.
    EXPECT_EQ(order, "T" + std::string(4, '.') + "T" + std::string(4, '.') + "T" +
                         std::string(4, '.') + "T" + std::string(4, '.') + "T" +
                         std::string(4, '.') + "T" + std::string(4, '.') + "T" +
                         std::string(4, '.') + "T" + std::string(2, '.'));
  });
}

TEST(MessageQueueTest, OnlyTimersWithAnIntervalGoAheadOfMessages) {
  // A zero-interval timer is always due; putting it first would starve every message.
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::string order;
    queue->SetTimer(milliseconds(0), [&] { order += "Z"; });
    // A jump of 1000 ms would put a timer with an interval far past overdue, yet the zero-interval
    // timer still waits behind both tasks.
    clock->Advance(milliseconds(1000));
    queue->PostTask([&] { order += "a"; });
    queue->PostTask([&] { order += "b"; });
    ASSERT_NO_FATAL_FAILURE(GetAndDispatch(*queue, 3));
    EXPECT_EQ(order, "abZ");
  });
}

TEST(MessageQueueTest, StarvedTimersGoAheadEarliestFirst) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::string order;
    queue->SetTimer(milliseconds(300), [&] { order += "S"; });  // due 300, overdue at 600
    queue->SetTimer(milliseconds(200), [&] { order += "F"; });  // due 200, overdue at 400
    queue->SetTimer(milliseconds(500), [&] { order += "L"; });  // due 500, not overdue yet
    // At 700, F (overdue since 400) and S (overdue since 600) both go ahead of the task, F first
    // as the earlier due. L is due but only 200 of its 500 past that, so it waits behind 'a'.
    clock->Advance(milliseconds(700));
    queue->PostTask([&] { order += "a"; });
    ASSERT_NO_FATAL_FAILURE(GetAndDispatch(*queue, 4));
    EXPECT_EQ(order, "FSaL");
  });
}

TEST(MessageQueueTest, KillInsideTickStopsFurtherTicks) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    MessageQueue::TimerId id = 0;
    // After the reset below, the callback's captured copy is the only owner, so `watch` shows
    // whether the callback itself is still alive.
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    id = queue->SetTimer(milliseconds(10), [&, owned] {
      ++ticks;
      // Killing the timer from its own tick must not free the running callback; the check just
      // after this proves the capture still exists.
      queue->KillTimer(id);
      // The callback is still running after its timer is gone.
      EXPECT_FALSE(watch.expired());
      ++*owned;
    });
    owned.reset();
    clock->Advance(milliseconds(10));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    // Long after the kill, nothing ticks, and by the following checks the callback, with its
    // capture, has been released.
    clock->Advance(milliseconds(1000));
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(watch.expired());
    queue->KillTimer(id);      // already gone: no-op
    queue->KillTimer(123456);  // never existed: no-op
    // ResetTimer on an unknown id starts nothing, so nothing ticks.
    queue->ResetTimer(123456, milliseconds(5));
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
  });
}

TEST(MessageQueueTest, TickOfATimerKilledAfterItsMessageWasTakenDoesNotRun) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    auto id = queue->SetTimer(milliseconds(10), [&] { ++ticks; });
    clock->Advance(milliseconds(10));
    Message message;
    ASSERT_TRUE(queue->Get(message));
    // The kTimer message is already out of the queue. Dispatch checks the timer again and skips
    // the tick of a killed one, so ticks stays 0.
    queue->KillTimer(id);
    queue->Dispatch(message);
    EXPECT_EQ(ticks, 0);
  });
}

TEST(MessageQueueTest, TickThatKillsAnotherDueTimerStopsItsTick) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    std::string order;
    MessageQueue::TimerId second = 0;
    queue->SetTimer(milliseconds(10), [&] {
      order += "A";
      queue->KillTimer(second);
    });
    // Both timers are due at 10. A, set first, ticks first and kills B; B's tick is skipped and
    // not counted, so RunUntilIdle reports 1.
    second = queue->SetTimer(milliseconds(10), [&] { order += "B"; });
    clock->Advance(milliseconds(10));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(order, "A");
  });
}

TEST(MessageQueueTest, ResetCountsTheIntervalAnew) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    auto id = queue->SetTimer(milliseconds(100), [&] { ++ticks; });

    clock->Advance(milliseconds(60));
    // Reset at 60, so the timer is next due at 160 rather than 100.
    queue->ResetTimer(id, milliseconds(100));
    clock->Advance(milliseconds(60));  // 120 since set, 60 since reset
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    clock->Advance(milliseconds(40));
    // The clock is at 160, exactly due.
    EXPECT_EQ(queue->RunUntilIdle(), 1u);

    queue->ResetTimer(id, milliseconds(30));  // a new interval takes effect at once
    // The clock moves from 160 to 190, which is the new due time.
    clock->Advance(milliseconds(30));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 2);
  });
}

TEST(MessageQueueTest, ResetInsideOwnTickCountsFromTheTicksEnd) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    MessageQueue::TimerId id = 0;
    id = queue->SetTimer(milliseconds(100), [&] {
      ++ticks;
      // Reset from inside the tick, and the tick then runs until 300. The next tick is counted
      // from that end, so it is due at 800 rather than 600.
      queue->ResetTimer(id, milliseconds(500));
      clock->Advance(milliseconds(200));
    });
    clock->Advance(milliseconds(100));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    // The clock is at 799.
    clock->Advance(milliseconds(499));
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    clock->Advance(milliseconds(1));
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 2);
  });
}

TEST(MessageQueueTest, TicksNeverOverlapEvenInANestedLoop) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    bool inTick = false;
    std::string order;
    // Both timers are due at 10. Each tick moves the clock 100 ms and pumps the loop itself, which
    // must run the posted 'p' but hold back the other timer's tick.
    auto tick = [&](char name) {
      EXPECT_FALSE(inTick) << "tick " << name << " overlaps another";
      inTick = true;
      order += name;
      // A tick that pumps the loop itself: posted work runs, other ticks wait.
      clock->Advance(milliseconds(100));
      queue->PostTask([&] { order += "p"; });
      // The nested RunUntilIdle runs 'p' while B is due, and still does not start B.
      queue->RunUntilIdle();
      Message message;
      while (queue->Peek(message)) queue->Dispatch(message);
      inTick = false;
    };
    queue->SetTimer(milliseconds(10), [&] { tick('A'); });
    queue->SetTimer(milliseconds(10), [&] { tick('B'); });
    clock->Advance(milliseconds(10));
    // The outer count of 2 is the two ticks; each 'p' was dispatched and counted by a nested call.
    EXPECT_EQ(queue->RunUntilIdle(), 2u);
    EXPECT_EQ(order, "ApBp");
  });
}

TEST(MessageQueueTest, FailingTickLeavesTheTimerRunning) {
  OnNewThread([] {
    auto clock = std::make_shared<ManualClock>();
    auto queue = MessageQueue::ForCurrentThread(clock);
    int ticks = 0;
    queue->SetTimer(milliseconds(10), [&] {
      ++ticks;
      throw std::runtime_error("tick failed");
    });
    clock->Advance(milliseconds(10));
    // The exception passes out of RunUntilIdle, yet the timer stays set. Its next tick is counted
    // from the failed one at 10, so it is due again at 20.
    EXPECT_THROW(queue->RunUntilIdle(), std::runtime_error);
    clock->Advance(milliseconds(10));
    EXPECT_THROW(queue->RunUntilIdle(), std::runtime_error);
    EXPECT_EQ(ticks, 2);
  });
}

TEST(MessageQueueTest, RunUntilIdleTicksAZeroIntervalTimerOncePerCall) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    int ticks = 0;
    queue->SetTimer(milliseconds(0), [&] { ++ticks; });
    // The clock never moves; a zero-interval timer is always due, and each call ticks it exactly
    // once.
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(ticks, 2);
  });
}

TEST(MessageQueueTest, RunUntilIdleStopsAtQuitAndLeavesIt) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    int ran = 0;
    queue->PostTask([&] { ++ran; });
    queue->PostQuit(6);
    queue->PostTask([&] { ++ran; });
    // The first task runs, then the call stops at the quit at the head of the queue. The second
    // call returns 0 without removing the quit.
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
    EXPECT_EQ(queue->RunUntilIdle(), 0u);
    // Run takes the quit and returns 6; the task behind the quit never runs, so ran stays 1.
    EXPECT_EQ(queue->Run(), 6);
    EXPECT_EQ(ran, 1);
  });
}

TEST(MessageQueueTest, BlockedGetWakesOnAdvance) {
  auto clock = std::make_shared<ManualClock>();
  std::promise<std::shared_ptr<MessageQueue>> made;
  auto madeFuture = made.get_future();
  std::promise<std::uint32_t> got;
  auto gotFuture = got.get_future();
  std::thread loop([&] {
    auto queue = MessageQueue::ForCurrentThread(clock);
    queue->SetTimer(milliseconds(100), [] {});
    made.set_value(queue);
    Message message;
    queue->Get(message);
    got.set_value(message.id);
  });
  auto queue = madeFuture.get();
  // Waits until the loop is blocked in Get, so the Advance below has to wake it.
  ASSERT_TRUE(clock->WaitForWaiters(1, kGenerous));
  // This wakes the loop at 99, before the timer is due, so Get goes back to waiting; the next
  // check confirms that it did.
  clock->Advance(milliseconds(99));
  ASSERT_TRUE(clock->WaitForWaiters(1, kGenerous));
  clock->Advance(milliseconds(1));
  // At 100 the timer is due and Get returns its kTimer message.
  ASSERT_EQ(gotFuture.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(gotFuture.get(), kTimer);
  loop.join();
}

TEST(MessageQueueTest, BlockedGetWakesOnPost) {
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
    bool withTimer;
  };
  for (const auto& c : {Case{"manual clock, no timer", std::make_shared<ManualClock>(), false},
                        Case{"manual clock, timer", std::make_shared<ManualClock>(), true},
                        Case{"system clock", SystemClock(), false}}) {
    SCOPED_TRACE(c.name);
    std::promise<std::shared_ptr<MessageQueue>> made;
    auto madeFuture = made.get_future();
    std::promise<std::uintptr_t> got;
    auto gotFuture = got.get_future();
    std::thread loop([&] {
      auto queue = MessageQueue::ForCurrentThread(c.clock);
      if (c.withTimer) queue->SetTimer(milliseconds(100), [] {});
      made.set_value(queue);
      Message message;
      queue->Get(message);
      got.set_value(message.wparam);
    });
    auto queue = madeFuture.get();
    // Only a ManualClock can report waiters. With the system clock, the post may land before Get
    // blocks, and Get must return it either way.
    if (auto* manual = dynamic_cast<ManualClock*>(c.clock.get())) {
      ASSERT_TRUE(manual->WaitForWaiters(1, kGenerous));
    }
    EXPECT_TRUE(queue->Post(UserMessage(77)));
    ASSERT_EQ(gotFuture.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(gotFuture.get(), 77u);
    loop.join();
  }
}

TEST(MessageQueueTest, OneAdvanceWakesEveryLoopOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  LoopThread first(clock);
  LoopThread second(clock);
  std::promise<void> ticked[2];
  auto arm = [&](MessageQueue& queue, std::promise<void>& tick) {
    std::promise<void> armed;
    // SetTimer is owner-only, so the timer is set from a task running on the loop thread.
    queue.PostTask([&] {
      // No further Advance, so each timer ticks exactly once.
      MessageQueue::Current()->SetTimer(milliseconds(100), [&] { tick.set_value(); });
      armed.set_value();
    });
    // Waiting until the task has run keeps `armed` alive while it is used, and makes the timer
    // exist before WaitForWaiters and Advance.
    armed.get_future().wait();
  };
  arm(first.queue(), ticked[0]);
  arm(second.queue(), ticked[1]);
  // Both loops now wait on the clock with a timer due at 100.
  ASSERT_TRUE(clock->WaitForWaiters(2, kGenerous));
  // One Advance has to wake both loops, each blocked on its own queue, and both timers then tick.
  clock->Advance(milliseconds(100));
  for (auto& tick : ticked) {
    EXPECT_EQ(tick.get_future().wait_for(kGenerous), std::future_status::ready);
  }
}

TEST(MessageQueueTest, ManualClockWaitReturnsAtOnceForAPastDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  // A deadline at or before now must return without any notify, or this single-threaded test would
  // hang.
  clock.WaitUntil(cv, lock, clock.Now());
  clock.WaitUntil(cv, lock, clock.Now() - milliseconds(1));
  // WaitUntil returns with the lock held again.
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_THROW(clock.Advance(milliseconds(-1)), std::invalid_argument);
  // No loop waits on this clock, and a zero timeout gives false at once.
  EXPECT_FALSE(clock.WaitForWaiters(1, milliseconds(0)));
}

TEST(MessageQueueTest, PostAfterTheOwningThreadEndedIsRefused) {
  std::shared_ptr<MessageQueue> queue;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  OnNewThread([&] {
    queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    // Left undelivered: dropped when the thread ends, even though it holds the queue.
    queue->PostTask([q = queue, captured] {});
    queue->SetTimer(milliseconds(10), [q = queue, captured] {});
  });
  captured.reset();
  EXPECT_TRUE(watch.expired());
  // Once the owner has ended, every post returns false.
  EXPECT_FALSE(queue->Post(UserMessage(1)));
  EXPECT_FALSE(queue->PostTask([] {}));
  EXPECT_FALSE(queue->PostQuit(0));
  // The test's pointer is now the only owner left.
  EXPECT_EQ(queue.use_count(), 1);
}

TEST(MessageQueueTest, OwnerOnlyCallsAndBadInputAreRefused) {
  OnNewThread([] {
    auto queue = MessageQueue::ForCurrentThread(std::make_shared<ManualClock>());
    // Negative intervals and a null task throw std::invalid_argument.
    EXPECT_THROW(queue->SetTimer(milliseconds(-1), [] {}), std::invalid_argument);
    auto id = queue->SetTimer(milliseconds(10), [] {});
    EXPECT_THROW(queue->ResetTimer(id, milliseconds(-5)), std::invalid_argument);
    EXPECT_THROW(queue->PostTask(nullptr), std::invalid_argument);
    OnNewThread([&] {
      Message message;
      // Owner-only calls made from another thread throw std::logic_error.
      EXPECT_THROW(queue->Get(message), std::logic_error);
      EXPECT_THROW(queue->Peek(message), std::logic_error);
      EXPECT_THROW(queue->RunUntilIdle(), std::logic_error);
      EXPECT_THROW(queue->SetTimer(milliseconds(1), [] {}), std::logic_error);
      EXPECT_THROW(queue->KillTimer(id), std::logic_error);
      EXPECT_TRUE(queue->PostTask([] {}));  // posting is for everyone
    });
    // The 1 is the task posted from the inner thread; the 10 ms timer is not due, because the
    // clock never moved.
    EXPECT_EQ(queue->RunUntilIdle(), 1u);
  });
}

}  // namespace
}  // namespace kivo::msgloop
