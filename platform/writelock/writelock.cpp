/*
 * Takes a folder's writer lock by polling a non-blocking flock every 50 ms until kLongestWait has
 * passed on the clock in use, which a ScopedClock can swap for a test's clock.
 */
#include "platform/writelock/writelock.h"

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kivo::writelock {
namespace {

constexpr std::chrono::milliseconds kRetryEvery{50};

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Pause(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

RealClock realClock;
std::atomic<Clock*> clockInUse{&realClock};

}  // namespace

bool LockFolder(int folderFd) {
  // Loaded once, so a clock swapped while this wait is going on does not change it.
  Clock& clock = *clockInUse.load();
  const TimePoint giveUp = clock.Now() + kLongestWait;
  for (;;) {
    if (::flock(folderFd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (clock.Now() >= giveUp) {
      // Set again because the clock calls made after flock may have changed errno; with the 10 s
      // limit and 50 ms pauses, this is the 201st try.
      errno = EWOULDBLOCK;
      return false;
    }
    clock.Pause(kRetryEvery);
  }
}

std::string ErrorText(int error) {
  if (error == EWOULDBLOCK)
    return "another process has held the lock of its folder for " +
           std::to_string(kLongestWait.count()) + " s";
  return std::strerror(error);
}

ScopedClock::ScopedClock(Clock& clock) : previous_(clockInUse.exchange(&clock)) {}

ScopedClock::~ScopedClock() { clockInUse.store(previous_); }

}  // namespace kivo::writelock
