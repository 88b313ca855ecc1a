#include "platform/msgloop/msgloop.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::msgloop {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    // The far end of time means "no deadline"; wait_until would overflow on it.
    if (deadline == TimePoint::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// ---------------------------------------------------------------------------------------
// ManualClock

struct ManualClock::State {
  // One loop inside WaitUntil. Advance holds `guard` while it uses `mutex` and `cv`, and
  // the loop clears `waiting` under `guard` before it leaves WaitUntil, so Advance never
  // touches a mutex or condition that may already be gone.
  struct Waiter {
    std::mutex guard;
    bool waiting = true;
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
  };

  std::mutex mutex;
  std::condition_variable waitersChanged;
  TimePoint now{std::chrono::hours(1)};
  std::vector<std::shared_ptr<Waiter>> waiters;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->now;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) {
  auto waiter = std::make_shared<State::Waiter>();
  waiter->mutex = lock.mutex();
  waiter->cv = &cv;
  {
    // The time check and the registration happen together, so an Advance either is seen
    // here or finds this waiter; it then needs `lock`, which is free only inside the wait.
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (deadline <= state_->now) return;
    state_->waiters.push_back(waiter);
  }
  state_->waitersChanged.notify_all();

  cv.wait(lock);

  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    auto& all = state_->waiters;
    all.erase(std::remove(all.begin(), all.end(), waiter), all.end());
  }
  state_->waitersChanged.notify_all();
  // Advance may hold the waiter's guard and want `lock`: let go of it while retiring.
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(waiter->guard);
    waiter->waiting = false;
  }
  lock.lock();
}

void ManualClock::Advance(std::chrono::milliseconds by) {
  if (by.count() < 0) throw std::invalid_argument("ManualClock::Advance: time cannot go back");
  std::vector<std::shared_ptr<State::Waiter>> waiters;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->now += by;
    waiters = state_->waiters;
  }
  for (const auto& waiter : waiters) {
    std::lock_guard<std::mutex> guard(waiter->guard);
    if (!waiter->waiting) continue;
    // Holding the loop's mutex means the loop is inside its wait (or past it), so the
    // notice cannot fall between its time check and its wait.
    std::lock_guard<std::mutex> loopLock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

bool ManualClock::WaitForWaiters(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->waitersChanged.wait_for(lock, timeout,
                                         [&] { return state_->waiters.size() >= count; });
}

// ---------------------------------------------------------------------------------------
// MessageQueue

namespace {

// The part any thread may touch, under `mutex`.
struct Inbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Message> posted;
  bool closed = false;
};

struct Timer {
  MessageQueue::TimerId id = 0;
  std::chrono::milliseconds interval{0};
  // Shared so that a tick which kills its own timer keeps running its own code.
  std::shared_ptr<const std::function<void()>> onTick;
  TimePoint due;
  bool alive = true;
};

// Owning-thread state. Timer messages hold it, so a message kept after a KillTimer, or
// after the queue itself is gone, stays harmless.
struct TimerBook {
  std::shared_ptr<Clock> clock;
  std::map<MessageQueue::TimerId, std::shared_ptr<Timer>> timers;
  MessageQueue::TimerId lastId = 0;
  // Ticks being dispatched; a loop nested in a tick delivers no further tick.
  int ticking = 0;
  std::shared_ptr<const std::function<void(const Message&)>> handler;
};

void CloseInbox(Inbox& inbox) {
  std::deque<Message> dropped;
  {
    std::lock_guard<std::mutex> guard(inbox.mutex);
    inbox.closed = true;
    dropped.swap(inbox.posted);
  }
  // `dropped` dies here, outside the lock: its tasks may post (and be refused).
}

// The calling thread's queue; closing it at thread end breaks any cycle through tasks
// and ticks that hold the queue.
struct ThreadSlot {
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<TimerBook> book;

  ~ThreadSlot() {
    if (inbox) CloseInbox(*inbox);
    if (book) {
      std::map<MessageQueue::TimerId, std::shared_ptr<Timer>> timers;
      timers.swap(book->timers);
      auto handler = std::move(book->handler);
      book->handler = nullptr;
      for (auto& entry : timers) entry.second->alive = false;
    }
  }
};

thread_local ThreadSlot currentThread;

std::shared_ptr<Timer> EarliestTimer(const TimerBook& book,
                                     const std::vector<MessageQueue::TimerId>& skip) {
  if (book.ticking > 0) return nullptr;
  std::shared_ptr<Timer> earliest;
  for (const auto& [id, timer] : book.timers) {
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    if (!earliest || timer->due < earliest->due) earliest = timer;
  }
  return earliest;
}

// The timer that has waited behind posted messages for a whole interval past its due
// time, earliest due first; it goes ahead of them, so that a periodic timer keeps about
// its period however full the queue stays. A zero interval never qualifies: such a timer
// is always due and would starve the messages.
std::shared_ptr<Timer> StarvedTimer(const TimerBook& book, TimePoint now,
                                    const std::vector<MessageQueue::TimerId>& skip) {
  if (book.ticking > 0) return nullptr;
  std::shared_ptr<Timer> earliest;
  for (const auto& [id, timer] : book.timers) {
    if (timer->interval.count() <= 0 || timer->due + timer->interval > now) continue;
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    if (!earliest || timer->due < earliest->due) earliest = timer;
  }
  return earliest;
}

void RunTick(TimerBook& book, const std::shared_ptr<Timer>& timer) {
  if (!timer->alive) return;  // killed after its message was taken
  auto onTick = timer->onTick;
  auto handler = book.handler;

  struct TickScope {
    TimerBook& book;
    Timer& timer;
    explicit TickScope(TimerBook& b, Timer& t) : book(b), timer(t) { ++book.ticking; }
    ~TickScope() {
      --book.ticking;
      // Counted from the end of the tick, so a long tick never piles up further ones.
      if (timer.alive) timer.due = book.clock->Now() + timer.interval;
    }
  } scope(book, *timer);

  if (onTick) {
    (*onTick)();
  } else if (handler) {
    Message message;
    message.id = kTimer;
    message.wparam = static_cast<std::uintptr_t>(timer->id);
    (*handler)(message);
  }
}

Message TakeTimer(const std::shared_ptr<TimerBook>& book, const std::shared_ptr<Timer>& timer) {
  // Counted anew at once as well, so a tick message taken but never dispatched does not
  // make the timer due over and over.
  timer->due = book->clock->Now() + timer->interval;
  Message message;
  message.id = kTimer;
  message.wparam = static_cast<std::uintptr_t>(timer->id);
  message.task = [book, timer] { RunTick(*book, timer); };
  return message;
}

void CheckInterval(std::chrono::milliseconds interval) {
  if (interval.count() < 0) throw std::invalid_argument("MessageQueue: negative timer interval");
}

}  // namespace

