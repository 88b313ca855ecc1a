// Service side: the dispatcher of a process that kivo-scmd started. The manager hands
// the process a connected socket (KIVO_SCM_CONTROL_FD); over it the dispatcher takes the
// start request, sends status reports and runs control requests on its own thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"

using nlohmann::json;

namespace kivo::scm {

struct StatusHandleObject {
    int unused = 0;
};

namespace {

// How long the dispatcher waits for SERVICE_STOPPED after losing the manager, and for
// ServiceMain to return after the service reported stopped.
constexpr auto kOrphanStopWait = std::chrono::seconds(30);
constexpr auto kServiceMainWait = std::chrono::seconds(5);

// The one dispatcher a process may run (the Win32 calls carry no context for it).
struct Dispatcher {
    std::mutex lock;               // guards the fields below
    std::condition_variable changed;
    bool used = false;             // StartServiceCtrlDispatcher was called once
    bool active = false;           // between the start and the return of the dispatcher
    bool connected = false;        // the manager connection is up
    bool stopped = false;          // the service reported SERVICE_STOPPED
    bool mainReturned = false;
    SERVICE_STATUS status;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    void* context = nullptr;
    std::u16string name;
    std::vector<std::u16string> args;      // argv of ServiceMain, kept for the process
    std::vector<char16_t*> argv;
    StatusHandleObject handle;

