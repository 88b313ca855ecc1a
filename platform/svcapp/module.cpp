// The service module and its service thread.
#include <stdexcept>
#include <utility>

#include "platform/codepage/codepage.h"
#include "platform/eventlog/eventlog.h"
#include "platform/filelog/filelog.h"
#include "platform/svcapp/svcapp.h"

namespace kivo::svcapp {

namespace {

// Lets an exception that is not a std::exception still be passed to the exception log, which takes
// a std::exception.
class UnknownFailure : public std::runtime_error {
 public:
  UnknownFailure() : std::runtime_error("unknown failure") {}
};

}  // namespace

// ---- TNtService --------------------------------------------------------------------------

TNtService::TNtService(ServiceProperties properties)
    : properties_(std::move(properties)),
      exceptionLog_([](std::u16string_view text, const std::exception& e) {
        // By default, failures inside timer callbacks go to the file log until SetExceptionLog
        // replaces it.
        filelog::WriteExceptionLog(text, e);
      }) {}

TNtService::~TNtService() = default;

// Keeps a raw pointer, so the timer must outlive the module. A timer gets its handle only at a
// later DoStart.
void TNtService::AddTimer(TsvTimer& timer) { timers_.push_back(&timer); }

void TNtService::SetExceptionLog(ExceptionLogFn log) { exceptionLog_ = std::move(log); }

void TNtService::DoCreate() {
  // created_ makes DoDestroy run OnDestroy at most once for each DoCreate.
  created_ = true;
  if (OnCreate) OnCreate(*this);
}

void TNtService::DoDestroy() {
  if (!created_) return;
  created_ = false;
  if (OnDestroy) OnDestroy(*this);
}

// Returns the failure text, or nullopt once the service has started. A throwing handler or a
// doAction set to false both count as failure.
std::optional<std::u16string> TNtService::DoStart() {
  bool doAction = true;
  try {
    if (OnStart) OnStart(*this, doAction);
  } catch (const std::exception& e) {
    return codepage::Utf8ToUtf16(e.what());
  } catch (...) {
    return u"unknown failure";
  }
  if (!doAction) return u"the service refused to start";
  auto queue = msgloop::MessageQueue::Current();
  // Must run on a thread that has a message queue, which Run creates first. This logic_error is
  // not caught here.
  if (!queue) throw std::logic_error("TNtService::DoStart: the service thread has no queue");
  // Timer handles are created only after OnStart has agreed, all on the service thread's queue.
  for (TsvTimer* timer : timers_) timer->CreateHandle(queue, exceptionLog_);
  return std::nullopt;
}

// Returns false only when the handler sets doAction to false. A handler that throws before doing
// so still lets the stop go ahead, and the failure is logged.
bool TNtService::DoStop() {
  bool doAction = true;
  try {
    if (OnStop) OnStop(*this, doAction);
  } catch (const std::exception& e) {
    // The stop completes whatever the handler did.
    if (exceptionLog_) exceptionLog_(u"service stop handler failed", e);
  } catch (...) {
    if (exceptionLog_) exceptionLog_(u"service stop handler failed", UnknownFailure());
  }
  if (!doAction) return false;
  DestroyTimerHandles();
  return true;
}

// The shutdown path skips OnStop and just drops the timer handles.
void TNtService::DoShutdown() { DestroyTimerHandles(); }

void TNtService::DestroyTimerHandles() {
  for (TsvTimer* timer : timers_) timer->DestroyHandle();
}

// ---- ServiceRunner -----------------------------------------------------------------------

EventLogFn DefaultEventLog() {
  return [](std::u16string_view source, std::u16string_view text) {
    eventlog::Write(source, eventlog::Type::Error, text);
  };
}

ServiceRunner::ServiceRunner(TNtService& module, StatusReporter& reporter,
                             std::shared_ptr<msgloop::Clock> clock, EventLogFn eventLog)
    : module_(module),
      reporter_(reporter),
      clock_(clock ? std::move(clock) : msgloop::SystemClock()),
      eventLog_(eventLog ? std::move(eventLog) : DefaultEventLog()) {
  // Starts out as stopped. Report then fills the remaining fields.
  status_.dwServiceType = module_.Properties().ServiceType;
  status_.dwCurrentState = scm::SERVICE_STOPPED;
}

std::uint32_t ServiceRunner::CurrentState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_.dwCurrentState;
}

