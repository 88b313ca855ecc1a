// kivo-sc: the command-line client of the service control manager, after sc.exe.
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"

namespace scm = kivo::scm;
using scm::wire::FromUtf8;
using scm::wire::ToUtf8;

namespace {

// Writes the help text to whichever stream it is given: main sends it to standard output with exit
// 0 when help is asked for, and to standard error with exit 1 (or 87 from GroupControl) when a
// command is malformed.
void Usage(std::ostream& out) {
    out << "Usage: kivo-sc <command> [arguments]\n"
           "\n"
           "  query <name>                 current status\n"
           "  start <name> [args...]       start the service (the arguments go to ServiceMain)\n"
           "  stop <name>                  send the stop control\n"
           "  delete <name>                mark the service for deletion\n"
           "  list                         every service and its state\n"
           "  config <name>                configuration, description and failure actions\n"
           "  history <name>               the status history since the manager started\n"
           "  shutdown                     system shutdown: SERVICE_CONTROL_SHUTDOWN to every service\n"
           "  create <name> binPath= <command line> [DisplayName= <text>]\n"
           "         [start= auto|demand|disabled] [type= own|share] [obj= <account>]\n"
           "  description <name> <text>    set the description\n"
           "  groupcontrol <name> yes|no   whether the manager folder's group may start, stop and\n"
           "                               control the service\n"
           "  failure <name> [reset= <seconds>|INFINITE] [command= <command line>]\n"
           "         actions= <type>/<delay ms>[/<type>/<delay ms>...]   (type: restart, run, reboot, \"\")\n"
           "\n"
           "The manager is found in $KIVO_SCM_DIR (default /var/lib/kivo-scm).\n"
           "Exit code: 0, or the Windows error code modulo 256 (1 when that is 0).\n";
}

// Reports a failed scm call on standard error and turns its Windows error code into the process
// exit code, so every command handler can end with `return Failed(...)`.
int Failed(const char* call, uint32_t code) {
    // Read before FormatErrorMessage and ManagerUnreachableHint run, so the line belongs to the
    // call that failed and not to a later one.
    const std::string detail = scm::LastFailureDetail();
    std::cerr << "[SC] " << call << " FAILED " << code << ":\n\n" << ToUtf8(scm::FormatErrorMessage(code)) << "\n";
    // The code alone does not say where the manager was looked for.
    if (const std::string hint = scm::ManagerUnreachableHint(); code == scm::RPC_S_SERVER_UNAVAILABLE && !hint.empty())
        std::cerr << "[SC] " << hint << "\n";
    // Printed last and only when the manager gave a reason in words, such as a program it will not
    // run.
    if (!detail.empty()) std::cerr << "[SC] " << detail << "\n";
    // Exit codes hold only 8 bits, so the code is reduced modulo 256: 1060 (service does not
    // exist) gives 36 and 1722 gives 186. A multiple of 256 would give 0 and read as success, so
    // it becomes 1.
    int rc = static_cast<int>(code % 256);
    return rc == 0 ? 1 : rc;
}

// Lower-case hex without a prefix; the callers that want "0x" add it themselves.
std::string Hex(uint32_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Maps the seven Windows states (1..7) to their names; any other value, including 0 from a
// default-built SERVICE_STATUS, prints UNKNOWN.
const char* StateName(uint32_t state) {
    switch (state) {
        case scm::SERVICE_STOPPED: return "STOPPED";
        case scm::SERVICE_START_PENDING: return "START_PENDING";
        case scm::SERVICE_STOP_PENDING: return "STOP_PENDING";
        case scm::SERVICE_RUNNING: return "RUNNING";
        case scm::SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case scm::SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case scm::SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

// The own-process bit is tested first, so SERVICE_WIN32 (0x30, both bits) prints
// WIN32_OWN_PROCESS. The interactive flag is appended on its own: 0x110 gives "WIN32_OWN_PROCESS
// (interactive)".
std::string TypeName(uint32_t type) {
    std::string out;
    if (type & scm::SERVICE_WIN32_OWN_PROCESS) out = "WIN32_OWN_PROCESS";
    else if (type & scm::SERVICE_WIN32_SHARE_PROCESS) out = "WIN32_SHARE_PROCESS";
    else out = "UNKNOWN";
    if (type & scm::SERVICE_INTERACTIVE_PROCESS) out += " (interactive)";
    return out;
}

// Start type number to name, UNKNOWN outside 0..4.
const char* StartName(uint32_t start) {
    switch (start) {
        case scm::SERVICE_BOOT_START: return "BOOT_START";
        case scm::SERVICE_SYSTEM_START: return "SYSTEM_START";
        case scm::SERVICE_AUTO_START: return "AUTO_START";
        case scm::SERVICE_DEMAND_START: return "DEMAND_START";
        case scm::SERVICE_DISABLED: return "DISABLED";
        default: return "UNKNOWN";
    }
}

// Error-control number to name, UNKNOWN outside 0..3.
const char* ErrorControlName(uint32_t e) {
    switch (e) {
        case scm::SERVICE_ERROR_IGNORE: return "IGNORE";
        case scm::SERVICE_ERROR_NORMAL: return "NORMAL";
        case scm::SERVICE_ERROR_SEVERE: return "SEVERE";
        case scm::SERVICE_ERROR_CRITICAL: return "CRITICAL";
        default: return "UNKNOWN";
    }
}

// Prints one service status as a block: numbers next to their names, then three of the
// accepted-control bits as words. PARAMCHANGE and PRESHUTDOWN are not shown, and the checkpoint
// and wait hint are printed in hex only.
void PrintStatus(const std::string& name, const scm::SERVICE_STATUS& s) {
    std::cout << "\nSERVICE_NAME: " << name << "\n"
              << "        TYPE               : " << Hex(s.dwServiceType) << "  " << TypeName(s.dwServiceType) << "\n"
              << "        STATE              : " << s.dwCurrentState << "  " << StateName(s.dwCurrentState) << "\n"
              << "                                ("
              << ((s.dwControlsAccepted & scm::SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE") << ", "
              << ((s.dwControlsAccepted & scm::SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE") << ", "
              << ((s.dwControlsAccepted & scm::SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN")
              << ")\n"
              << "        WIN32_EXIT_CODE    : " << s.dwWin32ExitCode << "  (0x" << Hex(s.dwWin32ExitCode) << ")\n"
              << "        SERVICE_EXIT_CODE  : " << s.dwServiceSpecificExitCode << "  (0x"
              << Hex(s.dwServiceSpecificExitCode) << ")\n"
              << "        CHECKPOINT         : 0x" << Hex(s.dwCheckPoint) << "\n"
              << "        WAIT_HINT          : 0x" << Hex(s.dwWaitHint) << "\n";
}

// Failure action type to the word Config prints; SC_ACTION_NONE and any unknown type both give
// NONE.
std::string ActionName(uint32_t type) {
    switch (type) {
        case scm::SC_ACTION_RESTART: return "RESTART";
        case scm::SC_ACTION_REBOOT: return "REBOOT";
        case scm::SC_ACTION_RUN_COMMAND: return "RUN PROCESS";
        default: return "NONE";
    }
}

// sc.exe style options: "key=" followed by the value as the next word.
bool Options(const std::vector<std::string>& words, std::size_t from,
             std::vector<std::pair<std::string, std::string>>& out) {
    // Each word from `from` on must contain '=', or parsing stops with false and the caller exits
    // 87. The value is either glued on ("start=auto") or the following word ("start= auto"), which
    // is then skipped. A repeated key yields two pairs in order, so the callers' loops let the
    // later one win.
    for (std::size_t i = from; i < words.size(); ++i) {
        std::string key = words[i];
        std::string value;
        auto eq = key.find('=');
        if (eq == std::string::npos) {
            std::cerr << "kivo-sc: expected key= value, got " << key << "\n";
            return false;
        }
        if (eq + 1 < key.size()) {
            value = key.substr(eq + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        }
        out.emplace_back(scm::wire::NameKey(key.substr(0, eq)), value);
    }
    return true;
}

// One command's handles. Members are destroyed in reverse order, so the service handle is closed
// before the manager handle it was opened through.
struct Session {
    scm::ServiceHandle manager;
    scm::ServiceHandle service;
};

// Returns 0 on success, otherwise Failed's exit code, which lets callers write `if (int rc =
// OpenManager(...)) return rc`.
int OpenManager(Session& s, uint32_t access = scm::SC_MANAGER_ALL_ACCESS) {
    s.manager.reset(scm::OpenSCManager(nullptr, nullptr, access));
    return s.manager ? 0 : Failed("OpenSCManager", scm::GetLastError());
}

// The manager is opened with connect-only access whatever the service access is, because the
// rights that matter go on the service handle. Both handles stay in the Session for the rest of
// the command.
int OpenService(Session& s, const std::string& name, uint32_t access = scm::SERVICE_ALL_ACCESS) {
    if (int rc = OpenManager(s, scm::SC_MANAGER_CONNECT)) return rc;
    std::u16string wide = FromUtf8(name);
    s.service.reset(scm::OpenService(s.manager, wide.c_str(), access));
    return s.service ? 0 : Failed("OpenService", scm::GetLastError());
}

// Asks only for SERVICE_QUERY_STATUS, which a member of the manager folder's group is allowed for
// every service.
int Query(const std::string& name) {
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_QUERY_STATUS)) return rc;
    scm::SERVICE_STATUS st;
    if (!scm::QueryServiceStatus(s.service, st)) return Failed("QueryServiceStatus", scm::GetLastError());
    PrintStatus(name, st);
    return 0;
}

// The extra words after the name go to ServiceMain after the service name. StartService returns
// once the dispatcher took the start, so the status printed is a snapshot, often START_PENDING. A
// failing query afterwards still exits 0, since the start itself succeeded.
int Start(const std::string& name, const std::vector<std::string>& args) {
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS)) return rc;
    std::vector<std::u16string> wide;
    for (const auto& a : args) wide.push_back(FromUtf8(a));
    if (!scm::StartService(s.service, wide)) return Failed("StartService", scm::GetLastError());
    scm::SERVICE_STATUS st;
    if (scm::QueryServiceStatus(s.service, st)) PrintStatus(name, st);
    return 0;
}

// ControlService fills the status even on a successful stop, so it is printed without a second
// query.
int Stop(const std::string& name) {
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS)) return rc;
    scm::SERVICE_STATUS st;
    if (!scm::ControlService(s.service, scm::SERVICE_CONTROL_STOP, st))
        return Failed("ControlService", scm::GetLastError());
    PrintStatus(name, st);
    return 0;
}

// Only marks the service; the entry goes once it is stopped and every handle, including this one
// (closed when the Session ends), is closed.
int Delete(const std::string& name) {
    Session s;
    if (int rc = OpenService(s, name, scm::DELETE)) return rc;
    if (!scm::DeleteService(s.service)) return Failed("DeleteService", scm::GetLastError());
    std::cout << "[SC] DeleteService SUCCESS\n";
    return 0;
}

// Needs only a manager handle with enumerate rights; only the name, display name and state of each
// service are printed.
int List() {
    Session s;
    if (int rc = OpenManager(s, scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_ENUMERATE_SERVICE)) return rc;
    std::vector<scm::ENUM_SERVICE_STATUS> list;
    if (!scm::EnumServicesStatus(s.manager, list)) return Failed("EnumServicesStatus", scm::GetLastError());
    for (const auto& e : list) {
        std::cout << "\nSERVICE_NAME: " << ToUtf8(e.lpServiceName) << "\n"
                  << "DISPLAY_NAME: " << ToUtf8(e.lpDisplayName) << "\n"
                  << "        STATE              : " << e.ServiceStatus.dwCurrentState << "  "
                  << StateName(e.ServiceStatus.dwCurrentState) << "\n";
    }
    return 0;
}

// All four queries run before anything is printed, so a failure in any of them exits without
// partial output. The description and failure-action queries are both reported as
// QueryServiceConfig2.
int Config(const std::string& name) {
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_QUERY_CONFIG)) return rc;
    scm::QUERY_SERVICE_CONFIG c;
    if (!scm::QueryServiceConfig(s.service, c)) return Failed("QueryServiceConfig", scm::GetLastError());
    std::u16string description;
    scm::SERVICE_FAILURE_ACTIONS f;
    if (!scm::QueryServiceDescription(s.service, description))
        return Failed("QueryServiceConfig2", scm::GetLastError());
    if (!scm::QueryServiceFailureActions(s.service, f)) return Failed("QueryServiceConfig2", scm::GetLastError());
    bool groupControl = false;
    if (!scm::QueryServiceGroupControl(s.service, groupControl))
        return Failed("QueryServiceGroupControl", scm::GetLastError());
    std::cout << "[SC] QueryServiceConfig SUCCESS\n\n"
              << "SERVICE_NAME: " << name << "\n"
              << "        TYPE               : " << Hex(c.dwServiceType) << "  " << TypeName(c.dwServiceType) << "\n"
              << "        START_TYPE         : " << c.dwStartType << "   " << StartName(c.dwStartType) << "\n"
              << "        ERROR_CONTROL      : " << c.dwErrorControl << "   " << ErrorControlName(c.dwErrorControl) << "\n"
              << "        BINARY_PATH_NAME   : " << ToUtf8(c.lpBinaryPathName) << "\n"
              << "        LOAD_ORDER_GROUP   : " << ToUtf8(c.lpLoadOrderGroup) << "\n"
              << "        TAG                : " << c.dwTagId << "\n"
              << "        DISPLAY_NAME       : " << ToUtf8(c.lpDisplayName) << "\n"
              << "        DEPENDENCIES       : " << ToUtf8(c.lpDependencies) << "\n"
              << "        SERVICE_START_NAME : " << ToUtf8(c.lpServiceStartName) << "\n"
              << "        DESCRIPTION        : " << ToUtf8(description) << "\n"
              << "        GROUP_CONTROL      : " << (groupControl ? "TRUE" : "FALSE") << "\n"
              << "        RESET_PERIOD (in seconds)    : "
              << (f.dwResetPeriod == scm::INFINITE ? std::string("INFINITE") : std::to_string(f.dwResetPeriod)) << "\n"
              << "        REBOOT_MESSAGE               : " << ToUtf8(f.lpRebootMsg) << "\n"
              << "        COMMAND_LINE                 : " << ToUtf8(f.lpCommand) << "\n"
              << "        FAILURE_ACTIONS              :";
    // The first action goes on the FAILURE_ACTIONS line and each later one on a continuation line
    // indented under it. An empty list leaves the label followed only by the line break.
    bool first = true;
    for (const auto& a : f.lpsaActions) {
        std::cout << (first ? " " : "\n                                       ") << ActionName(a.Type)
                  << " -- Delay = " << a.Delay << " milliseconds.";
        first = false;
    }
    std::cout << "\n";
    return 0;
}

// Prints one row per history entry in a fixed-width table, oldest first as the manager returns
// them.
int History(const std::string& name) {
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_QUERY_STATUS)) return rc;
    std::vector<scm::StatusRecord> history;
    if (!scm::QueryServiceStatusHistory(s.service, history))
        return Failed("QueryServiceStatusHistory", scm::GetLastError());
    std::cout << "SERVICE_NAME: " << name << "\n"
              << "TIME                     BY       STATE              CHECKPOINT  WAIT_HINT  "
                 "CONTROLS  WIN32_EXIT_CODE\n";
    for (const auto& r : history) {
        // Integer division splits the milliseconds: timeMs 12345 gives 12 seconds for the clock
        // time and 345 for the fraction.
        std::time_t secs = static_cast<std::time_t>(r.timeMs / 1000);
        // Zero-initialised so strftime has defined fields even if localtime_r fills nothing; its
        // result is not checked.
        std::tm local{};
        ::localtime_r(&secs, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::ostringstream state;
        state << r.status.dwCurrentState << "  " << StateName(r.status.dwCurrentState);
        // setw affects only the next item, so it is repeated per column. The fill goes back to ' '
        // after the zero-padded milliseconds (5 prints ".005"). std::left aligns the columns, and
        // std::right is restored at the end of the row.
        std::cout << stamp << "." << std::setw(3) << std::setfill('0') << (r.timeMs % 1000) << std::setfill(' ')
                  << "  " << std::left << std::setw(9) << (r.byService ? "service" : "manager") << std::setw(19)
                  << state.str() << std::setw(12) << r.status.dwCheckPoint << std::setw(11) << r.status.dwWaitHint
                  << std::setw(10) << ("0x" + Hex(r.status.dwControlsAccepted)) << r.status.dwWin32ExitCode
                  << std::right << "\n";
    }
    return 0;
}

// Needs full manager access; SUCCESS is printed only after the manager reports the services
// stopped or its shutdown time passed.
int Shutdown() {
    Session s;
    if (int rc = OpenManager(s)) return rc;
    if (!scm::NotifySystemShutdown(s.manager)) return Failed("Shutdown", scm::GetLastError());
    std::cout << "[SC] Shutdown SUCCESS\n";
    return 0;
}

// Options start at index 2, after "create" and the name. Defaults are demand start and own
// process. A bad start= or type= value goes through Failed as error 87; an unknown key exits 87
// directly. binPath is not checked here, so an empty one reaches CreateService, which rejects it
// with 87.
int Create(const std::string& name, const std::vector<std::string>& words) {
    std::vector<std::pair<std::string, std::string>> opts;
    if (!Options(words, 2, opts)) return 87;
    std::string bin, display, account;
    uint32_t start = scm::SERVICE_DEMAND_START, type = scm::SERVICE_WIN32_OWN_PROCESS;
    for (const auto& [k, v] : opts) {
        if (k == "binpath") bin = v;
        else if (k == "displayname") display = v;
        else if (k == "obj") account = v;
        else if (k == "start") {
            std::string l = scm::wire::NameKey(v);
            if (l == "auto") start = scm::SERVICE_AUTO_START;
            else if (l == "demand") start = scm::SERVICE_DEMAND_START;
            else if (l == "disabled") start = scm::SERVICE_DISABLED;
            else return Failed("CreateService", scm::ERROR_INVALID_PARAMETER);
        } else if (k == "type") {
            std::string l = scm::wire::NameKey(v);
            if (l == "own") type = scm::SERVICE_WIN32_OWN_PROCESS;
            else if (l == "share") type = scm::SERVICE_WIN32_SHARE_PROCESS;
            else return Failed("CreateService", scm::ERROR_INVALID_PARAMETER);
        } else {
            std::cerr << "kivo-sc: unknown option " << k << "=\n";
            return 87;
        }
    }
    Session s;
    if (int rc = OpenManager(s)) return rc;
    // The UTF-16 copies are named locals because their c_str pointers must stay valid for the
    // whole CreateService call.
    std::u16string wname = FromUtf8(name), wdisplay = FromUtf8(display), wbin = FromUtf8(bin),
                   waccount = FromUtf8(account);
    // An empty display name or account is passed as null so the manager applies its defaults
    // (LocalSystem for the account). The error control is always NORMAL, and there is no load
    // order group, tag or dependencies.
    s.service.reset(scm::CreateService(s.manager, wname.c_str(), display.empty() ? nullptr : wdisplay.c_str(),
                                       scm::SERVICE_ALL_ACCESS, type, start, scm::SERVICE_ERROR_NORMAL, wbin.c_str(),
                                       nullptr, nullptr, nullptr, account.empty() ? nullptr : waccount.c_str()));
    if (!s.service) return Failed("CreateService", scm::GetLastError());
    std::cout << "[SC] CreateService SUCCESS\n";
    return 0;
}

// The text is stored as given; an empty argument ("") sets an empty description.
int Description(const std::string& name, const std::string& text) {
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_CHANGE_CONFIG)) return rc;
    if (!scm::ChangeServiceDescription(s.service, FromUtf8(text)))
        return Failed("ChangeServiceConfig2", scm::GetLastError());
    std::cout << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
}

