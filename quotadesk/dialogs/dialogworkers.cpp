#include "quotadesk/dialogs/dialogworkers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QRunnable>
#include <QThreadPool>

namespace kivo::quotadesk {
namespace {

// One thread per request, as far as the system allows: queries, loads and syncs wait on
// locks of their own and must not starve each other.
constexpr int kMaxWorkers = 64;

QThreadPool& Workers() {
  static QThreadPool pool;
  static const bool ready = [] {
    pool.setMaxThreadCount(kMaxWorkers);
    // Workers finish before the application object is gone, long before static
    // teardown destroys what they use (the locks, the day log, the ODBC environment).
    qAddPostRoutine(&WaitForWorkers);
    return true;
  }();
  static_cast<void>(ready);
  return pool;
}

}  // namespace

void StartWorker(std::function<void()> work) { Workers().start(std::move(work)); }

void WaitForWorkers() { Workers().waitForDone(); }

void ResultChannel::Post(std::unique_ptr<QEvent> event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The target cannot be destroyed while the lock is held: its owner closes the channel
  // under the same lock before it goes.
  if (QObject* target = target_.data()) QCoreApplication::postEvent(target, event.release());
}

void ResultChannel::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = nullptr;
}

}  // namespace kivo::quotadesk
