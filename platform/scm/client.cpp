// Client side: each handle owns one connection to kivo-scmd and makes one request at a
// time on it (a mutex per handle lets several threads share a handle).
//
// The manager may be restarted under a running program, which on the platform we stand
// in for never happens: so a handle remembers how it was opened, and a call that finds
// its connection gone opens it again by the same request on a new one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"

using nlohmann::json;

namespace kivo::scm {

struct ScHandleObject {
    ScHandleObject(int f, json how, bool mgr, uint32_t acc)
        : fd(f), open(std::move(how)), manager(mgr), access(acc), reader(f) {}
    ~ScHandleObject() { Disconnect(); }
    void Disconnect() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;             // -1 while the connection is lost
    const json open;    // the request that opens the handle on a new connection
    const bool manager;
    const uint32_t access;
    // The service went with a manager that had it marked for deletion: the handle answers
    // as one to a deleted, stopped service until it is closed.
    bool deleted = false;
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;  // as last reported, for those answers
    std::mutex lock;
    wire::LineReader reader;
};

namespace {

// Live handles, so that a closed or foreign pointer is refused with ERROR_INVALID_HANDLE.
struct HandleTable {
    std::mutex lock;
    std::unordered_set<ScHandleObject*> live;
};
HandleTable& Handles() {
    static HandleTable table;
    return table;
}

// The socket of the last connection on this thread that found no manager; empty after one
// that did (it names the socket in ManagerUnreachableHint).
thread_local std::string unreachableSocket;
// The manager's own words on why the last call on this thread failed, when it gave any.
thread_local std::string failureDetail;

bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Connects to the manager; -1 with the last error set when it cannot.
int Connect() {
    const std::string path = wire::SocketPath(wire::ReadEnvironment().dir);
    unreachableSocket.clear();
    failureDetail.clear();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::string problem = wire::SocketPathProblem(path); !problem.empty()) {
        // The code alone would not say which limit; the line names it for whoever reads.
        std::cerr << "kivo-scm: " << problem << std::endl;
        Fail(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        if (e == EACCES || e == EPERM) {
            Fail(ERROR_ACCESS_DENIED);
        } else {
            Fail(RPC_S_SERVER_UNAVAILABLE);
            unreachableSocket = path;
        }
        return -1;
    }
    return fd;
}

// How a request fared on a connection.
enum class Sent {
    Answered,
    NotSent,     // the manager never got the whole request: it did nothing
    Unanswered,  // it may have acted on it
};

Sent Transact(int fd, wire::LineReader& reader, const json& request, json& reply) {
    if (fd < 0 || !wire::SendJson(fd, request)) return Sent::NotSent;
    std::string line;
    if (!reader.ReadLine(line)) return Sent::Unanswered;
    reply = json::parse(line, nullptr, false);
    return Sent::Answered;
}

// The call's result from the manager's answer: the answer when it says ok; otherwise
// nothing, with the last error from it (or RPC_S_CALL_FAILED) and the answer in `failed`.
std::optional<json> Outcome(json reply, json* failed) {
    failureDetail.clear();
    if (reply.is_discarded() || !reply.is_object()) {
        SetLastError(RPC_S_CALL_FAILED);
        return std::nullopt;
    }
    if (reply.value("ok", false)) {
        SetLastError(ERROR_SUCCESS);
        return reply;
    }
    SetLastError(reply.value("error", static_cast<uint32_t>(RPC_S_CALL_FAILED)));
    if (const auto detail = reply.find("detail"); detail != reply.end() && detail->is_string())
        failureDetail = detail->get<std::string>();
    if (failed != nullptr) *failed = std::move(reply);
    return std::nullopt;
}

// One request and its answer on a connection that is not opened again.
std::optional<json> Exchange(int fd, wire::LineReader& reader, const json& request, json* failed = nullptr) {
    json reply;
    if (Transact(fd, reader, request, reply) != Sent::Answered) {
        SetLastError(RPC_S_CALL_FAILED);
        return std::nullopt;
    }
    return Outcome(std::move(reply), failed);
}

// A new handle on its own connection, opened with `request`; `reopen` opens it again.
ScHandleObject* OpenHandle(const json& request, json reopen, bool manager, uint32_t access) {
    int fd = Connect();
    if (fd < 0) return nullptr;
    auto h = std::make_unique<ScHandleObject>(fd, std::move(reopen), manager, access);
    if (!Exchange(h->fd, h->reader, request)) return nullptr;  // destructor closes fd
    std::lock_guard<std::mutex> guard(Handles().lock);
    Handles().live.insert(h.get());
    SetLastError(ERROR_SUCCESS);
    return h.release();
}

bool IsLive(ScHandleObject* h) {
    std::lock_guard<std::mutex> guard(Handles().lock);
    return h != nullptr && Handles().live.count(h) != 0;
}

// The manager never speaks unasked, so anything to read between requests is the end of
// the connection: that manager has gone.
bool ConnectionEnded(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Opens the handle again on a new connection. False with the last error set when that
// fails; a service the manager no longer knows leaves the handle deleted.
bool Reopen(ScHandleObject& h) {
    h.Disconnect();
    int fd = Connect();
    if (fd < 0) return false;
    wire::LineReader reader(fd);
    if (!Exchange(fd, reader, h.open)) {
        ::close(fd);
        if (!h.manager && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) h.deleted = true;
        return false;
    }
    h.fd = fd;
    h.reader = std::move(reader);
    return true;
}

// What a handle to a deleted service answers: the service is stopped and takes no change.
json DeletedServiceReply(const ScHandleObject& h, const std::string& op) {
    SERVICE_STATUS stopped;
    stopped.dwServiceType = h.serviceType;
    stopped.dwCurrentState = SERVICE_STOPPED;
    const json status = wire::StatusToJson(stopped);
    if (op == "status") return {{"ok", true}, {"status", status}};
    if (op == "control") return {{"ok", false}, {"error", ERROR_SERVICE_NOT_ACTIVE}, {"status", status}};
    return {{"ok", false}, {"error", ERROR_SERVICE_MARKED_FOR_DELETE}};
}

// Requests that change nothing, so that asking twice is harmless.
bool ChangesNothing(const std::string& op) {
    return op == "status" || op == "config" || op == "description" || op == "failure-actions" ||
           op == "group-control" || op == "enum" || op == "history";
}

// A request on an existing handle of the expected kind. A connection found ended is
// opened again first; one that breaks under the request is opened again and the request
// made once more when the manager cannot have acted on it, or when it changes nothing.
std::optional<json> Call(SC_HANDLE h, bool manager, const json& request, json* failed = nullptr) {
    if (!IsLive(h) || h->manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    const std::string op = request.value("op", "");
    std::lock_guard<std::mutex> guard(h->lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!h->deleted && (h->fd < 0 || ConnectionEnded(h->fd)) && !Reopen(*h) && !h->deleted)
            return std::nullopt;
        if (h->deleted) return Outcome(DeletedServiceReply(*h, op), failed);
        json reply;
        const Sent sent = Transact(h->fd, h->reader, request, reply);
        if (sent == Sent::Answered) {
            if (reply.is_object() && reply.contains("status"))
                h->serviceType = wire::StatusFromJson(reply["status"]).dwServiceType;
            return Outcome(std::move(reply), failed);
        }
        h->Disconnect();
        if (sent == Sent::Unanswered && !ChangesNothing(op)) break;
    }
    SetLastError(RPC_S_CALL_FAILED);
    return std::nullopt;
}

void PutText(json& j, const char* key, const char16_t* text) {
    if (text != nullptr) j[key] = wire::ToUtf8(text);
}

std::u16string Text(const json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? wire::FromUtf8(it->get<std::string>())
                                              : std::u16string();
}

uint32_t Number(const json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_number_unsigned()) ? it->get<uint32_t>() : 0u;
}

bool LocalMachine(const char16_t* machineName) {
    if (machineName == nullptr || *machineName == u'\0') return true;
    std::string name = wire::ToUtf8(machineName);
    while (!name.empty() && name.front() == '\\') name.erase(0, 1);
    if (name == "." || wire::NameKey(name) == "localhost") return true;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return false;
    return wire::NameKey(name) == wire::NameKey(host);
}

}  // namespace

std::string ManagerUnreachableHint() {
    if (GetLastError() != RPC_S_SERVER_UNAVAILABLE || unreachableSocket.empty()) return {};
    const std::string dir = unreachableSocket.substr(0, unreachableSocket.rfind('/'));
    return "no service manager listens on " + unreachableSocket + "; start one as root with \"kivo-scmd --dir " +
           dir + "\", or set " + wire::kEnvDir + " to the folder of the one that runs";
}

std::string LastFailureDetail() { return GetLastError() == ERROR_SUCCESS ? std::string() : failureDetail; }

SC_HANDLE OpenSCManager(const char16_t* machineName, const char16_t* databaseName,
                        uint32_t desiredAccess) {
    unreachableSocket.clear();
    if (!LocalMachine(machineName)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (databaseName != nullptr && *databaseName != u'\0' &&
        wire::NameKey(wire::ToUtf8(databaseName)) != "servicesactive") {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const json open = {{"op", "open-manager"}, {"access", desiredAccess}};
    return OpenHandle(open, open, true, desiredAccess);
}

SC_HANDLE CreateService(SC_HANDLE scManager, const char16_t* serviceName,
                        const char16_t* displayName, uint32_t desiredAccess,
                        uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                        const char16_t* binaryPathName, const char16_t* loadOrderGroup,
                        uint32_t* tagId, const char16_t* dependencies,
                        const char16_t* serviceStartName, const char16_t* /*password*/) {
    if (!IsLive(scManager) || !scManager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((scManager->access & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    json req = {{"op", "create"},      {"access", desiredAccess}, {"type", serviceType},
                {"start", startType},  {"errorControl", errorControl}};
    PutText(req, "name", serviceName);
    PutText(req, "displayName", displayName);
    PutText(req, "binaryPath", binaryPathName);
    PutText(req, "loadOrderGroup", loadOrderGroup);
    PutText(req, "dependencies", dependencies);
    PutText(req, "account", serviceStartName);
    if (tagId != nullptr) *tagId = 0;  // load-order tags are not kept
    json reopen = {{"op", "open-service"}, {"access", desiredAccess}};
    PutText(reopen, "name", serviceName);
    return OpenHandle(req, std::move(reopen), false, desiredAccess);
}

SC_HANDLE OpenService(SC_HANDLE scManager, const char16_t* serviceName, uint32_t desiredAccess) {
    if (!IsLive(scManager) || !scManager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (serviceName == nullptr || *serviceName == u'\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    json req = {{"op", "open-service"}, {"access", desiredAccess}};
    PutText(req, "name", serviceName);
    return OpenHandle(req, req, false, desiredAccess);
}

bool DeleteService(SC_HANDLE service) {
    return Call(service, false, {{"op", "delete"}}).has_value();
}

bool StartService(SC_HANDLE service, uint32_t argc, const char16_t** argv) {
    std::vector<std::u16string> args;
    if (argc > 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    for (uint32_t i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        args.emplace_back(argv[i]);
    }
    return StartService(service, args);
}

bool StartService(SC_HANDLE service, const std::vector<std::u16string>& args) {
    json list = json::array();
    for (const auto& a : args) list.push_back(wire::ToUtf8(a));
    return Call(service, false, {{"op", "start"}, {"args", list}}).has_value();
}

bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS& status) {
    json failed;
    auto reply = Call(service, false, {{"op", "control"}, {"control", control}}, &failed);
    const json& r = reply ? *reply : failed;
    if (r.is_object() && r.contains("status")) status = wire::StatusFromJson(r["status"]);
    return reply.has_value();
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS& status) {
    auto reply = Call(service, false, {{"op", "status"}});
    if (!reply) return false;
    status = wire::StatusFromJson((*reply)["status"]);
    return true;
}

bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG& config) {
    auto reply = Call(service, false, {{"op", "config"}});
    if (!reply) return false;
    const json& c = (*reply)["config"];
    config.dwServiceType = Number(c, "type");
    config.dwStartType = Number(c, "start");
    config.dwErrorControl = Number(c, "errorControl");
    config.lpBinaryPathName = Text(c, "binaryPath");
    config.lpLoadOrderGroup = Text(c, "loadOrderGroup");
    config.dwTagId = 0;
    config.lpDependencies = Text(c, "dependencies");
    config.lpServiceStartName = Text(c, "account");
    config.lpDisplayName = Text(c, "displayName");
    return true;
}

bool ChangeServiceConfig(SC_HANDLE service, uint32_t serviceType, uint32_t startType,
                         uint32_t errorControl, const char16_t* binaryPathName,
                         const char16_t* loadOrderGroup, uint32_t* tagId,
                         const char16_t* dependencies, const char16_t* serviceStartName,
                         const char16_t* /*password*/, const char16_t* displayName) {
    json req = {{"op", "change-config"}};
    if (serviceType != SERVICE_NO_CHANGE) req["type"] = serviceType;
    if (startType != SERVICE_NO_CHANGE) req["start"] = startType;
    if (errorControl != SERVICE_NO_CHANGE) req["errorControl"] = errorControl;
    PutText(req, "binaryPath", binaryPathName);
    PutText(req, "loadOrderGroup", loadOrderGroup);
    PutText(req, "dependencies", dependencies);
    PutText(req, "account", serviceStartName);
    PutText(req, "displayName", displayName);
    if (tagId != nullptr) *tagId = 0;
    return Call(service, false, req).has_value();
}

bool QueryServiceDescription(SC_HANDLE service, std::u16string& description) {
    auto reply = Call(service, false, {{"op", "description"}});
    if (!reply) return false;
    description = Text(*reply, "description");
    return true;
}

bool ChangeServiceDescription(SC_HANDLE service, const std::u16string& description) {
    return Call(service, false, {{"op", "set-description"}, {"description", wire::ToUtf8(description)}})
        .has_value();
}

bool QueryServiceFailureActions(SC_HANDLE service, SERVICE_FAILURE_ACTIONS& actions) {
    auto reply = Call(service, false, {{"op", "failure-actions"}});
    if (!reply) return false;
    const json& f = (*reply)["failureActions"];
    actions.dwResetPeriod = f.value("resetPeriod", INFINITE);
    actions.lpRebootMsg = Text(f, "rebootMsg");
    actions.lpCommand = Text(f, "command");
    actions.lpsaActions.clear();
    if (f.contains("actions") && f["actions"].is_array())
        for (const auto& a : f["actions"])
            actions.lpsaActions.push_back({Number(a, "type"), Number(a, "delay")});
    return true;
}

bool ChangeServiceFailureActions(SC_HANDLE service, const SERVICE_FAILURE_ACTIONS& actions) {
    json list = json::array();
    for (const auto& a : actions.lpsaActions) list.push_back({{"type", a.Type}, {"delay", a.Delay}});
    json f = {{"resetPeriod", actions.dwResetPeriod},
              {"rebootMsg", wire::ToUtf8(actions.lpRebootMsg)},
              {"command", wire::ToUtf8(actions.lpCommand)},
              {"actions", list}};
    return Call(service, false, {{"op", "set-failure-actions"}, {"failureActions", f}}).has_value();
}

bool QueryServiceGroupControl(SC_HANDLE service, bool& granted) {
    auto reply = Call(service, false, {{"op", "group-control"}});
    if (!reply) return false;
    granted = reply->value("groupControl", false);
    return true;
}

bool ChangeServiceGroupControl(SC_HANDLE service, bool granted) {
    return Call(service, false, {{"op", "set-group-control"}, {"groupControl", granted}}).has_value();
}

bool EnumServicesStatus(SC_HANDLE scManager, std::vector<ENUM_SERVICE_STATUS>& services) {
    if (IsLive(scManager) && scManager->manager &&
        (scManager->access & SC_MANAGER_ENUMERATE_SERVICE) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    auto reply = Call(scManager, true, {{"op", "enum"}});
    if (!reply) return false;
    services.clear();
    for (const auto& s : (*reply)["services"])
        services.push_back({Text(s, "name"), Text(s, "displayName"), wire::StatusFromJson(s["status"])});
    return true;
}

bool QueryServiceStatusHistory(SC_HANDLE service, std::vector<StatusRecord>& history) {
    auto reply = Call(service, false, {{"op", "history"}});
    if (!reply) return false;
    history.clear();
    for (const auto& r : (*reply)["history"]) {
        StatusRecord rec;
        rec.status = wire::StatusFromJson(r["status"]);
        rec.timeMs = r.value("time", int64_t{0});
        rec.byService = r.value("byService", false);
        history.push_back(rec);
    }
    return true;
}

bool NotifySystemShutdown(SC_HANDLE scManager) {
    if (IsLive(scManager) && scManager->manager &&
        (scManager->access & SC_MANAGER_ALL_ACCESS) != SC_MANAGER_ALL_ACCESS)
        return Fail(ERROR_ACCESS_DENIED);
    return Call(scManager, true, {{"op", "shutdown"}}).has_value();
}

bool CloseServiceHandle(SC_HANDLE handle) {
    const uint32_t before = GetLastError();  // a successful close keeps the caller's last error
    {
        std::lock_guard<std::mutex> guard(Handles().lock);
        if (handle == nullptr || Handles().live.erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
    }
    std::unique_ptr<ScHandleObject> owned(handle);
    {
        // The manager counts the handle closed once it has answered; a broken connection
        // is closed all the same, and a lost one is not made again for this.
        std::lock_guard<std::mutex> guard(owned->lock);
        if (owned->fd >= 0 && !ConnectionEnded(owned->fd)) Exchange(owned->fd, owned->reader, {{"op", "close"}});
    }
    SetLastError(before);
    return true;
}

}  // namespace kivo::scm
