#pragma once
// A per-thread message queue and loop, with timers delivered between messages.
//
// Any thread may post; only the owning thread gets and dispatches. Timers are set and
// run on the owning thread: a due timer is delivered when no posted message is waiting,
// its next tick is counted from the end of the previous one (ticks never pile up or
// overlap). A timer that has waited behind posted messages for a whole interval past its
// due time goes ahead of them (the earliest due first; never one of interval 0), so a
// periodic timer still runs about every other interval while the queue stays full. Time comes from an injectable clock; a ManualClock lets a test move time on
// and wakes the loops that wait on it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo::msgloop {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until notified or until `deadline` by this
  // clock has come. Spurious returns are allowed.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
  // Blocks on `cv` until notified.
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) { cv.wait(lock); }
};

std::shared_ptr<Clock> SystemClock();

// Time moves only when a test says so; each move wakes every loop waiting on this clock.
class ManualClock : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;
  void Advance(std::chrono::milliseconds by);
  // Blocks, at most `timeout` of real time, until at least `count` loops wait on this
  // clock; true when they do. Lets a test know a loop is idle before it moves time.
  bool WaitForWaiters(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Message ids, as the Windows ones the callers know.
inline constexpr std::uint32_t kQuit = 0x0012;   // WM_QUIT
inline constexpr std::uint32_t kTimer = 0x0113;  // WM_TIMER
inline constexpr std::uint32_t kUser = 0x0400;   // WM_USER

struct Message {
  std::uint32_t id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  std::function<void()> task;  // run by Dispatch when set (posted tasks, timer ticks)
};

class MessageQueue {
 public:
  using TimerId = std::uint64_t;

  // The calling thread's queue, made on its first use (as PeekMessage makes a thread's
  // queue). The clock is taken at creation only; later calls return the same queue.
  static std::shared_ptr<MessageQueue> ForCurrentThread(std::shared_ptr<Clock> clock = nullptr);
  // The calling thread's queue if it has one.
  static std::shared_ptr<MessageQueue> Current();

  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // From any thread. False once the owning thread has ended.
  bool Post(Message message);
  bool PostTask(std::function<void()> task);
  bool PostQuit(int exitCode);

  // Owning thread. GetMessage: blocks until a message or a due timer; false on quit.
  bool Get(Message& out);
  // PeekMessage with removal: never blocks. A quit comes out as a message (id kQuit).
  bool Peek(Message& out);
  // Runs the message's task, else the handler set below.
  void Dispatch(const Message& message);
  void SetHandler(std::function<void(const Message&)> handler);
  // Get and Dispatch until quit; returns the quit's exit code.
  int Run();
  // Dispatches every posted message and every timer due by the clock now, without
  // blocking; returns how many ran. For tests driving a loop by hand. Each timer ticks
  // at most once per call; a quit stops the call and stays queued for Get or Run.
  std::size_t RunUntilIdle();

  // Owning thread. A periodic timer; the first tick comes `interval` from now.
  TimerId SetTimer(std::chrono::milliseconds interval, std::function<void()> onTick);
  // Changes the interval and counts it anew from now.
  void ResetTimer(TimerId id, std::chrono::milliseconds interval);
  void KillTimer(TimerId id);

  Clock& GetClock() const;

 private:
  struct Impl;
  explicit MessageQueue(std::shared_ptr<Clock> clock);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::msgloop
