#pragma once
// Service control manager: the client calls (manager and service handles) and the
// service-side calls (dispatcher, control handler, status reports), shaped after their
// Win32 namesakes and carrying Windows' numbers for states, controls, start types,
// access rights and error codes.
//
// The manager is the daemon kivo-scmd; every handle owns its own connection to it over
// the Unix socket <KIVO_SCM_DIR>/scm.sock (default folder /var/lib/kivo-scm). A handle
// outlives a restart of the manager: the next call on it connects anew and opens it again
// by the same request (a service handle by the service's name), so a program that keeps
// its handles sees the new manager's state. While no manager runs, calls fail with
// RPC_S_SERVER_UNAVAILABLE. A request that the lost manager may have carried out is not
// made again unless it changes nothing; it fails with RPC_S_CALL_FAILED. Only root
// and members of the folder's group are let in; anyone else gets ERROR_ACCESS_DENIED.
// Root (and the manager's own user) may do everything. A member of the folder's group may
// enumerate and query every service, and start, stop and control a service whose
// configuration grants it (ChangeServiceGroupControl); a handle it opens carries only those
// rights whatever it asked for, so the calls beyond them fail with ERROR_ACCESS_DENIED.
//
// Texts are UTF-16. Service names compare case-insensitively (ASCII letters).
// A failing call returns false / nullptr and sets the calling thread's last error.
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::scm {

// ---- handles -------------------------------------------------------------------------

struct ScHandleObject;                 // opaque; owns a connection to the manager
using SC_HANDLE = ScHandleObject*;     // manager or service handle

struct StatusHandleObject;             // opaque; one per service of the running process
using SERVICE_STATUS_HANDLE = StatusHandleObject*;

// ---- constants -----------------------------------------------------------------------

// Service types.
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr uint32_t SERVICE_WIN32 = 0x00000030;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

// Error control.
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

// "Leave unchanged" for ChangeServiceConfig.
inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Current states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;  // sent by the manager only
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr uint32_t SERVICE_CONTROL_PRESHUTDOWN = 0x0F;  // not sent here
// User-defined controls: 128..255.

// Controls accepted (SERVICE_STATUS::dwControlsAccepted).
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x001;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x008;
inline constexpr uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Access rights of a manager handle.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service handle.
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Failure action types.
inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;
inline constexpr uint32_t SC_ACTION_REBOOT = 2;      // recorded, never carried out
inline constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;      // reset period: never reset

// Error codes (Windows' values).
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;  // the manager's socket path is too long
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_DUPLICATE_SERVICE_NAME = 1078;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr uint32_t ERROR_SHUTDOWN_IN_PROGRESS = 1115;
inline constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;  // the manager cannot be reached
inline constexpr uint32_t RPC_S_CALL_FAILED = 1726;         // the connection broke mid-call

// ---- records -------------------------------------------------------------------------

struct SERVICE_STATUS {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// QueryServiceConfig's record (QUERY_SERVICE_CONFIGW with owned strings).
struct QUERY_SERVICE_CONFIG {
    uint32_t dwServiceType = 0;
    uint32_t dwStartType = 0;
    uint32_t dwErrorControl = 0;
    std::u16string lpBinaryPathName;    // the command line the manager runs
    std::u16string lpLoadOrderGroup;
    uint32_t dwTagId = 0;
    std::u16string lpDependencies;      // stored, not acted on
    std::u16string lpServiceStartName;  // account; "LocalSystem" when none was given
    std::u16string lpDisplayName;
};

struct SC_ACTION {
    uint32_t Type = SC_ACTION_NONE;
    uint32_t Delay = 0;  // milliseconds
};

// SERVICE_FAILURE_ACTIONSW. The n-th consecutive failure (process ended without having
// reported SERVICE_STOPPED) takes action min(n, count) - 1; the count goes back to zero
// after a client's StartService, and after dwResetPeriod seconds without failure.
struct SERVICE_FAILURE_ACTIONS {
    uint32_t dwResetPeriod = INFINITE;  // seconds
    std::u16string lpRebootMsg;
    std::u16string lpCommand;           // command line of SC_ACTION_RUN_COMMAND
    std::vector<SC_ACTION> lpsaActions;
};

// ENUM_SERVICE_STATUSW.
struct ENUM_SERVICE_STATUS {
    std::u16string lpServiceName;
    std::u16string lpDisplayName;
    SERVICE_STATUS ServiceStatus;
};

// One entry of a service's status history, oldest first.
struct StatusRecord {
    SERVICE_STATUS status;
    int64_t timeMs = 0;          // wall clock, milliseconds since 1970-01-01 UTC
    bool byService = false;      // reported by the service (SetServiceStatus), not by the manager
};

// ---- last error (per thread) ---------------------------------------------------------

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Windows' English message for an error code (FormatMessage of the system table);
// "Unknown error <code>." for codes outside the table.
std::u16string FormatErrorMessage(uint32_t code);

// ---- client calls --------------------------------------------------------------------

// When the last call on this thread failed with RPC_S_SERVER_UNAVAILABLE because no
// manager listened on its socket: one line (UTF-8, without line break) that names the
// socket tried and says how to start the manager there. Empty otherwise.
std::string ManagerUnreachableHint();

// When the manager said in words why the last call on this thread failed (a program it
// will not run, naming the file and the rule): that line (UTF-8). Empty otherwise.
std::string LastFailureDetail();

// Local machine only: machineName must be null, empty, "." or this host's name
// (leading "\\" allowed), else RPC_S_SERVER_UNAVAILABLE. databaseName: null or
// "ServicesActive". Fails with ERROR_ACCESS_DENIED for a caller outside root and the
// folder's group, RPC_S_SERVER_UNAVAILABLE when no manager listens,
// ERROR_FILENAME_EXCED_RANGE when the socket path is longer than a Unix socket address
// holds (107 bytes; the reason also goes to standard error).
SC_HANDLE OpenSCManager(const char16_t* machineName = nullptr,
                        const char16_t* databaseName = nullptr,
                        uint32_t desiredAccess = SC_MANAGER_ALL_ACCESS);

// serviceStartName: null, "LocalSystem" (the manager's own account) or a local user name
// (".\\user" allowed); the password is ignored. Returns a service handle with
// desiredAccess. Errors: 1073 exists, 1072 marked for deletion, 1078 display name taken,
// 123 bad name, 87 bad value or empty command line, 1057 unknown account.
SC_HANDLE CreateService(SC_HANDLE scManager, const char16_t* serviceName,
                        const char16_t* displayName, uint32_t desiredAccess,
                        uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                        const char16_t* binaryPathName,
                        const char16_t* loadOrderGroup = nullptr, uint32_t* tagId = nullptr,
                        const char16_t* dependencies = nullptr,
                        const char16_t* serviceStartName = nullptr,
                        const char16_t* password = nullptr);

// Works for a service marked for deletion until it is removed. 1060 when none.
// A handle to a service marked for deletion keeps working until it is closed, also after
// a restart of the manager, which forgets such a service: from then on the handle reads
// the service stopped, ControlService fails with 1062 and every other call with 1072,
// even when a new service of the same name has been made meanwhile.
SC_HANDLE OpenService(SC_HANDLE scManager, const char16_t* serviceName,
                      uint32_t desiredAccess);

// Marks for deletion (1072 when already marked); the entry goes once the service is
// stopped and every handle to it is closed.
bool DeleteService(SC_HANDLE service);

// Runs the service's command line; returns once its dispatcher has taken the start
// (state START_PENDING or later). argv goes to ServiceMain after the service name.
// Errors: 1056 already running, 1058 disabled, 1072 marked for deletion, 1053 the
// dispatcher did not connect in time, 1067 the process ended before it connected,
// 2/5/193 the program cannot be run, 1083 the program does not hold the service.
bool StartService(SC_HANDLE service, uint32_t argc = 0, const char16_t** argv = nullptr);
bool StartService(SC_HANDLE service, const std::vector<std::u16string>& args);

// Sends a control to the service's handler and returns, in status, the status after the
// handler returned (also filled on 1061/1062/1052). 1062 stopped, 1061 the service is
// start- or stop-pending, 1052 the service does not accept the control, 87
// SERVICE_CONTROL_SHUTDOWN or an unknown code, 1053 the handler did not return in time;
// a non-zero result of a HandlerEx is returned as the error.
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS& status);

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS& status);
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG& config);