// Consecutive pending reports increase the checkpoint and any other state resets it: start pending
// gives 1, running gives 0, stop pending gives 1 again. Controls are offered only while running.
// The copy is reported after the lock is released.
void ServiceRunner::Report(std::uint32_t state, std::uint32_t exitCode) {
  scm::SERVICE_STATUS status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool pending = state == scm::SERVICE_START_PENDING ||
                         state == scm::SERVICE_STOP_PENDING;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == scm::SERVICE_RUNNING ? module_.Properties().ControlsAccepted : 0;
    status_.dwWin32ExitCode = exitCode;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? module_.Properties().WaitHint : 0;
    status = status_;
  }
  reporter_.Report(status);
}

void ServiceRunner::Run() {
  // Publishing the queue under the lock is what lets Control post to it. stopRequested_ is cleared
  // for this run.
  auto queue = msgloop::MessageQueue::ForCurrentThread(clock_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = queue;
    stopRequested_ = false;
  }
  Report(scm::SERVICE_START_PENDING);

  if (auto failure = module_.DoStart()) {
    eventLog_(module_.Properties().Name, u"Service starting failed : \"" + *failure + u"\"");
    // No timers; the service gives up by itself after a few wait hints.
    const auto wait = std::chrono::milliseconds(std::uint64_t{module_.Properties().WaitHint} *
                                                kFailedStartWaitHints);
    const auto id = queue->SetTimer(wait, [queue] { queue->PostQuit(0); });
    queue->Run();
    queue->KillTimer(id);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Clearing the queue makes later controls find none, so they post nothing to a loop that has
      // ended.
      queue_.reset();
    }
    Report(scm::SERVICE_STOPPED, scm::ERROR_EXCEPTION_IN_SERVICE);
    return;
  }

  Report(scm::SERVICE_RUNNING);
  queue->Run();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.reset();
  }
  Report(scm::SERVICE_STOPPED);
}

// Takes a snapshot of the queue and state under the lock. The work itself is posted to the service
// thread.
std::uint32_t ServiceRunner::Control(std::uint32_t control) {
  std::shared_ptr<msgloop::MessageQueue> queue;
  std::uint32_t state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_;
    state = status_.dwCurrentState;
  }
  switch (control) {
    case scm::SERVICE_CONTROL_INTERROGATE:
      return scm::NO_ERROR;

    case scm::SERVICE_CONTROL_STOP: {
      if (state != scm::SERVICE_RUNNING || !queue) return scm::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second stop while one is pending succeeds without posting DoStop again.
        if (stopRequested_) return scm::NO_ERROR;
        stopRequested_ = true;
      }
      Report(scm::SERVICE_STOP_PENDING);
      queue->PostTask([this, queue] {
        if (module_.DoStop()) {
          queue->PostQuit(0);
          return;
        }
        // The handler refused: running again.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          stopRequested_ = false;
        }
        Report(scm::SERVICE_RUNNING);
      });
      return scm::NO_ERROR;
    }

    case scm::SERVICE_CONTROL_SHUTDOWN: {
      // Shutdown is accepted in any state while a queue exists, including during a failed start.
      // It does not check stopRequested_.
      if (!queue) return scm::NO_ERROR;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
      }
      Report(scm::SERVICE_STOP_PENDING);
      // No stop handler: the timers go and the service reports stopped.
      queue->PostTask([this, queue] {
        module_.DoShutdown();
        queue->PostQuit(0);
      });
      return scm::NO_ERROR;
    }

    default:
      // Pause, continue and other controls are not handled by the runner.
      return scm::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace kivo::svcapp
