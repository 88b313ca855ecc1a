/*
 * Converts service configurations to and from JSON, and loads and saves the database file that
 * holds them. ConfigToJson and ConfigFromJson map each ServiceConfig field to a key of the same
 * name, and nest the failure actions through FailureToJson and FailureFromJson. LoadDatabase opens
 * the file through fstrust under the private policy, reads it whole and converts each entry of its
 * "services" array. SaveDatabase writes a document with "version" 1 and that array, and hands the
 * text to fstrust::ReplaceFile.
 */
#include "platform/scm/scmd/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fstrust/fstrust.h"

namespace kivo::scm::daemon {

using nlohmann::json;

// Each SC_ACTION becomes an object of its Type and Delay, under the keys FailureFromJson reads
// back.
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
    // Anything other than an object, such as null, yields the defaults: resetPeriod INFINITE,
    // empty strings and no actions.
    if (!j.is_object()) return f;
    f.resetPeriod = j.value("resetPeriod", INFINITE);
    f.rebootMsg = j.value("rebootMsg", "");
    f.command = j.value("command", "");
    // An "actions" key that is missing or not an array leaves the list empty; an action lacking
    // "type" or "delay" gets 0 for it.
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

// Only name and binaryPath are required: at() throws when either is absent, and get() throws when
// it is not a string. Every other field falls back to its struct default, and displayName falls
// back to the name.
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

bool LoadDatabase(int dirFd, const std::string& name, const std::string& path,
                  std::vector<ServiceConfig>& services, std::string& error) {
    services.clear();
    fstrust::Opened file = fstrust::OpenFile(dirFd, name, O_RDONLY, 0, fstrust::policy::kPrivate);
    // A failed open with an empty reason counts as a missing file and loads as an empty database.
    // A reason means the file exists but was refused, and the caller gets false.
    if (!file) {
        if (file.reason.empty()) return true;  // none yet
        error = "refusing " + path + ": " + file.reason;
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
        // A read cut short by a signal is retried; any other error ends the load with strerror's
        // text.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    try {
        json db = json::parse(text);
        // at() throws when "services" is missing. Entries converted before a bad one stay in
        // services, even though the call returns false.
        for (const auto& s : db.at("services")) services.push_back(ConfigFromJson(s));
    } catch (const std::exception& e) {
        error = "damaged service database " + path + ": " + e.what();
        return false;
    }
    return true;
}

bool SaveDatabase(int dirFd, const std::string& name, const std::vector<ServiceConfig>& services,
                  std::string& error) {
    json list = json::array();
    for (const auto& s : services) list.push_back(ConfigToJson(s));
    // Written with two-space indentation and a final newline. LoadDatabase does not check the
    // "version" field.
    const std::string text = json{{"version", 1}, {"services", list}}.dump(2) + "\n";
    // The replacement file gets mode 0600, so only its owner may read or write it.
    return fstrust::ReplaceFile(dirFd, name, text, 0600, error);
}

}  // namespace kivo::scm::daemon
