#pragma once
// Test support: a umask for one scope, so that modes show what the code under test sets
// itself; the saved mask comes back whatever happens.
#include <sys/stat.h>

namespace kivo::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace kivo::testing