    std::mutex writeLock;          // one writer at a time on the socket
    int fd = -1;
    int wake = -1;                 // eventfd: the dispatcher loop has news
};

Dispatcher& Instance() {
    static Dispatcher d;
    return d;
}

void Wake(Dispatcher& d) {
    if (d.wake >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(d.wake, &one, sizeof one);
        (void)n;
    }
}

bool Send(Dispatcher& d, const json& message) {
    std::lock_guard<std::mutex> guard(d.writeLock);
    return d.fd >= 0 && wire::SendJson(d.fd, message);
}

// Calls the registered handler; its result (Ex form) goes back to the manager.
uint32_t RunHandler(Dispatcher& d, uint32_t control, uint32_t eventType) {
    LPHANDLER_FUNCTION_EX ex;
    LPHANDLER_FUNCTION plain;
    void* context;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        ex = d.handlerEx;
        plain = d.handler;
        context = d.context;
    }
    if (ex != nullptr) return ex(control, eventType, nullptr, context);
    if (plain != nullptr) {
        plain(control);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

bool ControlSocketValid(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int domain = 0;
    socklen_t len = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

bool NameMatches(const char16_t* entry, const std::string& serviceName) {
    return entry != nullptr && wire::NameKey(wire::ToUtf8(entry)) == wire::NameKey(serviceName);
}

// The manager went away: ask the service to end as at a shutdown, and wait for it.
bool Orphaned(Dispatcher& d) {
    uint32_t accepted;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.connected = false;
        if (d.stopped) return true;
        accepted = d.status.dwControlsAccepted;
    }
    if (accepted & SERVICE_ACCEPT_SHUTDOWN)
        RunHandler(d, SERVICE_CONTROL_SHUTDOWN, 0);
    else if (accepted & SERVICE_ACCEPT_STOP)
        RunHandler(d, SERVICE_CONTROL_STOP, 0);
    std::unique_lock<std::mutex> guard(d.lock);
    return d.changed.wait_for(guard, kOrphanStopWait, [&] { return d.stopped; });
}

void ServiceThread(LPSERVICE_MAIN_FUNCTION main) {
    Dispatcher& d = Instance();
    main(static_cast<uint32_t>(d.args.size()), d.argv.data());
    std::lock_guard<std::mutex> guard(d.lock);
    d.mainReturned = true;
    d.changed.notify_all();
}

// Reads and runs manager requests until the service stopped or the connection ended.
// True when the service stopped.
bool Serve(Dispatcher& d, wire::LineReader& reader) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.stopped) return true;
        }
        if (!reader.HasLine()) {
            pollfd fds[2] = {{d.fd, POLLIN, 0}, {d.wake, POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return false;
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                ssize_t n = ::read(d.wake, &v, sizeof v);
                (void)n;
                continue;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        std::string line;
        if (!reader.ReadLine(line)) return false;
        json msg = json::parse(line, nullptr, false);
        if (!msg.is_object()) continue;
        if (msg.value("op", "") == "control") {
            uint32_t control = msg.value("control", 0u);
            uint32_t result = RunHandler(d, control, 0);
            Send(d, {{"op", "control-done"}, {"id", msg.value("id", 0u)}, {"result", result}});
        }
    }
}

}  // namespace

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    Dispatcher& d = Instance();
    const wire::Environment env = wire::ReadEnvironment();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.used) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        if (!env.serviceName || !ControlSocketValid(env.controlFd)) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return false;
        }
        if (table == nullptr || table[0].lpServiceProc == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        d.used = true;
        d.fd = env.controlFd;
    }
    wire::ForgetServiceEnvironment();
    ::fcntl(d.fd, F_SETFD, FD_CLOEXEC);
    d.wake = ::eventfd(0, EFD_CLOEXEC);

    wire::LineReader reader(d.fd);
    std::string line;
    json start;
    if (!Send(d, {{"op", "hello"}, {"pid", static_cast<long>(::getpid())}}) ||
        !reader.ReadLine(line) || !(start = json::parse(line, nullptr, false)).is_object() ||
        start.value("op", "") != "start") {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    const std::string serviceName = start.value("service", "");

    std::size_t count = 0;
    while (table[count].lpServiceProc != nullptr) ++count;
    const SERVICE_TABLE_ENTRY* entry = count == 1 ? &table[0] : nullptr;
    for (std::size_t i = 0; entry == nullptr && i < count; ++i)
        if (NameMatches(table[i].lpServiceName, serviceName)) entry = &table[i];
    if (entry == nullptr) {
        Send(d, {{"op", "start-failed"}, {"error", ERROR_SERVICE_NOT_IN_EXE}});
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return false;
    }

    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.name = wire::FromUtf8(serviceName);
        d.args.push_back(d.name);
        if (start.contains("args") && start["args"].is_array())
            for (const auto& a : start["args"])
                if (a.is_string()) d.args.push_back(wire::FromUtf8(a.get<std::string>()));
        for (auto& a : d.args) d.argv.push_back(a.data());
        d.argv.push_back(nullptr);
        d.status = SERVICE_STATUS{};
        d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        d.status.dwCurrentState = SERVICE_START_PENDING;
        d.active = true;
        d.connected = true;
    }
    // Reported before ServiceMain runs, so that its first status follows on the wire.
    Send(d, {{"op", "started"}});
    std::thread worker;
    try {
        worker = std::thread(ServiceThread, entry->lpServiceProc);
    } catch (const std::system_error&) {
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_NO_THREAD, 0, 0, 0};
        Send(d, {{"op", "status"}, {"status", wire::StatusToJson(s)}});
        std::lock_guard<std::mutex> guard(d.lock);
        d.active = false;
        SetLastError(ERROR_SERVICE_NO_THREAD);
        return false;
    }

    bool stopped = Serve(d, reader);
    if (!stopped) stopped = Orphaned(d);

    {
        std::unique_lock<std::mutex> guard(d.lock);
        d.active = false;
        bool done = d.changed.wait_for(guard, kServiceMainWait, [&] { return d.mainReturned; });
        guard.unlock();
        if (done)
            worker.join();
        else
            worker.detach();  // the process ends with it, as on Windows
    }
    {
        std::lock_guard<std::mutex> guard(d.writeLock);
        ::close(d.fd);
        d.fd = -1;
    }
    if (!stopped) {
        SetLastError(RPC_S_CALL_FAILED);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

namespace {

// Both forms register the one handler of the process's service; its name need not match
// (as for an own-process service). Exactly one of the two handlers is set.
SERVICE_STATUS_HANDLE RegisterHandler(LPHANDLER_FUNCTION_EX handlerEx, LPHANDLER_FUNCTION handler,
                                      void* context) {
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.active || d.stopped) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    if (handlerEx == nullptr && handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    d.handlerEx = handlerEx;
    d.handler = handler;
    d.context = context;
    SetLastError(ERROR_SUCCESS);
    return &d.handle;
}

}  // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char16_t* /*serviceName*/,
                                                   LPHANDLER_FUNCTION_EX handler, void* context) {
    return RegisterHandler(handler, nullptr, context);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char16_t* /*serviceName*/,
                                                 LPHANDLER_FUNCTION handler) {
    return RegisterHandler(nullptr, handler, nullptr);
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS& status) {
    Dispatcher& d = Instance();
    bool connected;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (statusHandle != &d.handle || !d.active || d.stopped) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        d.status = status;
        connected = d.connected;
    }
    // Sent before the stopped mark is set, so the report is out when the dispatcher returns.
    if (connected) Send(d, {{"op", "status"}, {"status", wire::StatusToJson(status)}});
    if (status.dwCurrentState == SERVICE_STOPPED) {
        std::lock_guard<std::mutex> guard(d.lock);
        d.stopped = true;
        d.changed.notify_all();
        Wake(d);
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace kivo::scm
