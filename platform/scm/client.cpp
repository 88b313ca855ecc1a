// Client side: each handle owns one connection to kivo-scmd and makes one request at a
// time on it (a mutex per handle lets several threads share a handle).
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
    ScHandleObject(int f, bool mgr, uint32_t acc) : fd(f), manager(mgr), access(acc), reader(f) {}
    ~ScHandleObject() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool manager;
    uint32_t access;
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

bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Connects to the manager; -1 with the last error set when it cannot.
int Connect() {
    const std::string path = wire::SocketPath(wire::ReadEnvironment().dir);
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
        Fail((e == EACCES || e == EPERM) ? ERROR_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE);
        return -1;
    }
    return fd;
}

// One request and its reply. Returns the reply when it says ok; otherwise sets the last
// error from it (or RPC_S_CALL_FAILED) and returns nothing, leaving the reply in `failed`.
std::optional<json> Exchange(int fd, wire::LineReader& reader, const json& request,
                             json* failed = nullptr) {
    if (!wire::SendJson(fd, request)) {
        SetLastError(RPC_S_CALL_FAILED);
        return std::nullopt;
    }
    std::string line;
    if (!reader.ReadLine(line)) {
        SetLastError(RPC_S_CALL_FAILED);
        return std::nullopt;
    }
    json reply = json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        SetLastError(RPC_S_CALL_FAILED);
        return std::nullopt;
    }
    if (reply.value("ok", false)) {
        SetLastError(ERROR_SUCCESS);
        return reply;
    }
    SetLastError(reply.value("error", static_cast<uint32_t>(RPC_S_CALL_FAILED)));
    if (failed != nullptr) *failed = std::move(reply);
    return std::nullopt;
}

// A new handle on its own connection, opened with `request`.
ScHandleObject* OpenHandle(const json& request, bool manager, uint32_t access) {
    int fd = Connect();
    if (fd < 0) return nullptr;
    auto h = std::make_unique<ScHandleObject>(fd, manager, access);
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

// A request on an existing handle of the expected kind.
std::optional<json> Call(SC_HANDLE h, bool manager, const json& request, json* failed = nullptr) {
    if (!IsLive(h) || h->manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(h->lock);
    return Exchange(h->fd, h->reader, request, failed);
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

SC_HANDLE OpenSCManager(const char16_t* machineName, const char16_t* databaseName,
                        uint32_t desiredAccess) {
    if (!LocalMachine(machineName)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (databaseName != nullptr && *databaseName != u'\0' &&
        wire::NameKey(wire::ToUtf8(databaseName)) != "servicesactive") {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return OpenHandle({{"op", "open-manager"}, {"access", desiredAccess}}, true, desiredAccess);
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
    return OpenHandle(req, false, desiredAccess);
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
    return OpenHandle(req, false, desiredAccess);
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
        // is closed all the same.
        std::lock_guard<std::mutex> guard(owned->lock);
        Exchange(owned->fd, owned->reader, {{"op", "close"}});
    }
    SetLastError(before);
    return true;
}

}  // namespace kivo::scm
