#pragma once
// The lock that keeps writers of a shared file (an INI file, the registry store) from
// losing each other's changes: an exclusive flock on the file's folder. Anyone who may
// open the folder can take that lock too, so a writer never waits for it without end: it
// gives up after kLongestWait and fails, saying why.
#include <chrono>
#include <string>

namespace kivo::writelock {

using TimePoint = std::chrono::steady_clock::time_point;

// How long a writer waits for the lock before it fails.
inline constexpr std::chrono::seconds kLongestWait{10};

// The time the wait sees.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Pause(std::chrono::milliseconds pause) = 0;
};

// Takes the exclusive lock of the open folder `folderFd`, waiting at most kLongestWait.
// False with errno EWOULDBLOCK when it is still held then, or with flock's errno.
bool LockFolder(int folderFd);

// A writer's failure `error` (an errno) as text: a lock held too long says so.
std::string ErrorText(int error);

// While it lives, waits for the lock run on `clock`: a test's, whose pauses take no real
// time.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace kivo::writelock