// Arguments SERVICE_NO_CHANGE / nullptr leave a value as it is.
bool ChangeServiceConfig(SC_HANDLE service, uint32_t serviceType, uint32_t startType,
                         uint32_t errorControl, const char16_t* binaryPathName,
                         const char16_t* loadOrderGroup, uint32_t* tagId,
                         const char16_t* dependencies, const char16_t* serviceStartName,
                         const char16_t* password, const char16_t* displayName);

// QueryServiceConfig2 / ChangeServiceConfig2, description level. Empty when none.
bool QueryServiceDescription(SC_HANDLE service, std::u16string& description);
bool ChangeServiceDescription(SC_HANDLE service, const std::u16string& description);

// QueryServiceConfig2 / ChangeServiceConfig2, failure-actions level.
bool QueryServiceFailureActions(SC_HANDLE service, SERVICE_FAILURE_ACTIONS& actions);
bool ChangeServiceFailureActions(SC_HANDLE service, const SERVICE_FAILURE_ACTIONS& actions);

// Whether the folder's group may start, stop and control the service (its access list on
// the platform we stand in for). Off for a new service; changing it needs
// SERVICE_CHANGE_CONFIG, which only root has.
bool QueryServiceGroupControl(SC_HANDLE service, bool& granted);
bool ChangeServiceGroupControl(SC_HANDLE service, bool granted);

