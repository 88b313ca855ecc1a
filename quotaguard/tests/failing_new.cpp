#include "quotaguard/tests/failing_new.h"

#include <cstdlib>
#include <new>

namespace kivo::quotaguard::test {
namespace {
thread_local bool t_failing = false;
thread_local long t_refused = 0;
}  // namespace

FailingNew::FailingNew() { t_failing = true; }
FailingNew::~FailingNew() { t_failing = false; }
long FailingNew::Refused() { return t_refused; }

}  // namespace kivo::quotaguard::test

// The program's own allocation functions replace the library's (they use malloc and free,
// as the standard ones do, so memory of either may be freed by the other).
void* operator new(std::size_t size) {
  if (kivo::quotaguard::test::t_failing) {
    ++kivo::quotaguard::test::t_refused;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