int GroupControl(const std::string& name, const std::string& value) {
    // The value is checked before the manager is contacted, so a bad word never opens a
    // connection.
    const std::string v = scm::wire::NameKey(value);
    if (v != "yes" && v != "no") {
        Usage(std::cerr);
        return 87;
    }
    Session s;
    // Needs SERVICE_CHANGE_CONFIG, which only root has, so for a group member the call fails with
    // access denied.
    if (int rc = OpenService(s, name, scm::SERVICE_CHANGE_CONFIG)) return rc;
    if (!scm::ChangeServiceGroupControl(s.service, v == "yes"))
        return Failed("ChangeServiceGroupControl", scm::GetLastError());
    std::cout << "[SC] ChangeServiceGroupControl SUCCESS\n";
    return 0;
}

// Reads the current failure actions and changes only the options given, so `failure svc reset= 60`
// keeps the existing actions and command. Options are parsed before the manager is contacted.
int Failure(const std::string& name, const std::vector<std::string>& words) {
    std::vector<std::pair<std::string, std::string>> opts;
    if (!Options(words, 2, opts)) return 87;
    scm::SERVICE_FAILURE_ACTIONS f;
    Session s;
    if (int rc = OpenService(s, name, scm::SERVICE_CHANGE_CONFIG | scm::SERVICE_START | scm::SERVICE_QUERY_CONFIG))
        return rc;
    if (!scm::QueryServiceFailureActions(s.service, f)) return Failed("QueryServiceConfig2", scm::GetLastError());
    for (const auto& [k, v] : opts) {
        if (k == "reset") {
            // "INFINITE" in any letter case NameKey folds becomes the never-reset marker. Anything
            // else goes through stoul, which throws on non-numbers; main catches that and exits
            // 87.
            f.dwResetPeriod = scm::wire::NameKey(v) == "infinite" ? scm::INFINITE
                                                                  : static_cast<uint32_t>(std::stoul(v));
        } else if (k == "command") {
            f.lpCommand = FromUtf8(v);
        } else if (k == "reboot") {
            f.lpRebootMsg = FromUtf8(v);
        } else if (k == "actions") {
            // actions= replaces the whole list. "restart/60000/run/1000" splits into four parts,
            // giving two actions. getline yields no empty last part, so "restart/60000/" still has
            // two parts, while "restart" alone has an odd count and fails with 87.
            f.lpsaActions.clear();
            std::vector<std::string> parts;
            std::stringstream in(v);
            for (std::string p; std::getline(in, p, '/');) parts.push_back(p);
            if (parts.size() % 2 != 0) return Failed("ChangeServiceConfig2", scm::ERROR_INVALID_PARAMETER);
            for (std::size_t i = 0; i < parts.size(); i += 2) {
                std::string t = scm::wire::NameKey(parts[i]);
                // An empty type ("/5000") or any unrecognised word becomes SC_ACTION_NONE with its
                // delay kept; only the delay must be numeric.
                uint32_t type = t == "restart" ? scm::SC_ACTION_RESTART
                                : t == "run"   ? scm::SC_ACTION_RUN_COMMAND
                                : t == "reboot" ? scm::SC_ACTION_REBOOT
                                                : scm::SC_ACTION_NONE;
                f.lpsaActions.push_back({type, static_cast<uint32_t>(std::stoul(parts[i + 1]))});
            }
        } else {
            std::cerr << "kivo-sc: unknown option " << k << "=\n";
            return 87;
        }
    }
    // The whole record, merged from old and new values, is written back in one call.
    if (!scm::ChangeServiceFailureActions(s.service, f)) return Failed("ChangeServiceConfig2", scm::GetLastError());
    std::cout << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is dropped, so words[0] is the command and words[1] the service name.
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        Usage(std::cerr);
        return 1;
    }
    const std::string& cmd = words[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        Usage(std::cout);
        return 0;
    }
    // Most commands need an exact word count; start, create and failure take any count from two
    // up. Anything unmatched falls through to the usage text and exit 1.
    try {
        if (cmd == "list" && words.size() == 1) return List();
        if (cmd == "shutdown" && words.size() == 1) return Shutdown();
        if (words.size() >= 2) {
            const std::string& name = words[1];
            if (cmd == "query" && words.size() == 2) return Query(name);
            // Every word after the name goes to the service as a start argument.
            if (cmd == "start") return Start(name, {words.begin() + 2, words.end()});
            if (cmd == "stop" && words.size() == 2) return Stop(name);
            if (cmd == "delete" && words.size() == 2) return Delete(name);
            if (cmd == "config" && words.size() == 2) return Config(name);
            if (cmd == "history" && words.size() == 2) return History(name);
            // create and failure get the whole word list because their option parsing counts from
            // index 2.
            if (cmd == "create") return Create(name, words);
            if (cmd == "description" && words.size() == 3) return Description(name, words[2]);
            if (cmd == "groupcontrol" && words.size() == 3) return GroupControl(name, words[2]);
            if (cmd == "failure") return Failure(name, words);
        }
    } catch (const std::exception& e) {  // a number that does not parse
        std::cerr << "kivo-sc: " << e.what() << "\n";
        // 87 is ERROR_INVALID_PARAMETER, the same exit code the other argument errors use.
        return 87;
    }
    Usage(std::cerr);
    return 1;
}
