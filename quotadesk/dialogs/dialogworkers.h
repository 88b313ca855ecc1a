#pragma once
// Worker threads of the dialogs and the road by which their results reach the window
// thread. A worker never touches a widget: it posts an event to its dialog through a
// ResultChannel, which drops the event once the dialog has ended or is gone.
#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>

class QEvent;
class QObject;

namespace kivo::quotadesk {

// Runs `work` on a worker thread. Nobody waits for one worker and nothing cancels it;
// the application waits for all of them when it ends, so none outlives the objects that
// the process tears down at exit.
void StartWorker(std::function<void()> work);

// Blocks until no worker runs.
void WaitForWorkers();

class ResultChannel {
 public:
  explicit ResultChannel(QObject* target) : target_(target) {}
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;

  // Any thread: hands the event to the target's thread, or drops it when closed.
  void Post(std::unique_ptr<QEvent> event);
  // Window thread: no further event reaches the target.
  void Close();

 private:
  std::mutex mutex_;
  QPointer<QObject> target_;  // read and cleared only under mutex_
};

}  // namespace kivo::quotadesk
