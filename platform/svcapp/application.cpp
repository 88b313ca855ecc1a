// The application object: command line, install/remove/control, the dispatcher.
#include <chrono>
#include <exception>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/codepage/codepage.h"
#include "platform/svcapp/svcapp.h"

namespace kivo::svcapp {

namespace {

// Folds only ASCII A to Z, so "/INSTALL" matches "install". Other characters keep their case,
// including letters outside ASCII.
std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

std::string Utf8(std::u16string_view text) { return codepage::Utf16ToUtf8(text); }

// Rethrows the captured exception to read its text. A standard exception gives its what()
// converted from UTF-8, and anything else gives "unknown failure". The pointer must not be null,
// because rethrowing a null exception_ptr is undefined.
std::u16string FailureMessage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return codepage::Utf8ToUtf16(e.what());
  } catch (...) {
    return u"unknown failure";
  }
}

// A failed call of the manager, carrying its error code and, when no manager could be
// reached, what to do about it.
class ScmFailure : public std::runtime_error {
 public:
  // The message joins the caller's text and the manager's text for the code, giving "cannot open
  // the service control manager: <text for the code>". Run prints the hint on a line of its own.
  ScmFailure(const std::string& what, std::uint32_t code, std::string hint)
      : std::runtime_error(what + ": " + Utf8(scm::FormatErrorMessage(code))),
        code_(code),
        hint_(std::move(hint)) {}
  std::uint32_t Code() const { return code_; }
  const std::string& Hint() const { return hint_; }

 private:
  std::uint32_t code_;
  std::string hint_;
};

// Reads the thread's last error and hint when it throws. It must come straight after the failing
// manager call, before any other call that could replace them.
[[noreturn]] void Fail(const std::string& what) {
  throw ScmFailure(what, scm::GetLastError(), scm::ManagerUnreachableHint());
}

// An empty switch value passes null to the manager calls, not an empty string.
const char16_t* OrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// Reads the /proc/self/exe link. On failure it returns an empty path rather than throwing.
std::filesystem::path RunningProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

// Throws ScmFailure when the manager cannot be opened, so callers always get a valid handle. An
// empty /computer value means null is passed.
scm::ServiceHandle OpenManager(const CommandLine& cmd, std::uint32_t access) {
  scm::ServiceHandle manager(scm::OpenSCManager(OrNull(cmd.Computer), nullptr, access));
  if (!manager) Fail("cannot open the service control manager");
  return manager;
}

// Like OpenManager, this never returns an empty handle. The error names the service.
scm::ServiceHandle OpenTheService(const scm::ServiceHandle& manager, const ServiceProperties& p,
                                  std::uint32_t access) {
  scm::ServiceHandle service(scm::OpenService(manager, p.Name.c_str(), access));
  if (!service) Fail("cannot open the service " + Utf8(p.Name));
  return service;
}

// Throws on failure, so WaitStopped can throw as well.
std::uint32_t QueryState(const scm::ServiceHandle& service) {
  scm::SERVICE_STATUS status;
  if (!scm::QueryServiceStatus(service, status)) Fail("cannot query the service");
  return status.dwCurrentState;
}

// Polls in 500 ms steps, at most 10 s, until the service has stopped.
bool WaitStopped(const scm::ServiceHandle& service) {
  using namespace std::chrono_literals;
  // Queries at waited = 0, 500, …, 10000 ms, which is 21 queries, each followed by a 500 ms sleep.
  // A last query follows, so the worst case is about 10.5 s of sleep and 22 queries.
  for (auto waited = 0ms; waited <= 10000ms; waited += 500ms) {
    if (QueryState(service) == scm::SERVICE_STOPPED) return true;
    std::this_thread::sleep_for(500ms);
  }
  return QueryState(service) == scm::SERVICE_STOPPED;
}

// Only success matters here. The status that ControlService fills in is dropped.
void SendControl(const scm::ServiceHandle& service, std::uint32_t control, const char* what) {
  scm::SERVICE_STATUS status;
  if (!scm::ControlService(service, control, status)) Fail(what);
}

// Any start type outside these three reads "by the system".
const char* StartTypeText(std::uint32_t startType) {
  switch (startType) {
    case scm::SERVICE_AUTO_START: return "automatic";
    case scm::SERVICE_DEMAND_START: return "on demand";
    case scm::SERVICE_DISABLED: return "disabled";
    default: return "by the system";
  }
}

