#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/codepage/codepage.h"
#include "platform/fstrust/fstrust.h"
#include "platform/logline/logline.h"

namespace kivo::eventlog {
namespace {

const char* TypeWord(Type type) {
    switch (type) {
        case Type::Error: return "error";
        case Type::Warning: return "warning";
        case Type::Information: return "info";
    }
    return "info";
}

int SyslogPriority(Type type) {
    switch (type) {
        case Type::Error: return LOG_ERR;
        case Type::Warning: return LOG_WARNING;
        case Type::Information: return LOG_INFO;
    }
    return LOG_INFO;
}

// One entry stays one line of the file (line breaks become blanks) and carries no
// terminal control.
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return logline::Escape(out);
}

std::mutex fileLock;  // keeps a process's lines whole and in order

// The file is opened without following a link or waiting on a FIFO, and used only when
// it is a regular file of this user or root that others may not write (the programs that
// share it may run under several accounts of one group).
fstrust::Fd OpenLogFile(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const fstrust::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return fstrust::OpenFile(dir.get(), name, O_WRONLY | O_APPEND | O_CREAT, 0640,
                             fstrust::policy::kSharedWithGroup)
        .fd;
}

bool AppendLine(const std::string& path, const std::string& line) {
    std::lock_guard<std::mutex> guard(fileLock);
    fstrust::Fd file = OpenLogFile(path);
    if (!file) return false;
    const int fd = file.get();
    std::size_t done = 0;
    bool ok = true;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(file.release()) != 0) ok = false;
    return ok;
}

}  // namespace

std::string FilePath() {
    const char* v = std::getenv("KIVO_EVENTLOG");
    return v != nullptr ? std::string(v) : std::string();
}

bool Write(std::string_view source, Type type, std::string_view text) {
    const std::string src = OneLine(source);
    const std::string body = OneLine(text);
    ::syslog(LOG_DAEMON | SyslogPriority(type), "%s: %s", src.c_str(), body.c_str());

    const std::string path = FilePath();
    if (path.empty()) return true;

    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string line;
    line.reserve(body.size() + src.size() + 48);
    line.append(stamp).append(" ").append(src).append(" ").append(TypeWord(type));
    line.append(" ").append(body).append("\n");
    return AppendLine(path, line);
}

bool Write(std::u16string_view source, Type type, std::u16string_view text) {
    return Write(codepage::Utf16ToUtf8(source), type, codepage::Utf16ToUtf8(text));
}

}  // namespace kivo::eventlog