struct MessageQueue::Impl {
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<TimerBook> book = std::make_shared<TimerBook>();
  std::thread::id owner = std::this_thread::get_id();

  void CheckOwner() const {
    if (std::this_thread::get_id() != owner) {
      throw std::logic_error("MessageQueue: called from a thread that does not own the queue");
    }
  }
};

MessageQueue::MessageQueue(std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
  impl_->book->clock = clock ? std::move(clock) : SystemClock();
}

MessageQueue::~MessageQueue() {
  if (impl_) CloseInbox(*impl_->inbox);
}

std::shared_ptr<MessageQueue> MessageQueue::ForCurrentThread(std::shared_ptr<Clock> clock) {
  if (!currentThread.queue) {
    std::shared_ptr<MessageQueue> queue(new MessageQueue(std::move(clock)));
    currentThread.inbox = queue->impl_->inbox;
    currentThread.book = queue->impl_->book;
    currentThread.queue = std::move(queue);
  }
  return currentThread.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::Current() { return currentThread.queue; }

bool MessageQueue::Post(Message message) {
  Inbox& inbox = *impl_->inbox;
  {
    std::lock_guard<std::mutex> guard(inbox.mutex);
    if (inbox.closed) return false;
    inbox.posted.push_back(std::move(message));
  }
  inbox.wake.notify_all();
  return true;
}

bool MessageQueue::PostTask(std::function<void()> task) {
  if (!task) throw std::invalid_argument("MessageQueue::PostTask: empty task");
  Message message;
  message.task = std::move(task);
  return Post(std::move(message));
}

bool MessageQueue::PostQuit(int exitCode) {
  Message message;
  message.id = kQuit;
  message.wparam = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(exitCode));
  return Post(std::move(message));
}