// Returns what the success line says about the installed service.
std::string Install(const ServiceProperties& p, const CommandLine& cmd,
                    const std::filesystem::path& program) {
  // Connect plus create rights are enough here. The service handle itself asks for full access so
  // the settings below can be changed.
  auto manager = OpenManager(cmd, scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  // The marker written here is what ParseCommandLine later requires with /startedbyscm. Only a
  // start by the manager with this exact line reaches RunService.
  const std::u16string commandLine = InstalledCommandLine(program, p.StartedByScm);
  scm::ServiceHandle service(scm::CreateService(
      manager, p.Name.c_str(), p.DisplayName.c_str(), scm::SERVICE_ALL_ACCESS, p.ServiceType,
      p.StartType, p.ErrorControl, commandLine.c_str(), nullptr, nullptr, nullptr,
      OrNull(cmd.User), OrNull(cmd.Password)));
  if (!service) Fail("cannot install the service " + Utf8(p.Name));
  // Each optional setting is applied only when the properties give it. Any failure leads to the
  // catch below.
  try {
    if (!p.Description.empty() && !scm::ChangeServiceDescription(service, p.Description))
      Fail("cannot set the description of the service");
    if (!p.FailureActions.empty()) {
      scm::SERVICE_FAILURE_ACTIONS actions;
      actions.dwResetPeriod = p.FailureResetPeriod;
      actions.lpsaActions = p.FailureActions;
      if (!scm::ChangeServiceFailureActions(service, actions))
        Fail("cannot set the failure actions of the service");
    }
    if (p.GroupControl && !scm::ChangeServiceGroupControl(service, true))
      Fail("cannot let the manager folder's group control the service");
  } catch (...) {
    // A half-made registration is not left behind.
    scm::DeleteService(service);
    // DeleteService may change the last error, but the ScmFailure being rethrown already holds the
    // code and hint of the first failure.
    throw;
  }
  // Builds text such as "start on demand, command line /opt/app/svc /startedbyscm:<marker>", which
  // Run places in brackets after "installed".
  return std::string("start ") + StartTypeText(p.StartType) + ", command line " + Utf8(commandLine);
}

// Missing is only returned when missingIsFine is set, as Reinstall does. HeldOpen means the delete
// succeeded but the entry can still be opened.
enum class Removal { Missing, Removed, HeldOpen };

// Stops the service if needed, deletes it, and then checks whether the entry is still there.
Removal Uninstall(const ServiceProperties& p, const CommandLine& cmd, bool missingIsFine) {
  auto manager = OpenManager(cmd, scm::SC_MANAGER_CONNECT);
  {
    // The handle lives only in this block, so it is closed before the check below. Otherwise the
    // check would always find the entry held open by this program's own handle.
    scm::ServiceHandle service(scm::OpenService(
        manager, p.Name.c_str(), scm::DELETE | scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS));
    if (!service) {
      // Only "does not exist" is tolerated, and only for Reinstall. Any other open failure still
      // aborts.
      if (missingIsFine && scm::GetLastError() == scm::ERROR_SERVICE_DOES_NOT_EXIST)
        return Removal::Missing;
      Fail("cannot open the service " + Utf8(p.Name));
    }
    // A running or pending service is stopped before it is deleted.
    if (QueryState(service) != scm::SERVICE_STOPPED) {
      scm::SERVICE_STATUS status;
      // ERROR_SERVICE_NOT_ACTIVE is accepted because the service may stop between the query and
      // the control.
      if (!scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status) &&
          scm::GetLastError() != scm::ERROR_SERVICE_NOT_ACTIVE)
        Fail("cannot stop the service " + Utf8(p.Name));
      // The result is not checked. The delete goes ahead even if the service has not stopped after
      // about 10 s.
      WaitStopped(service);
    }
    if (!scm::DeleteService(service)) Fail("cannot remove the service " + Utf8(p.Name));
  }
  // The entry goes with the last handle; another program may still hold one.
  scm::ServiceHandle left(scm::OpenService(manager, p.Name.c_str(), scm::SERVICE_QUERY_STATUS));
  // Opening the name again succeeds only while the entry still exists, so success means another
  // handle keeps it.
  return left ? Removal::HeldOpen : Removal::Removed;
}

