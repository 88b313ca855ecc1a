#include "platform/scm/scmd/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivo::scm::daemon {

using nlohmann::json;

json FailureToJson(const FailureActions& f) {
    json actions = json::array();
    for (const auto& a : f.actions) actions.push_back({{"type", a.Type}, {"delay", a.Delay}});
    return {{"resetPeriod", f.resetPeriod},
            {"rebootMsg", f.rebootMsg},
            {"command", f.command},
            {"actions", actions}};
}

FailureActions FailureFromJson(const json& j) {
    FailureActions f;
    if (!j.is_object()) return f;
    f.resetPeriod = j.value("resetPeriod", INFINITE);
    f.rebootMsg = j.value("rebootMsg", "");
    f.command = j.value("command", "");
    if (j.contains("actions") && j["actions"].is_array())
        for (const auto& a : j["actions"])
            f.actions.push_back({a.value("type", 0u), a.value("delay", 0u)});
    return f;
}

json ConfigToJson(const ServiceConfig& c) {
    return {{"name", c.name},
            {"displayName", c.displayName},
            {"type", c.type},
            {"start", c.start},
            {"errorControl", c.errorControl},
            {"binaryPath", c.binaryPath},
            {"loadOrderGroup", c.loadOrderGroup},
            {"dependencies", c.dependencies},
            {"account", c.account},
            {"description", c.description},
            {"failureActions", FailureToJson(c.failure)},
            {"groupControl", c.groupControl},
            {"markedForDelete", c.markedForDelete}};
}

ServiceConfig ConfigFromJson(const json& j) {
    ServiceConfig c;
    c.name = j.at("name").get<std::string>();
    c.displayName = j.value("displayName", c.name);
    c.type = j.value("type", c.type);
    c.start = j.value("start", c.start);
    c.errorControl = j.value("errorControl", c.errorControl);
    c.binaryPath = j.at("binaryPath").get<std::string>();
    c.loadOrderGroup = j.value("loadOrderGroup", "");
    c.dependencies = j.value("dependencies", "");
    c.account = j.value("account", "LocalSystem");
    c.description = j.value("description", "");
    if (j.contains("failureActions")) c.failure = FailureFromJson(j["failureActions"]);
    c.groupControl = j.value("groupControl", false);
    c.markedForDelete = j.value("markedForDelete", false);
    return c;
}

bool LoadDatabase(const std::string& path, std::vector<ServiceConfig>& services, std::string& error) {
    services.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        json db = json::parse(text.str());
        for (const auto& s : db.at("services")) services.push_back(ConfigFromJson(s));
    } catch (const std::exception& e) {
        error = "damaged service database " + path + ": " + e.what();
        return false;
    }
    return true;
}

bool SaveDatabase(const std::string& path, const std::vector<ServiceConfig>& services, std::string& error) {
    json list = json::array();
    for (const auto& s : services) list.push_back(ConfigToJson(s));
    const std::string text = json{{"version", 1}, {"services", list}}.dump(2) + "\n";
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace kivo::scm::daemon