bool MessageQueue::Get(Message& out) {
  impl_->CheckOwner();
  Inbox& inbox = *impl_->inbox;
  TimerBook& book = *impl_->book;
  std::unique_lock<std::mutex> lock(inbox.mutex);
  for (;;) {
    if (!inbox.posted.empty()) {
      if (auto starved = StarvedTimer(book, book.clock->Now(), {})) {
        lock.unlock();
        out = TakeTimer(impl_->book, starved);
        return true;
      }
      out = std::move(inbox.posted.front());
      inbox.posted.pop_front();
      return out.id != kQuit;
    }
    // Timers change only on this thread, so they hold still while it waits.
    TimePoint deadline = TimePoint::max();
    if (auto timer = EarliestTimer(book, {})) {
      if (timer->due <= book.clock->Now()) {
        lock.unlock();
        out = TakeTimer(impl_->book, timer);
        return true;
      }
      deadline = timer->due;
    }
    book.clock->WaitUntil(inbox.wake, lock, deadline);
  }
}

bool MessageQueue::Peek(Message& out) {
  impl_->CheckOwner();
  Inbox& inbox = *impl_->inbox;
  TimerBook& book = *impl_->book;
  const TimePoint now = book.clock->Now();
  if (auto starved = StarvedTimer(book, now, {})) {
    out = TakeTimer(impl_->book, starved);
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(inbox.mutex);
    if (!inbox.posted.empty()) {
      out = std::move(inbox.posted.front());
      inbox.posted.pop_front();
      return true;
    }
  }
  auto timer = EarliestTimer(book, {});
  if (!timer || timer->due > book.clock->Now()) return false;
  out = TakeTimer(impl_->book, timer);
  return true;
}

void MessageQueue::Dispatch(const Message& message) {
  impl_->CheckOwner();
  if (message.task) {
    message.task();
    return;
  }
  auto handler = impl_->book->handler;  // kept alive even if it replaces itself
  if (handler) (*handler)(message);
}

void MessageQueue::SetHandler(std::function<void(const Message&)> handler) {
  impl_->CheckOwner();
  impl_->book->handler =
      handler ? std::make_shared<const std::function<void(const Message&)>>(std::move(handler))
              : nullptr;
}

int MessageQueue::Run() {
  Message message;
  while (Get(message)) Dispatch(message);
  return static_cast<int>(static_cast<std::intptr_t>(message.wparam));
}

std::size_t MessageQueue::RunUntilIdle() {
  impl_->CheckOwner();
  Inbox& inbox = *impl_->inbox;
  TimerBook& book = *impl_->book;
  std::vector<TimerId> ticked;  // each timer at most once, so interval 0 cannot loop
  std::size_t ran = 0;
  for (;;) {
    Message message;
    bool posted = false;
    bool starvedTick = false;
    {
      std::lock_guard<std::mutex> guard(inbox.mutex);
      if (!inbox.posted.empty()) {
        if (auto starved = StarvedTimer(book, book.clock->Now(), ticked)) {
          ticked.push_back(starved->id);
          message = TakeTimer(impl_->book, starved);
          starvedTick = true;
        }
      }
      if (!starvedTick && !inbox.posted.empty()) {
        // A quit stays queued for Get or Run, which end on it.
        if (inbox.posted.front().id == kQuit) return ran;
        message = std::move(inbox.posted.front());
        inbox.posted.pop_front();
        posted = true;
      }
    }
    if (!posted && !starvedTick) {
      auto timer = EarliestTimer(book, ticked);
      if (!timer || timer->due > book.clock->Now()) return ran;
      ticked.push_back(timer->id);
      message = TakeTimer(impl_->book, timer);
    }
    Dispatch(message);
    ++ran;
  }
}

MessageQueue::TimerId MessageQueue::SetTimer(std::chrono::milliseconds interval,
                                             std::function<void()> onTick) {
  impl_->CheckOwner();
  CheckInterval(interval);
  TimerBook& book = *impl_->book;
  auto timer = std::make_shared<Timer>();
  timer->id = ++book.lastId;
  timer->interval = interval;
  if (onTick) timer->onTick = std::make_shared<const std::function<void()>>(std::move(onTick));
  timer->due = book.clock->Now() + interval;
  book.timers.emplace(timer->id, timer);
  return timer->id;
}

void MessageQueue::ResetTimer(TimerId id, std::chrono::milliseconds interval) {
  impl_->CheckOwner();
  CheckInterval(interval);
  TimerBook& book = *impl_->book;
  auto found = book.timers.find(id);
  if (found == book.timers.end()) return;
  found->second->interval = interval;
  found->second->due = book.clock->Now() + interval;
}

void MessageQueue::KillTimer(TimerId id) {
  impl_->CheckOwner();
  TimerBook& book = *impl_->book;
  auto found = book.timers.find(id);
  if (found == book.timers.end()) return;
  found->second->alive = false;
  book.timers.erase(found);
}

Clock& MessageQueue::GetClock() const { return *impl_->book->clock; }

}  // namespace kivo::msgloop
