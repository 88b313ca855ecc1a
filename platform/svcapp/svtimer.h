#pragma once
// The service-thread timer component.
//
// A timer's settings (Enabled, Interval, OnTimer) can be changed at any time on the
// service thread, but it counts only while its "window timer" exists: the service
// framework makes that after the start handler has returned and removes it after the
// stop handler. Ticks run on the service thread's message loop, between its other
// messages, so they never overlap; the next period is counted from the end of a tick,
// so a long tick never piles up further ones.
//
// Setting the interval restarts the count only when the value changes; enabling a
// timer that is already enabled changes nothing. A tick handler that throws is written
// to the exception log and the loop goes on; the timer keeps the state the handler left.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/msgloop/msgloop.h"

namespace kivo::svcapp {

// Where a failure caught by the framework is written: (text, failure).
using ExceptionLogFn = std::function<void(std::u16string_view, const std::exception&)>;

class TsvTimer {
 public:
  using TNotifyEvent = std::function<void(TsvTimer& Sender)>;

  static constexpr std::uint32_t kDefaultInterval = 1000;

  explicit TsvTimer(std::u16string name = {});
  ~TsvTimer();
  TsvTimer(const TsvTimer&) = delete;
  TsvTimer& operator=(const TsvTimer&) = delete;

  const std::u16string& Name() const { return name_; }

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  std::uint32_t Interval() const { return interval_; }
  void SetInterval(std::uint32_t value);
  const TNotifyEvent& OnTimer() const { return onTimer_; }
  void SetOnTimer(TNotifyEvent handler);

  // Framework side, on the service thread. CreateHandle makes the window timer on the
  // given queue (counting begins if the timer is enabled); DestroyHandle removes it.
  void CreateHandle(std::shared_ptr<msgloop::MessageQueue> queue, ExceptionLogFn exceptionLog);
  void DestroyHandle();
  bool HandleAllocated() const { return queue_ != nullptr; }
  // True while a period is being counted (handle made, enabled, interval above 0).
  bool Counting() const { return counting_; }

 private:
  void UpdateTimer();
  void Tick();

  std::u16string name_;
  bool enabled_ = true;
  std::uint32_t interval_ = kDefaultInterval;
  TNotifyEvent onTimer_;

  std::shared_ptr<msgloop::MessageQueue> queue_;
  std::thread::id owner_;
  ExceptionLogFn exceptionLog_;
  msgloop::MessageQueue::TimerId timerId_ = 0;
  bool counting_ = false;
  // Cleared when this object goes, so a tick message already taken does nothing.
  std::shared_ptr<TsvTimer*> self_;
};

}  // namespace kivo::svcapp
