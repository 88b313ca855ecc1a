// A service for the tests, steered by its command-line options:
//   --trace=PATH          append what happens to PATH ("pid N", "args ...", "control N", ...)
//   --pending-until=PATH  stay START_PENDING (check point +1 every 20 ms) until PATH exists
//   --no-stop             running without accepting stop
//   --no-shutdown         do not accept the shutdown control
//   --ignore-stop         accept stop but stay running
//   --exit-on-stop        on stop, end the process without reporting stopped
//   --exit-code=N         the win32 exit code of the final stopped report
//   --no-dispatcher       end at once, exit code 0, without calling the dispatcher
//   --fds                 trace the descriptors open at start ("fds 0 1 2 3")
//   --hang                never call the dispatcher
//   --plain-handler       register with RegisterServiceCtrlHandler (no context)
//   --hold-stop-until=PATH  the stop handler returns only once PATH exists
//   --two-entries         a dispatch table of two services, Alpha and Beta
//   --stop-in-handler     the handler reports stop-pending and stopped itself while
//                         ServiceMain stays blocked (a shutdown without a stop handler)
// Not started by the manager, it prints "dispatcher failed <error>" and exits with the
// error modulo 256.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"

namespace scm = kivo::scm;

namespace {

struct Settings {
    std::string trace, pendingUntil, holdStopUntil;
    bool noStop = false, noShutdown = false, ignoreStop = false, exitOnStop = false, plain = false;
    bool stopInHandler = false;
    uint32_t exitCode = 0;
} settings;

std::thread::id dispatcherThread;
scm::SERVICE_STATUS_HANDLE statusHandle = nullptr;
scm::SERVICE_STATUS status{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_STOPPED, 0, 0, 0, 0, 0};
std::mutex lock;
std::condition_variable wake;
bool stopRequested = false;

void Trace(const std::string& line) {
    if (settings.trace.empty()) return;
    std::lock_guard<std::mutex> guard(lock);
    std::ofstream(settings.trace, std::ios::app) << line << std::endl;
}

void Report(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0) {
    status.dwCurrentState = state;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = waitHint;
    if (state == scm::SERVICE_RUNNING || state == scm::SERVICE_STOP_PENDING) {
        status.dwControlsAccepted = (settings.noStop ? 0 : scm::SERVICE_ACCEPT_STOP) |
                                    (settings.noShutdown ? 0 : scm::SERVICE_ACCEPT_SHUTDOWN);
    } else {
        status.dwControlsAccepted = 0;
    }
    if (state == scm::SERVICE_STOPPED) status.dwWin32ExitCode = settings.exitCode;
    scm::SetServiceStatus(statusHandle, status);
}

uint32_t OnControl(uint32_t control) {
    Trace("control " + std::to_string(control) +
          (std::this_thread::get_id() == dispatcherThread ? " on-dispatcher" : " elsewhere"));
    if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
        if (control == scm::SERVICE_CONTROL_STOP && settings.ignoreStop) return scm::NO_ERROR;
        if (control == scm::SERVICE_CONTROL_STOP && settings.exitOnStop) std::_Exit(3);
        while (control == scm::SERVICE_CONTROL_STOP && !settings.holdStopUntil.empty() &&
               ::access(settings.holdStopUntil.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Report(scm::SERVICE_STOP_PENDING, 1, 3000);
        if (settings.stopInHandler) {
            Report(scm::SERVICE_STOPPED);
            return scm::NO_ERROR;
        }
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
        wake.notify_all();
    }
    return scm::NO_ERROR;
}

uint32_t HandlerEx(uint32_t control, uint32_t, void*, void* context) {
    if (context != &settings) return scm::ERROR_INVALID_PARAMETER;
    return OnControl(control);
}

void Handler(uint32_t control) { OnControl(control); }

void ServiceMain(uint32_t argc, char16_t** argv) {
    std::string args;
    for (uint32_t i = 0; i < argc; ++i) args += (i ? " " : "") + scm::wire::ToUtf8(argv[i]);
    Trace("args " + args);
    statusHandle = settings.plain ? scm::RegisterServiceCtrlHandler(u"ignored", Handler)
                                  : scm::RegisterServiceCtrlHandlerEx(u"ignored", HandlerEx, &settings);
    if (statusHandle == nullptr) {
        Trace("register failed " + std::to_string(scm::GetLastError()));
        return;
    }
    Report(scm::SERVICE_START_PENDING, 0, 1000);
    if (!settings.pendingUntil.empty()) {
        uint32_t checkPoint = 0;
        while (::access(settings.pendingUntil.c_str(), F_OK) != 0) {
            Report(scm::SERVICE_START_PENDING, ++checkPoint, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Report(scm::SERVICE_RUNNING);
    Trace("running");
    {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [] { return stopRequested; });
    }
    Report(scm::SERVICE_STOP_PENDING, 2, 3000);
    Trace("stopped");
    Report(scm::SERVICE_STOPPED);
}

void AlphaMain(uint32_t argc, char16_t** argv) {
    Trace("entry alpha");
    ServiceMain(argc, argv);
}

void BetaMain(uint32_t argc, char16_t** argv) {
    Trace("entry beta");
    ServiceMain(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    bool noDispatcher = false, hang = false, twoEntries = false;
    // Looked at before anything of its own is opened.
    std::string fds = "fds";
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) fds += " " + std::to_string(fd);
    bool traceFds = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* prefix) { return a.substr(std::string(prefix).size()); };
        if (a.rfind("--trace=", 0) == 0) settings.trace = value("--trace=");
        else if (a.rfind("--pending-until=", 0) == 0) settings.pendingUntil = value("--pending-until=");
        else if (a.rfind("--hold-stop-until=", 0) == 0) settings.holdStopUntil = value("--hold-stop-until=");
        else if (a == "--two-entries") twoEntries = true;
        else if (a == "--stop-in-handler") settings.stopInHandler = true;
        else if (a.rfind("--exit-code=", 0) == 0) settings.exitCode = std::stoul(value("--exit-code="));
        else if (a == "--no-stop") settings.noStop = true;
        else if (a == "--no-shutdown") settings.noShutdown = true;
        else if (a == "--ignore-stop") settings.ignoreStop = true;
        else if (a == "--exit-on-stop") settings.exitOnStop = true;
        else if (a == "--plain-handler") settings.plain = true;
        else if (a == "--no-dispatcher") noDispatcher = true;
        else if (a == "--hang") hang = true;
        else if (a == "--fds") traceFds = true;
        else Trace("argv " + a);
    }
    Trace("pid " + std::to_string(::getpid()));
    if (traceFds) Trace(fds);
    std::printf("service process %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    if (noDispatcher) return 0;
    if (hang) {
        for (;;) ::pause();
    }
    dispatcherThread = std::this_thread::get_id();
    scm::SERVICE_TABLE_ENTRY one[] = {{u"", ServiceMain}, {nullptr, nullptr}};
    scm::SERVICE_TABLE_ENTRY two[] = {{u"Alpha", AlphaMain}, {u"Beta", BetaMain}, {nullptr, nullptr}};
    if (!scm::StartServiceCtrlDispatcher(twoEntries ? two : one)) {
        uint32_t err = scm::GetLastError();
        std::printf("dispatcher failed %u %s\n", err, scm::wire::ToUtf8(scm::FormatErrorMessage(err)).c_str());
        Trace("dispatcher failed " + std::to_string(err));
        return static_cast<int>(err % 256);
    }
    Trace("dispatcher returned");
    // ServiceMain may still be blocked (--stop-in-handler): end without static destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
