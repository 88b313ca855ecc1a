#pragma once
// Allocation failure on demand: while a FailingNew lives on a thread, every operator new
// called on that thread (in this program and in the libraries it loads) throws.
namespace kivo::quotaguard::test {

class FailingNew {
 public:
  FailingNew();
  ~FailingNew();
  FailingNew(const FailingNew&) = delete;
  FailingNew& operator=(const FailingNew&) = delete;

  // Allocations refused so far on this thread.
  static long Refused();
};

}  // namespace kivo::quotaguard::test
