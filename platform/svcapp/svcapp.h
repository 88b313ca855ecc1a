#pragma once
// The service framework: the service module with its handlers and timers, the service
// thread that runs them, and the application object that reads the command line,
// installs, removes and controls the service or runs it under the service manager.
//
// Lifecycle of a module: the program makes it (components first), the application
// calls DoCreate (OnCreate); a start request runs OnStart on the service thread and,
// once it has returned, makes the timers' window timers; a stop request runs OnStop
// there and removes them; a system shutdown removes them without OnStop. DoDestroy
// (OnDestroy) runs when the application goes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/msgloop/msgloop.h"
#include "platform/scm/scm.h"
#include "platform/svcapp/svtimer.h"

namespace kivo::svcapp {

// What the framework registers with the service manager and reports while running.
struct ServiceProperties {
  std::u16string Name;
  std::u16string DisplayName;
  std::u16string Description;
  std::uint32_t ServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t StartType = scm::SERVICE_AUTO_START;
  std::uint32_t ErrorControl = scm::SERVICE_ERROR_NORMAL;
  std::uint32_t ControlsAccepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
  std::uint32_t WaitHint = 3000;  // ms, reported while starting and stopping
  std::uint32_t FailureResetPeriod = scm::INFINITE;
  std::vector<scm::SC_ACTION> FailureActions;
  // The manager folder's group may start, stop and control the installed service.
  bool GroupControl = false;
  // Proof on the installed command line that the manager started the program:
  // "<program> /startedbyscm:<StartedByScm>".
  std::u16string StartedByScm;
};

// The failed start stops the service itself after this many wait hints.
inline constexpr std::uint32_t kFailedStartWaitHints = 4;

class TNtService {
 public:
  using TNotifyEvent = std::function<void(TNtService& Sender)>;
  using TActionEvent = std::function<void(TNtService& Sender, bool& DoAction)>;

  explicit TNtService(ServiceProperties properties);
  virtual ~TNtService();
  TNtService(const TNtService&) = delete;
  TNtService& operator=(const TNtService&) = delete;

  const ServiceProperties& Properties() const { return properties_; }

  TNotifyEvent OnCreate;
  TNotifyEvent OnDestroy;
  TActionEvent OnStart;
  TActionEvent OnStop;

  // The module's timers, in the order their window timers are made.
  void AddTimer(TsvTimer& timer);
  // Where failures caught on the service thread go (default: the process file log's
  // exception log).
  void SetExceptionLog(ExceptionLogFn log);
  const ExceptionLogFn& ExceptionLog() const { return exceptionLog_; }

  // Framework steps. DoCreate and DoDestroy run on the main thread; the others on the
  // service thread, whose message queue must exist.
  void DoCreate();
  void DoDestroy();
  // Runs OnStart; when it returns normally with DoAction left true, makes the window
  // timers and returns nothing; otherwise returns the failure's message.
  std::optional<std::u16string> DoStart();
  // Runs OnStop (a failure leaving it is logged) and removes the window timers; false
  // when the handler refused the stop (DoAction false), the service then runs on.
  bool DoStop();
  // System shutdown: the window timers go, OnStop is not called.
  void DoShutdown();

 private:
  void DestroyTimerHandles();

  ServiceProperties properties_;
  std::vector<TsvTimer*> timers_;
  ExceptionLogFn exceptionLog_;
  bool created_ = false;
};

// Receives the service's status reports (SetServiceStatus in production).
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const scm::SERVICE_STATUS& status) = 0;
};

// Writes an error entry to the event log under the service's name.
using EventLogFn = std::function<void(std::u16string_view source, std::u16string_view text)>;
EventLogFn DefaultEventLog();

// The service thread of one module: Run executes on the thread that calls it and returns
// when the service has stopped; Control may be called from any thread.
class ServiceRunner {
 public:
  ServiceRunner(TNtService& module, StatusReporter& reporter,
                std::shared_ptr<msgloop::Clock> clock, EventLogFn eventLog = DefaultEventLog());
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  void Run();
  // Returns the Win32 result of the control request.
  std::uint32_t Control(std::uint32_t control);
  std::uint32_t CurrentState() const;