// Missing and Removed both read "removed". Run never shows Missing, because Uninstall with false
// cannot return it.
std::string RemovalText(Removal removal) {
  return removal == Removal::HeldOpen
             ? "marked for removal; it goes once every program that holds it open (such as its "
               "control panel) has closed it"
             : "removed";
}

// Asks only for the start right and does not wait for the service to reach running.
void Start(const ServiceProperties& p, const CommandLine& cmd) {
  auto manager = OpenManager(cmd, scm::SC_MANAGER_CONNECT);
  auto service = OpenTheService(manager, p, scm::SERVICE_START);
  if (!scm::StartService(service)) Fail("cannot start the service " + Utf8(p.Name));
}

// The access right must match the control: stop needs SERVICE_STOP, while pause and continue need
// SERVICE_PAUSE_CONTINUE. Like Start, it does not wait for the new state.
void Control(const ServiceProperties& p, const CommandLine& cmd, std::uint32_t control,
             std::uint32_t access, const char* what) {
  auto manager = OpenManager(cmd, scm::SC_MANAGER_CONNECT);
  auto service = OpenTheService(manager, p, access);
  SendControl(service, control, what);
}

// Because ERROR_SERVICE_NOT_ACTIVE is tolerated, restarting a stopped service simply starts it.
// The start follows the wait even if the wait timed out.
void Restart(const ServiceProperties& p, const CommandLine& cmd) {
  auto manager = OpenManager(cmd, scm::SC_MANAGER_CONNECT);
  auto service = OpenTheService(manager, p,
                                scm::SERVICE_START | scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS);
  scm::SERVICE_STATUS status;
  if (!scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status) &&
      scm::GetLastError() != scm::ERROR_SERVICE_NOT_ACTIVE)
    Fail("cannot stop the service " + Utf8(p.Name));
  WaitStopped(service);
  if (!scm::StartService(service)) Fail("cannot start the service " + Utf8(p.Name));
}

// The one application whose service runs in this process.
TServiceApplication* runningApplication = nullptr;

// The handle comes after the runner exists, as the handler needs the runner.
struct ScmReporter : StatusReporter {
  // Stays null until RegisterServiceCtrlHandlerEx returns. Reports the runner makes before then
  // are dropped.
  scm::SERVICE_STATUS_HANDLE handle = nullptr;
  void Report(const scm::SERVICE_STATUS& status) override {
    if (handle != nullptr) scm::SetServiceStatus(handle, status);
  }
};

}  // namespace

// ---- command line -------------------------------------------------------------------------

std::optional<Switch> ParseSwitch(std::u16string_view argument) {
  // Needs a leading '-' or '/' and at least one more character, so "-" alone and a bare "install"
  // are rejected.
  if (argument.size() < 2 || (argument[0] != u'-' && argument[0] != u'/')) return std::nullopt;
  argument.remove_prefix(1);
  Switch result;
  // Only the first ':' or '=' splits. "/Computer:\\host" gives the name "computer" and the value
  // "\\host". "/user=" has a value that is empty. Only the name is lowered; the value keeps its
  // case.
  const auto separator = argument.find_first_of(u":=");
  result.Name = Lower(argument.substr(0, separator));
  if (separator != std::u16string_view::npos) {
    result.HasValue = true;
    result.Value = std::u16string(argument.substr(separator + 1));
  }
  // "/:x" leaves an empty name and is rejected.
  if (result.Name.empty()) return std::nullopt;
  return result;
}

