#pragma once
// The service database: every installed service's configuration, kept as one JSON file
// rewritten whole (temporary file, then rename) on every change.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scm/scm.h"

namespace kivo::scm::daemon {

struct FailureActions {
    uint32_t resetPeriod = INFINITE;  // seconds
    std::string rebootMsg;
    std::string command;
    std::vector<SC_ACTION> actions;
};

struct ServiceConfig {
    std::string name;
    std::string displayName;
    uint32_t type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t start = SERVICE_DEMAND_START;
    uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::string binaryPath;
    std::string loadOrderGroup;
    std::string dependencies;
    std::string account = "LocalSystem";
    std::string description;
    FailureActions failure;
    bool groupControl = false;  // the folder's group may start, stop and control it
    bool markedForDelete = false;
};

nlohmann::json ConfigToJson(const ServiceConfig& c);
ServiceConfig ConfigFromJson(const nlohmann::json& j);  // throws on a malformed entry

nlohmann::json FailureToJson(const FailureActions& f);
FailureActions FailureFromJson(const nlohmann::json& j);

// Reads `name` in the open folder `dirFd` (`path` names it in messages); an absent file is
// an empty database. Only a file of the manager's user that no one else may write is read:
// its commands run as root. False (with a reason) when the file exists but cannot be used,
// read or parsed: the manager must not overwrite it then.
bool LoadDatabase(int dirFd, const std::string& name, const std::string& path,
                  std::vector<ServiceConfig>& services, std::string& error);
// Replaces the file through a new one made beside it, never through a link.
bool SaveDatabase(int dirFd, const std::string& name, const std::vector<ServiceConfig>& services,
                  std::string& error);

}  // namespace kivo::scm::daemon
