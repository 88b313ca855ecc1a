/*
 * Implements the helpers shared by the client library, the dispatcher and the manager: environment
 * settings, the socket path, JSON values framed one per line over a descriptor, and status and
 * name conversions. SendJson writes a line and a LineReader on the other end pulls it back,
 * keeping any bytes past the first newline for later calls.
 */
#include "platform/scm/internal/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/codepage/codepage.h"

namespace kivo::scm::wire {

Environment ReadEnvironment() {
    Environment env;
    const char* dir = std::getenv(kEnvDir);
    // An empty KIVO_SCM_DIR counts as unset and falls back to the default folder.
    env.dir = (dir != nullptr && *dir != '\0') ? dir : kDefaultDir;
    if (const char* name = std::getenv(kEnvService); name != nullptr && *name != '\0')
        env.serviceName = name;
    if (const char* fd = std::getenv(kEnvControlFd); fd != nullptr && *fd != '\0') {
        char* end = nullptr;
        long v = std::strtol(fd, &end, 10);
        // The whole value must be a decimal number from 0 to 65535. For "7x", strtol stops at the
        // x, so the value is rejected and controlFd stays -1.
        if (end != fd && *end == '\0' && v >= 0 && v < 65536) env.controlFd = static_cast<int>(v);
    }
    return env;
}

// KIVO_SCM_DIR is kept, so child processes can still find the manager.
void ForgetServiceEnvironment() {
    ::unsetenv(kEnvService);
    ::unsetenv(kEnvControlFd);
}

std::string SocketPath(const std::string& dir) {
    std::string p = dir;
    // A slash is added only when missing; an empty dir gives "/scm.sock".
    if (p.empty() || p.back() != '/') p += '/';
    return p + kSocketName;
}

static_assert(kSocketPathLimit == sizeof(sockaddr_un::sun_path) - 1);

std::string SocketPathProblem(const std::string& path) {
    if (path.size() <= kSocketPathLimit) return {};
    return "the socket path " + path + " is " + std::to_string(path.size()) +
           " bytes long, over the limit of a Unix socket path (sun_path) of " + std::to_string(kSocketPathLimit) +
           " bytes; choose a shorter folder";
}

bool WriteAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE. A short
        // send loops on from the offset already written.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0) return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SendJson(int fd, const nlohmann::json& message) {
    // An indent of -1 puts the value on one line. The replace handler substitutes invalid UTF-8
    // instead of throwing, so the appended newline is the only frame marker.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return WriteAll(fd, text);
}

// Serve checks this before polling, because bytes already buffered here would not wake poll.
bool LineReader::HasLine() const { return buffer_.find('\n') != std::string::npos; }

bool LineReader::ReadLine(std::string& line) {
    for (;;) {
        std::size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(buffer_, 0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        char chunk[4096];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // At end of stream, bytes with no closing newline stay buffered and are never returned.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json StatusToJson(const SERVICE_STATUS& s) {
    return {{"type", s.dwServiceType},        {"state", s.dwCurrentState},
            {"accepted", s.dwControlsAccepted}, {"exit", s.dwWin32ExitCode},
            {"specific", s.dwServiceSpecificExitCode}, {"checkpoint", s.dwCheckPoint},
            {"waithint", s.dwWaitHint}};
}

SERVICE_STATUS StatusFromJson(const nlohmann::json& j) {
    SERVICE_STATUS s;
    auto get = [&](const char* key) -> uint32_t {
        auto it = j.find(key);
        // A missing key, or a value that is not an unsigned number such as -1 or "3", becomes 0.
        return (it != j.end() && it->is_number_unsigned()) ? it->get<uint32_t>() : 0u;
    };
    s.dwServiceType = get("type");
    s.dwCurrentState = get("state");
    s.dwControlsAccepted = get("accepted");
    s.dwWin32ExitCode = get("exit");
    s.dwServiceSpecificExitCode = get("specific");
    s.dwCheckPoint = get("checkpoint");
    s.dwWaitHint = get("waithint");
    return s;
}

std::string ToUtf8(std::u16string_view text) { return codepage::Utf16ToUtf8(text); }
std::u16string FromUtf8(std::string_view text) { return codepage::Utf8ToUtf16(text); }

std::string NameKey(std::string_view name) {
    std::string k(name);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
}

}  // namespace kivo::scm::wire