CommandLine ParseCommandLine(const std::vector<std::u16string>& arguments,
                             std::u16string_view marker) {
  static const std::pair<std::u16string_view, Action> kActions[] = {
      {u"install", Action::Install},   {u"reinstall", Action::Reinstall},
      {u"uninstall", Action::Uninstall}, {u"start", Action::Start},
      {u"stop", Action::Stop},         {u"pause", Action::Pause},
      {u"continue", Action::Continue}, {u"restart", Action::Restart},
  };
  CommandLine cmd;
  bool haveAction = false;
  // A second action throws even when it repeats the first, as in "/install /install".
  auto setAction = [&](Action action, std::u16string_view argument) {
    if (haveAction)
      throw std::invalid_argument("more than one action on the command line: " + Utf8(argument));
    haveAction = true;
    cmd.action = action;
  };
  for (const auto& argument : arguments) {
    const auto parsed = ParseSwitch(argument);
    if (!parsed) throw std::invalid_argument("not a switch: " + Utf8(argument));
    const Switch& s = *parsed;
    bool known = false;
    for (const auto& [name, action] : kActions) {
      if (s.Name == name) {
        setAction(action, argument);
        known = true;
      }
    }
    if (known) continue;
    // If the switch has no value, it is compared as an empty string, so it fails against any
    // non-empty marker.
    if (s.Name == u"startedbyscm") {
      // Hex digits: their case does not matter.
      if (Lower(s.Value) != Lower(marker))
        throw std::invalid_argument("the start marker does not belong to this service: " +
                                    Utf8(argument));
      setAction(Action::RunService, argument);
    } else if (s.Name == u"computer") {
      // These three take the value as given. A repeated switch replaces the earlier value.
      cmd.Computer = s.Value;
    } else if (s.Name == u"user") {
      cmd.User = s.Value;
    } else if (s.Name == u"password") {
      cmd.Password = s.Value;
    } else {
      throw std::invalid_argument("unknown switch: " + Utf8(argument));
    }
  }
  return cmd;
}

std::u16string InstalledCommandLine(const std::filesystem::path& program,
                                    std::u16string_view marker) {
  // "/opt/my svc/run" becomes "\"/opt/my svc/run\" /startedbyscm:<marker>". A path without a blank
  // or tab stays unquoted.
  std::u16string path = codepage::Utf8ToUtf16(program.string());
  // Unquoted, a path with a blank would let the manager run a program named by its
  // first word.
  if (path.find_first_of(u" \t") != std::u16string::npos) path = u"\"" + path + u"\"";
  return path + u" /startedbyscm:" + std::u16string(marker);
}

// ---- application --------------------------------------------------------------------------

TServiceApplication::TServiceApplication(ApplicationOptions options)
    : options_(std::move(options)) {
  // Fills each option the caller left empty, so later code can call the clock and event log
  // without checking for null.
  if (!options_.clock) options_.clock = msgloop::SystemClock();
  if (options_.programPath.empty()) options_.programPath = RunningProgram();
  if (!options_.eventLog) options_.eventLog = DefaultEventLog();
}

TServiceApplication::~TServiceApplication() {
  if (module_) {
    try {
      // Only a module that was set is destroyed. DoDestroy itself runs OnDestroy only after a
      // DoCreate.
      module_->DoDestroy();
    } catch (...) {
      // The program is ending; nothing is left to tell.
    }
  }
}

void TServiceApplication::Adopt(const std::function<std::unique_ptr<TNtService>()>& make) {
  // The module is kept even when DoCreate throws. Another Adopt then throws here, and the
  // destructor still runs OnDestroy, because created_ is set before OnCreate.
  if (module_) throw std::logic_error("TServiceApplication: one service per program");
  try {
    module_ = make();
    module_->DoCreate();
  } catch (...) {
    // The program ends before any dispatcher runs: nothing else would say why.
    try {
      // Uses the service name as the log source once the module exists. Otherwise it uses the
      // program's file name.
      const std::u16string source =
          module_ ? module_->Properties().Name : options_.programPath.filename().u16string();
      options_.eventLog(source, u"Service creation failed : \"" +
                                    FailureMessage(std::current_exception()) + u"\"");
    } catch (...) {
    }
    // A failure of the event log is swallowed, so the caller always sees the creation failure.
    throw;
  }
}

int TServiceApplication::Run(const std::vector<std::u16string>& arguments, std::ostream& err) {
  return Run(arguments, std::cout, err);
}

