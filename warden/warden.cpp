/*
 * Runs the program: wmain checks the ANSI code page and the day logger, then chooses between
 * usage, install (-i), uninstall (-u), the console run (-d) and the service dispatcher, based on
 * the argument count and the first argument. Installing and removing go through ServiceInstaller
 * against the service control manager and report both on the console and in the day log. Under the
 * dispatcher, ServiceMain passes the library named on the process's own command line to one
 * ServiceRuntime, which reports status through ScmStatusPort. The manager's stop reaches the same
 * runtime through ServiceCtrlHandler and ends Main's loop by posting quit to the queue Main
 * created; lock_ guards the status record and that queue.
 */
#include "warden/warden.h"

#include <fcntl.h>
#include <iconv.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/codepage/codepage.h"
#include "platform/dynlib/dynlib.h"
#include "quotadesk/quotadb/cstring.h"
#include "quotadesk/quotadb/textconv.h"
#include "warden/daylog/daylog.h"
#include "warden/dllloader.h"

namespace kivo::warden {
namespace {

using daylog::LogAt;
using daylog::LogLocation;

// Day-log texts are narrow, in the ANSI code page.
std::string Ansi(const char16_t* text) { return quotadb::WStringToString(text); }

// __LINE__ expands where the macro is used, so each log line carries the number of the line that
// logged it.
#define WARDEN_INFO LogLocation{"info", ".\\Warden", __LINE__}
#define WARDEN_ERROR LogLocation{"error", ".\\Warden", __LINE__}

// The process's arguments, stored by wmain for the service run.
struct ProcessArgs {
  // wmain sets these before dispatching; ServiceMain ignores its own arguments and reads these
  // instead.
  int argc = 0;
  char16_t** argv = nullptr;
};
ProcessArgs g_args;

// The ANSI code page must be one the system can convert, or every narrow text is lost.
bool CodePageUsable() {
  // iconv_open returns (iconv_t)-1 when either name is unknown; the converter only serves as a
  // check and is closed at once.
  iconv_t cd = ::iconv_open(codepage::AnsiName().c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

// The logger is set up only if the code page is usable; either failure sends wmain down its fatal
// path with exit code 1.
bool InitialiseProgram() { return CodePageUsable() && daylog::EnsureFileLogger(); }

void WriteOut(const char16_t* text) {
  std::fputs(codepage::Utf16ToUtf8(text).c_str(), stdout);
  // Flushed at once so the text is on the pipe or console before WaitForKey blocks or the
  // dispatcher takes over.
  std::fflush(stdout);
}

// The console lines of installation and removal; the day log keeps its own lines.
void Say(const std::string& line) {
  std::fputs(("Warden: " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A failure of the manager's call: its message, and where to start a manager when none
// could be reached.
void SayFailed(const std::string& what) {
  // The error code is taken before the other calls here, so the message describes the failed
  // manager call.
  const uint32_t code = scm::GetLastError();
  const std::string hint = scm::ManagerUnreachableHint();
  std::string text = "Warden: " + what + ": " + codepage::Utf16ToUtf8(scm::FormatErrorMessage(code)) + "\n";
  if (!hint.empty()) text += "Warden: " + hint + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool ServiceExists(scm::SC_HANDLE manager, const char16_t* name) {
  // The handle closes when the temporary goes out of scope; only whether the open succeeded is
  // kept.
  return static_cast<bool>(scm::ServiceHandle(scm::OpenService(manager, name, scm::SERVICE_QUERY_STATUS)));
}

// One key from the console, without echo; nothing to wait for without a console.
void WaitForKey() {
  // A process with no controlling terminal cannot open /dev/tty, so the usage path returns without
  // waiting.
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  termios saved{};
  if (::tcgetattr(tty, &saved) == 0) {
    termios raw = saved;
    // Without ICANON and ECHO, and with VMIN 1 and VTIME 0, the read returns after a single
    // unechoed byte, without Enter; the saved settings are then restored.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(tty, TCSANOW, &raw) == 0) {
      char key;
      ssize_t n = ::read(tty, &key, 1);
      (void)n;
      ::tcsetattr(tty, TCSANOW, &saved);
    }
  }
  ::close(tty);
}

// The service control manager as the service run reaches it.
class ScmStatusPort final : public StatusPort {
 public:
  bool Register() override {
    // Controls from the manager go to ServiceCtrlHandler, which forwards them to the same runtime.
    handle_ = scm::RegisterServiceCtrlHandler(kServiceName, &ServiceCtrlHandler);
    return handle_ != nullptr;
  }
  bool Report(const scm::SERVICE_STATUS& status) override {
    return scm::SetServiceStatus(handle_, status);
  }

 private:
  scm::SERVICE_STATUS_HANDLE handle_ = nullptr;
};

ServiceRuntime& TheService() {
  // Function-local statics make one port and one runtime per process, shared by ServiceMain and
  // ServiceCtrlHandler. The port is built first, so it is destroyed after the runtime that refers
  // to it.
  static ScmStatusPort port;
  static ServiceRuntime runtime(port);
  return runtime;
}

}  // namespace

int wmain(int argc, char16_t** argv) {
  if (!InitialiseProgram()) {
    LogAt(WARDEN_ERROR, "Fatal Error: MFC initialization failed\n");
    return 1;
  }
  g_args.argc = argc;
  g_args.argv = argv;

  const std::u16string first = argc > 1 ? std::u16string(argv[1]) : std::u16string();
  if (argc <= 1) return PrintUsage();
  // With exactly one argument, "-u" uninstalls and anything else is taken as the service run; for
  // example "Warden -i" starts the dispatcher.
  if (argc == 2) {
    if (first == u"-u")
      UninstallService(argc, argv);
    else
      RunDispatcher();
    return 0;
  }
  if (first == u"-i") {
    InstallService(argc, argv);
    return 0;
  }
  if (first == u"-d") {
    RunConsole(argc, argv);
    return 0;
  }
  // Reached with three or more arguments whose first is neither -i nor -d, for example "-u x".
  return PrintUsage();
}

int PrintUsage() {
  WriteOut(
      u"USAGE:Warden [-i|-u|-d] parameters\n"
      u"-i dllname\n"
      u"-u\n"
      u"-d dllname\n"
      u"\n"
      u"\n"
      u"Press any key to exit\n");
  WaitForKey();
  return 1;
}

void InstallService(int argc, char16_t** argv) {
  LogAt(WARDEN_INFO, Ansi(u"开始安装服务!").c_str());
  ServiceInstaller installer;
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    SayFailed("cannot open the service control manager");
    LogAt(WARDEN_ERROR, Ansi(u"安装服务失败!OpenSCManager()==NULL!").c_str());
    return;
  }
  // The arguments from argv[2] on become the service's command line.
  if (installer.CreateHostService(manager, kServiceName, kServiceDisplayName, argc, argv)) {
    LogAt(WARDEN_INFO, Ansi(u"安装服务成功!").c_str());
    installer.SetServiceDescription(manager, kServiceName, kServiceDescription);
    scm::ServiceHandle service(scm::OpenService(manager, kServiceName, scm::SERVICE_QUERY_CONFIG));
    scm::QUERY_SERVICE_CONFIG config;
    // The console line reads the stored command line back from the manager, or says unknown when
    // the query fails.
    Say("installed the service Quotadesk (start automatic, command line " +
        (service && scm::QueryServiceConfig(service, config) ? codepage::Utf16ToUtf8(config.lpBinaryPathName)
                                                              : std::string("unknown")) +
        ")");
  } else {
    SayFailed("cannot install the service Quotadesk");
    LogAt(WARDEN_ERROR, Ansi(u"安装服务失败!").c_str());
  }
}

void UninstallService(int /*argc*/, char16_t** /*argv*/) {
  LogAt(WARDEN_INFO, Ansi(u"开始卸载服务!").c_str());
  ServiceInstaller installer;
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    SayFailed("cannot open the service control manager");
    LogAt(WARDEN_ERROR, Ansi(u"卸载服务失败!OpenSCManager()==NULL!").c_str());
    return;
  }
  if (installer.RemoveService(manager, kServiceName)) {
    // The stop is not waited for: a running service goes once it has stopped.
    Say(ServiceExists(manager, kServiceName)
            ? "the service Quotadesk is marked for removal; it goes once it has stopped and no "
              "program holds it open"
            : "removed the service Quotadesk");
  } else if (scm::GetLastError() == scm::ERROR_SERVICE_DOES_NOT_EXIST) {
    Say("no service Quotadesk is installed");
  } else {
    SayFailed("cannot remove the service Quotadesk");
  }
  // Written after each of the three branches above.
  LogAt(WARDEN_INFO, Ansi(u"卸载服务成功!").c_str());
}

bool ServiceInstaller::CreateHostService(scm::SC_HANDLE manager, const char16_t* name,
                                         const char16_t* displayName, int argc, char16_t** argv) {
  const std::string exe = dynlib::ExecutablePath();
  if (exe.empty()) {
    scm::SetLastError(scm::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::u16string path = codepage::Utf8ToUtf16(exe);
  // Quoting the path keeps a path with spaces as one argument. Each later argument is added after
  // one space without quotes, so "testconn_good extra" and two separate arguments give the same
  // line.
  std::u16string commandLine = u"\"" + path + u"\"";
  for (int i = 2; i < argc; ++i) {
    commandLine += u' ';
    commandLine += argv[i];
  }
  // Both lengths are counted in UTF-16 units against kMaxCommandLine.
  if (path.size() > kMaxCommandLine || commandLine.size() > kMaxCommandLine) {
    scm::SetLastError(scm::ERROR_FILENAME_EXCED_RANGE);
    return false;
  }

  auto create = [&] {
    return scm::CreateService(manager, name, displayName, scm::SERVICE_ALL_ACCESS,
                              scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_AUTO_START,
                              scm::SERVICE_ERROR_NORMAL, commandLine.c_str());
  };
  scm::ServiceHandle service(create());
  // An existing service is asked to stop and deleted, and creation is tried once more. If that
  // service is still present (marked while it runs), the retry fails and its error stands.
  if (!service && scm::GetLastError() == scm::ERROR_SERVICE_EXISTS) {
    RemoveService(manager, name);
    service.reset(create());
  }
  // Quotadesk's users start and stop it.
  if (service) scm::ChangeServiceGroupControl(service, true);
  return static_cast<bool>(service);
}

bool ServiceInstaller::RemoveService(scm::SC_HANDLE manager, const char16_t* name) {
  scm::ServiceHandle service(scm::OpenService(manager, name, scm::DELETE | scm::SERVICE_STOP));
  if (!service) return false;
  scm::SERVICE_STATUS status;
  // The stop result is ignored, so an already stopped service is still deleted.
  scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status);
  return scm::DeleteService(service);
}

void ServiceInstaller::SetServiceDescription(scm::SC_HANDLE manager, const char16_t* name,
                                             const char16_t* description) {
  scm::ServiceHandle service(scm::OpenService(manager, name, scm::SERVICE_CHANGE_CONFIG));
  if (service) scm::ChangeServiceDescription(service, description);
}

void RunDispatcher() {
  // Printed before the dispatcher call; run by hand, this is the program's whole output.
  WriteOut(u"service main.");
  // An own-process service needs no name in the table.
  const scm::SERVICE_TABLE_ENTRY table[] = {{u"", &ServiceMain}, {nullptr, nullptr}};
  scm::StartServiceCtrlDispatcher(table);
}

void ServiceMain(uint32_t /*argc*/, char16_t** /*argv*/) {
  // The library is named on the service's command line; start arguments do not count.
  const char16_t* library = g_args.argc > 1 ? g_args.argv[1] : u"";
  TheService().Main(quotadb::CStringToString(quotadb::CString(library)));
}

void ServiceCtrlHandler(uint32_t control) { TheService().Control(control); }

void RunConsole(int argc, char16_t** argv) {
  const char16_t* library = argc > 2 ? argv[2] : u"";
  DllLoader loader(quotadb::CStringToString(quotadb::CString(library)));
  // Stop is never called on this path. Without a connection, or when Start fails, the loader is
  // destroyed on return.
  if (loader.Conn() != nullptr && loader.Conn()->Start()) {
    // Runs until the process is ended from outside.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Only dwCurrentState changes after construction; the recording port checks that the other fields
// stay as set here.
ServiceRuntime::ServiceRuntime(StatusPort& port) : port_(port) {
  status_.dwServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = scm::SERVICE_STOPPED;
  status_.dwControlsAccepted = scm::SERVICE_ACCEPT_STOP;
}

// Holding lock_ around the update and the report keeps Control's report from interleaving with
// Main's.
void ServiceRuntime::SetState(uint32_t state) {
  std::lock_guard<std::mutex> guard(lock_);
  status_.dwCurrentState = state;
  port_.Report(status_);
}

void ServiceRuntime::Main(const std::string& libraryName) {
  LogAt(WARDEN_INFO, Ansi(u"启动服务!").c_str());
  port_.Register();
  SetState(scm::SERVICE_START_PENDING);
  {
    // The queue exists before anyone can ask for a stop, so no quit message is lost.
    std::lock_guard<std::mutex> guard(lock_);
    queue_ = msgloop::MessageQueue::ForCurrentThread();
  }
  // RUNNING is reported before the library loads, so the manager shows running even while a slow
  // Start blocks.
  SetState(scm::SERVICE_RUNNING);

  // The loader is on the heap so its destruction, which closes and unloads the library, can be
  // placed after STOPPED.
  auto loader = std::make_unique<DllLoader>(libraryName);
  if (ISmsConn* conn = loader->Conn()) {
    // When Start returns false, the loop is skipped but Stop is still called.
    if (conn->Start()) {
      LogAt(WARDEN_INFO, Ansi(u"服务启动成功!").c_str());
      std::shared_ptr<msgloop::MessageQueue> queue;
      {
        std::lock_guard<std::mutex> guard(lock_);
        queue = queue_;
      }
      // Get returns false once Control's quit arrives. A quit posted while Start was still running
      // waits in the queue and ends the loop at once; the loop runs without the lock so Control
      // can take it.
      msgloop::Message message;
      while (queue->Get(message)) queue->Dispatch(message);
    }
    conn->Stop();
  }
  // Five STOP_PENDING reports 10 ms apart; after a stop control this gives six in all.
  for (int i = 0; i < 5; ++i) {
    SetState(scm::SERVICE_STOP_PENDING);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LogAt(WARDEN_INFO, Ansi(u"服务停止!").c_str());
  SetState(scm::SERVICE_STOPPED);
  // Closed and unloaded only after the stop has been reported.
  loader.reset();
}

void ServiceRuntime::Control(uint32_t control) {
  // Every other control, such as interrogate, returns here without a report.
  if (control != scm::SERVICE_CONTROL_STOP) return;
  std::shared_ptr<msgloop::MessageQueue> queue;
  {
    std::lock_guard<std::mutex> guard(lock_);
    status_.dwCurrentState = scm::SERVICE_STOP_PENDING;
    port_.Report(status_);
    queue = queue_;
  }
  // Quit is posted outside the lock. If Main has not yet created the queue, the stop is only
  // reported.
  if (queue) queue->PostQuit(0);
}

}  // namespace kivo::warden