// Every service, sorted by name (needs SC_MANAGER_ENUMERATE_SERVICE).
bool EnumServicesStatus(SC_HANDLE scManager, std::vector<ENUM_SERVICE_STATUS>& services);

// The status history of the service since the manager started (the last 1000 entries).
bool QueryServiceStatusHistory(SC_HANDLE service, std::vector<StatusRecord>& history);

// System shutdown: SERVICE_CONTROL_SHUTDOWN goes to every running service that accepts
// it; returns when they have all stopped or the manager's shutdown time has passed, after
// which every service process still alive is killed, as the system would. The manager
// goes on running afterwards. Needs SC_MANAGER_ALL_ACCESS.
bool NotifySystemShutdown(SC_HANDLE scManager);

// Closes a manager or service handle (it counts no longer towards a pending delete).
bool CloseServiceHandle(SC_HANDLE handle);

// Scoped holder of one manager or service handle; closes it when not null. Not copied.
class ServiceHandle {
public:
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
    ~ServiceHandle() { reset(); }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ServiceHandle(ServiceHandle&& o) noexcept : h_(o.release()) {}
    ServiceHandle& operator=(ServiceHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    SC_HANDLE get() const { return h_; }
    operator SC_HANDLE() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    SC_HANDLE release() {
        SC_HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(SC_HANDLE h = nullptr) {
        if (h_ != nullptr) CloseServiceHandle(h_);
        h_ = h;
    }

private:
    SC_HANDLE h_ = nullptr;
};

// ---- service side --------------------------------------------------------------------
//
//   SERVICE_STATUS_HANDLE h;
//   uint32_t Handler(uint32_t control, uint32_t, void*, void* ctx) { ... return NO_ERROR; }
//   void Main(uint32_t argc, char16_t** argv) {
//       h = RegisterServiceCtrlHandlerEx(argv[0], Handler, ctx);
//       SetServiceStatus(h, {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 3000});
//       ... SERVICE_RUNNING with SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN ...
//       ... SERVICE_STOPPED when done ...
//   }
//   SERVICE_TABLE_ENTRY table[] = {{u"Name", Main}, {nullptr, nullptr}};
//   if (!StartServiceCtrlDispatcher(table)) ... GetLastError() == 1063: not started by the manager
//
// A process started by the manager finds it through KIVO_SCM_SERVICE and
// KIVO_SCM_CONTROL_FD; the dispatcher removes both from the environment (unsetenv, so
// call it before other threads read the environment) so that child programs do not
// take them for theirs. The service's stdout and stderr go to <dir>/logs/<name>.log.

using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, char16_t** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);
using LPHANDLER_FUNCTION_EX = uint32_t (*)(uint32_t control, uint32_t eventType,
                                           void* eventData, void* context);

struct SERVICE_TABLE_ENTRY {
    const char16_t* lpServiceName;   // ignored when the table holds one entry
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// Runs on the calling thread until every service of the process has reported
// SERVICE_STOPPED, then waits up to 5 s for ServiceMain to return and returns true.
// (A ServiceMain still running then is left detached: end the process with _exit, since
// exit's static destructors may block on what that thread waits for.) The table ends with {nullptr, nullptr}. Each
// process runs the one service the manager started it for: the entry of that name, or
// the only entry. ServiceMain runs on a new thread with argv[0] = the service name, then
// the start arguments; control requests run the registered handler on this thread.
// Fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not
// started by the manager, ERROR_SERVICE_ALREADY_RUNNING when called a second time.
// When the connection to the manager is lost (the manager died), the handler gets
// SERVICE_CONTROL_SHUTDOWN if accepted, else SERVICE_CONTROL_STOP if accepted; the
// dispatcher then waits up to 30 s for SERVICE_STOPPED and returns (false with
// RPC_S_CALL_FAILED when the service did not stop).
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* serviceTable);

// Registers the service's control handler; call from ServiceMain before the first
// status report. The name is not checked when the process holds one service.
// Errors: ERROR_SERVICE_NOT_IN_EXE (no dispatcher runs or no such service here).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char16_t* serviceName,
                                                   LPHANDLER_FUNCTION_EX handler,
                                                   void* context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char16_t* serviceName,
                                                 LPHANDLER_FUNCTION handler);

// Reports the whole status to the manager (any thread). ERROR_INVALID_DATA for a state
// outside 1..7, ERROR_INVALID_HANDLE for an unknown handle or one whose service already
// reported SERVICE_STOPPED. After the connection is lost the report is kept locally and
// succeeds.
bool SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS& status);

}  // namespace kivo::scm