 private:
  void Report(std::uint32_t state, std::uint32_t exitCode = scm::NO_ERROR);

  TNtService& module_;
  StatusReporter& reporter_;
  std::shared_ptr<msgloop::Clock> clock_;
  EventLogFn eventLog_;

  mutable std::mutex mutex_;
  std::shared_ptr<msgloop::MessageQueue> queue_;
  scm::SERVICE_STATUS status_{};
  bool stopRequested_ = false;
};

// ---- command line -----------------------------------------------------------------------

// One switch: "-" or "/", a name, and a value after ":" or "=". Not a switch: nullopt.
struct Switch {
  std::u16string Name;   // lower case
  std::u16string Value;  // as written
  bool HasValue = false;
};
std::optional<Switch> ParseSwitch(std::u16string_view argument);

enum class Action { RunService, Install, Reinstall, Uninstall, Start, Stop, Pause, Continue, Restart };

struct CommandLine {
  Action action = Action::RunService;
  std::u16string Computer;  // "computer": install on another machine
  std::u16string User;      // "user": the account the service runs under
  std::u16string Password;  // "password"
};

// Throws std::invalid_argument, with a message for the user, for an unknown switch, an
// argument that is not a switch, two actions, or a start marker that is not `marker`.
CommandLine ParseCommandLine(const std::vector<std::u16string>& arguments,
                             std::u16string_view marker);

// The command line registered for the service: the program (quoted when it holds a blank
// or tab) followed by " /startedbyscm:" and the marker.
std::u16string InstalledCommandLine(const std::filesystem::path& program,
                                    std::u16string_view marker);

// ---- application ------------------------------------------------------------------------

struct ApplicationOptions {
  std::shared_ptr<msgloop::Clock> clock;  // the service thread's; null: the system clock
  std::filesystem::path programPath;      // empty: the running program
  EventLogFn eventLog;                    // null: DefaultEventLog()
};

class TServiceApplication {
 public:
  explicit TServiceApplication(ApplicationOptions options = {});
  // Destroys the module: its OnDestroy runs first.
  ~TServiceApplication();
  TServiceApplication(const TServiceApplication&) = delete;
  TServiceApplication& operator=(const TServiceApplication&) = delete;

  // Makes the module (its constructor makes the components), then runs its OnCreate. A
  // failure of either is written to the event log ("Service creation failed : " and the
  // message in double quotes) before it passes on: the program is about to end.
  template <class T, class... Args>
  T& CreateForm(Args&&... args) {
    T* made = nullptr;
    Adopt([&]() -> std::unique_ptr<TNtService> {
      auto module = std::make_unique<T>(std::forward<Args>(args)...);
      made = module.get();
      return module;
    });
    return *made;
  }

  // Carries out the command line (the arguments after the program name) and returns the
  // process exit code. A failing action writes its message to `err`, followed by a line
  // on how to start the manager when none could be reached; an install, reinstall or
  // removal that succeeds says so in one line on `out` (standard output in the first form).
  int Run(const std::vector<std::u16string>& arguments, std::ostream& err);
  int Run(const std::vector<std::u16string>& arguments, std::ostream& out, std::ostream& err);

  TNtService* Module() const { return module_.get(); }

 private:
  void Adopt(const std::function<std::unique_ptr<TNtService>()>& make);
  int RunService(std::ostream& err);
  static void ServiceMain(std::uint32_t argc, char16_t** argv);
  static std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType,
                                 void* eventData, void* context);

  ApplicationOptions options_;
  std::unique_ptr<TNtService> module_;
  std::unique_ptr<StatusReporter> reporter_;
  std::unique_ptr<ServiceRunner> runner_;
};

}  // namespace kivo::svcapp