int TServiceApplication::Run(const std::vector<std::u16string>& arguments, std::ostream& out,
                             std::ostream& err) {
  // Adopt must have succeeded before Run.
  if (!module_) throw std::logic_error("TServiceApplication::Run: no service module");
  const ServiceProperties& p = module_->Properties();
  const std::string name = Utf8(p.Name);
  CommandLine cmd;
  // Exit codes: 2 for a bad command line, 1 for a failed action, 0 for success. The dispatcher
  // path returns RunService's own result.
  try {
    cmd = ParseCommandLine(arguments, p.StartedByScm);
  } catch (const std::invalid_argument& e) {
    err << name << ": " << e.what() << "\n";
    return 2;
  }
  try {
    switch (cmd.action) {
      case Action::RunService:
        return RunService(err);
      case Action::Install: {
        const std::string installed = Install(p, cmd, options_.programPath);
        out << name << ": installed (" << installed << ")\n";
        break;
      }
      case Action::Reinstall: {
        Uninstall(p, cmd, true);
        const std::string installed = Install(p, cmd, options_.programPath);
        out << name << ": reinstalled (" << installed << ")\n";
        break;
      }
      case Action::Uninstall: {
        const Removal removal = Uninstall(p, cmd, false);
        out << name << ": " << RemovalText(removal) << "\n";
        break;
      }
      case Action::Start:
        Start(p, cmd);
        break;
      case Action::Stop:
        Control(p, cmd, scm::SERVICE_CONTROL_STOP, scm::SERVICE_STOP, "cannot stop the service");
        break;
      case Action::Pause:
        Control(p, cmd, scm::SERVICE_CONTROL_PAUSE, scm::SERVICE_PAUSE_CONTINUE,
                "cannot pause the service");
        break;
      case Action::Continue:
        Control(p, cmd, scm::SERVICE_CONTROL_CONTINUE, scm::SERVICE_PAUSE_CONTINUE,
                "cannot continue the service");
        break;
      case Action::Restart:
        Restart(p, cmd);
        break;
    }
  } catch (const ScmFailure& e) {
    err << name << ": " << e.what() << "\n";
    if (!e.Hint().empty()) err << name << ": " << e.Hint() << "\n";
    return 1;
  } catch (const std::exception& e) {
    err << name << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int TServiceApplication::RunService(std::ostream& err) {
  // runningApplication is the only way ServiceMain finds this object, so only one dispatcher may
  // run at a time.
  if (runningApplication != nullptr)
    throw std::logic_error("TServiceApplication: the dispatcher already runs");
  runningApplication = this;
  const std::u16string name = module_->Properties().Name;
  // The table points into name, which lives until the blocking dispatcher call returns. The null
  // pair ends the table.
  const scm::SERVICE_TABLE_ENTRY table[] = {{name.c_str(), &TServiceApplication::ServiceMain},
                                            {nullptr, nullptr}};
  const bool ok = scm::StartServiceCtrlDispatcher(table);
  // The error is read before anything else can change it.
  const std::uint32_t error = scm::GetLastError();
  runningApplication = nullptr;
  if (ok) return 0;
  const std::u16string text = scm::FormatErrorMessage(error);
  options_.eventLog(name, text);
  err << Utf8(name) << ": " << Utf8(text) << "\n";
  return 1;
}

// The arguments are ignored. If there is no application or module, it returns at once and no
// status is reported.
void TServiceApplication::ServiceMain(std::uint32_t, char16_t**) {
  TServiceApplication* app = runningApplication;
  if (app == nullptr || !app->module_) return;
  TNtService& module = *app->module_;

  // Both outlive the dispatcher: a control may still reach the handler while it returns.
  auto reporter = std::make_unique<ScmReporter>();
  app->runner_ = std::make_unique<ServiceRunner>(module, *reporter, app->options_.clock,
                                                 app->options_.eventLog);
  app->reporter_ = std::move(reporter);
  // This cast holds because reporter_ holds the ScmReporter that was just moved in.
  auto* scmReporter = static_cast<ScmReporter*>(app->reporter_.get());
  scmReporter->handle = scm::RegisterServiceCtrlHandlerEx(
      module.Properties().Name.c_str(), &TServiceApplication::HandlerEx, app->runner_.get());
  // If registration fails, the runner is never run.
  if (scmReporter->handle == nullptr) return;
  app->runner_->Run();
}

std::uint32_t TServiceApplication::HandlerEx(std::uint32_t control, std::uint32_t, void*,
                                             void* context) {
  // The context is the runner pointer given at registration. A null context answers every control
  // with "not implemented".
  auto* runner = static_cast<ServiceRunner*>(context);
  if (runner == nullptr) return scm::ERROR_CALL_NOT_IMPLEMENTED;
  return runner->Control(control);
}

}  // namespace kivo::svcapp
