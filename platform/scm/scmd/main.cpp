// kivo-scmd: the service control manager.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scmd/daemon.h"

namespace {

void Usage(std::ostream& out) {
    out << "Usage: kivo-scmd [--dir DIR] [--foreground] [--start-timeout MS]\n"
           "                 [--control-timeout MS] [--shutdown-timeout MS]\n"
           "\n"
           "The service control manager: keeps the service database in DIR (default\n"
           "$KIVO_SCM_DIR, else /var/lib/kivo-scm), listens on DIR/scm.sock, starts the\n"
           "automatic-start services and runs services on request.\n"
           "\n"
           "  --dir DIR               the manager's folder: owned by the manager's user, not a link,\n"
           "                          not writable by others nor under a folder group or others may\n"
           "                          write without the sticky bit; made mode 0750 (one its group\n"
           "                          could write only when all in it is the manager's own and\n"
           "                          writable by no one else). Root has every right; the folder's\n"
           "                          group may query every service and start, stop and control\n"
           "                          those that grant it (kivo-sc groupcontrol)\n"
           "  --foreground            stay in the foreground (prints \"ready\" once listening)\n"
           "  --start-timeout MS      time a service's dispatcher has to connect (30000)\n"
           "  --control-timeout MS    time a control handler has to return (30000)\n"
           "  --shutdown-timeout MS   time services get to stop at a shutdown (20000)\n"
           "  --help                  this text\n"
           "\n"
           "SIGTERM or SIGINT shut the services down (SERVICE_CONTROL_SHUTDOWN) and end the manager.\n";
}

// Accepts only a whole decimal number from 0 to 3600000. "250" sets out to 250, while "", "12ms",
// "-1" and "3600001" return false and leave out unchanged.
bool ParseMs(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 3600000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kivo::scm::daemon::Options options;
    // The environment supplies the default folder; a later --dir replaces it.
    options.dir = kivo::scm::wire::ReadEnvironment().dir;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the flag's value and advances i, so the loop does not read it
        // again as a flag. When no argument follows, the program ends with status 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "kivo-scmd: " << name << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            Usage(std::cout);
            return 0;
        } else if (a == "--foreground") {
            foreground = true;
        } else if (a == "--dir") {
            options.dir = value("--dir");
        } else if (a == "--start-timeout" || a == "--control-timeout" || a == "--shutdown-timeout") {
            // target refers to the field named by the flag, so one ParseMs call fills whichever
            // timeout was given.
            int& target = a == "--start-timeout"     ? options.startTimeoutMs
                          : a == "--control-timeout" ? options.controlTimeoutMs
                                                     : options.shutdownTimeoutMs;
            if (!ParseMs(value(a.c_str()), target)) {
                std::cerr << "kivo-scmd: " << a << " takes milliseconds (0..3600000)\n";
                return 2;
            }
        } else {
            std::cerr << "kivo-scmd: unknown argument " << a << "\n";
            Usage(std::cerr);
            return 2;
        }
    }
    // A relative or empty folder is joined to the working directory. For example, "scm" run from
    // /home/x becomes "/home/x/scm", and an empty one becomes "/home/x/". If the working directory
    // cannot be read, the program exits with 1.
    if (options.dir.empty() || options.dir.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return 1;
        options.dir = std::string(cwd) + "/" + options.dir;
    }

    // In the foreground, Init's error goes to stderr with status 1. Otherwise "ready" is printed
    // before Run, and Run's result becomes the exit status.
    if (foreground) {
        kivo::scm::daemon::Manager manager(options);
        std::string error;
        if (!manager.Init(error)) {
            std::cerr << "kivo-scmd: " << error << std::endl;
            return 1;
        }
        std::cout << "ready" << std::endl;
        return manager.Run();
    }

    // In the background: the parent reports how the set-up went, then leaves.
    int report[2];
    // The pipe carries the child's set-up outcome to the parent. O_CLOEXEC keeps its ends out of
    // any program the child later executes.
    if (::pipe2(report, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    // The parent closes its write end so its read loop ends once the child closes its own, or
    // exits. "ready" means success, any other text is the child's error, and no text means the
    // child ended before reporting.
    if (pid > 0) {
        ::close(report[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        if (text == "ready") {
            std::cout << "ready" << std::endl;
            return 0;
        }
        std::cerr << "kivo-scmd: " << (text.empty() ? "the manager ended during set-up" : text) << std::endl;
        return 1;
    }
    ::close(report[0]);
    ::setsid();
    // After setsid the child runs in a new session, with no controlling terminal. The report it
    // sends is the one the waiting parent prints.
    kivo::scm::daemon::Manager manager(options);
    std::string error;
    bool ok = manager.Init(error);
    // Binding the temporary to a const reference keeps it alive until the end of main.
    const std::string& text = ok ? std::string("ready") : error;
    kivo::scm::wire::WriteAll(report[1], text);
    ::close(report[1]);
    if (!ok) return 1;
    // The streams are sent to /dev/null only after a successful report; an open failure keeps the
    // inherited ones.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    return manager.Run();
}
