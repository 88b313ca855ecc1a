#pragma once
// Test support: the folder lock of the writers held by another local user, and a clock on
// which waiting for it takes no real time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/testing/as_nobody.h"
#include "platform/writelock/writelock.h"

namespace kivo::writelock::testing {

// Time that only pauses move on.
class PausesOnlyClock final : public Clock {
 public:
  TimePoint Now() override { return now_; }
  void Pause(std::chrono::milliseconds pause) override { now_ += pause; }
  std::chrono::milliseconds Waited() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint{});
  }

 private:
  TimePoint now_{};
};

// nobody opens `folder` and holds its lock until this ends. Held() is false when the child
// could not become nobody or take the lock.
class HeldByNobody {
 public:
  explicit HeldByNobody(const std::string& folder) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    release_ = release[1];
    holder_ = std::make_unique<kivo::testing::AsNobody>([&] {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &held, 1) != 1) return 1;
      char ignored;
      while (::read(release[0], &ignored, 1) > 0) {
      }
      return held == 'y' ? 0 : 1;
    });
    ::close(ready[1]);
    ::close(release[0]);
    char held = 'n';
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~HeldByNobody() { Release(); }
  HeldByNobody(const HeldByNobody&) = delete;
  HeldByNobody& operator=(const HeldByNobody&) = delete;

  bool Held() const { return held_; }
  // Lets go of the lock, and waits for the holder to end.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (holder_) holder_->Wait();
  }

 private:
  int release_ = -1;
  bool held_ = false;
  std::unique_ptr<kivo::testing::AsNobody> holder_;
};

}  // namespace kivo::writelock::testing
