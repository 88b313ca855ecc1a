#include "platform/svcapp/svtimer.h"

#include <stdexcept>
#include <utility>

namespace kivo::svcapp {

namespace {

// A throw that is not a std::exception still reaches the log with a message.
class UnknownFailure : public std::runtime_error {
 public:
  UnknownFailure() : std::runtime_error("unknown failure") {}
};

}  // namespace

TsvTimer::TsvTimer(std::u16string name)
    : name_(std::move(name)), self_(std::make_shared<TsvTimer*>(this)) {}

TsvTimer::~TsvTimer() {
  *self_ = nullptr;
  // The queue checks its owner; a handle left to another thread is only let go.
  if (queue_ && counting_ && std::this_thread::get_id() == owner_) queue_->KillTimer(timerId_);
}

void TsvTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateTimer();
}

void TsvTimer::SetInterval(std::uint32_t value) {
  if (value == interval_) return;
  interval_ = value;
  UpdateTimer();
}

void TsvTimer::SetOnTimer(TNotifyEvent handler) {
  const bool had = static_cast<bool>(onTimer_);
  onTimer_ = std::move(handler);
  if (had != static_cast<bool>(onTimer_)) UpdateTimer();
}

void TsvTimer::CreateHandle(std::shared_ptr<msgloop::MessageQueue> queue,
                            ExceptionLogFn exceptionLog) {
  if (!queue) throw std::invalid_argument("TsvTimer::CreateHandle: no queue");
  DestroyHandle();
  queue_ = std::move(queue);
  owner_ = std::this_thread::get_id();
  exceptionLog_ = std::move(exceptionLog);
  UpdateTimer();
}

void TsvTimer::DestroyHandle() {
  if (!queue_) return;
  if (counting_) queue_->KillTimer(timerId_);
  counting_ = false;
  timerId_ = 0;
  queue_.reset();
  exceptionLog_ = nullptr;
}

// As a window timer: any change of the settings kills the running count and starts a
// new one from now.
void TsvTimer::UpdateTimer() {
  if (!queue_) return;
  if (counting_) {
    queue_->KillTimer(timerId_);
    counting_ = false;
    timerId_ = 0;
  }
  if (!enabled_ || interval_ == 0 || !onTimer_) return;
  std::weak_ptr<TsvTimer*> self = self_;
  timerId_ = queue_->SetTimer(std::chrono::milliseconds(interval_), [self] {
    auto alive = self.lock();
    if (alive && *alive) (*alive)->Tick();
  });
  counting_ = true;
}

void TsvTimer::Tick() {
  if (!onTimer_) return;
  // Copied: the handler may replace itself.
  TNotifyEvent handler = onTimer_;
  try {
    handler(*this);
  } catch (const std::exception& e) {
    if (exceptionLog_) exceptionLog_(u"timer " + name_ + u" tick failed", e);
  } catch (...) {
    if (exceptionLog_) exceptionLog_(u"timer " + name_ + u" tick failed", UnknownFailure());
  }
}

}  // namespace kivo::svcapp
