#pragma once
// What the client library, the dispatcher and kivo-scmd share: where the manager lives,
// how a service process finds its control connection, and JSON-line framing.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/scm/scm.h"

namespace kivo::scm::wire {

inline constexpr const char* kDefaultDir = "/var/lib/kivo-scm";
inline constexpr const char* kSocketName = "scm.sock";

// Every environment setting of the module is read here.
//   KIVO_SCM_DIR         the manager's folder (default /var/lib/kivo-scm)
//   KIVO_SCM_SERVICE     set by the manager in a service process: the service's name
//   KIVO_SCM_CONTROL_FD  set by the manager in a service process: its control socket
struct Environment {
    std::string dir;
    std::optional<std::string> serviceName;
    int controlFd = -1;
};
Environment ReadEnvironment();
// Drops the service-process settings so that programs this process starts do not take
// its control connection for theirs.
void ForgetServiceEnvironment();

inline constexpr const char* kEnvService = "KIVO_SCM_SERVICE";
inline constexpr const char* kEnvControlFd = "KIVO_SCM_CONTROL_FD";
inline constexpr const char* kEnvDir = "KIVO_SCM_DIR";

std::string SocketPath(const std::string& dir);

// The longest path a Unix socket address holds: sun_path less its terminating zero.
inline constexpr std::size_t kSocketPathLimit = 107;
// Empty when the socket path fits; otherwise why it does not, naming the limit.
std::string SocketPathProblem(const std::string& path);

// Writes the whole text (blocking fd). False on any failure.
bool WriteAll(int fd, std::string_view data);
// One JSON value, serialised on one line.
bool SendJson(int fd, const nlohmann::json& message);

// Reads newline-terminated lines from a blocking fd.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False on end of stream or error.
    bool ReadLine(std::string& line);
    // True when a complete line is already buffered.
    bool HasLine() const;

private:
    int fd_;
    std::string buffer_;
};

// Status record <-> JSON.
nlohmann::json StatusToJson(const SERVICE_STATUS& s);
SERVICE_STATUS StatusFromJson(const nlohmann::json& j);

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

// Lower-cased ASCII: service names compare case-insensitively.
std::string NameKey(std::string_view name);

}  // namespace kivo::scm::wire
