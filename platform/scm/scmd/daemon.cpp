/*
 * Runs a service control manager on a Unix host. It takes and locks a private folder, loads the
 * service database from it, and serves newline-delimited JSON over a Unix socket. Run's poll loop
 * covers the listening socket, a signalfd and every connection. Clients open one manager or
 * service handle per connection and send ops. Each started service process gets a socketpair
 * connection over which its dispatcher says hello, reports status and answers controls. Services,
 * processes and connections refer to each other by id or pid and are looked up again before use,
 * and deadlines are found by NextDeadline and fired by OnTimers after each wake.
 */
#include "platform/scm/scmd/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "platform/eventlog/eventlog.h"
#include "platform/scm/cmdline.h"
#include "platform/scm/internal/wire.h"

#ifndef SO_PEERGROUPS
// Defined here when the headers lack it, so PeerOf can still ask for a peer's supplementary
// groups; when getsockopt fails with anything but ERANGE the peer is refused.
#define SO_PEERGROUPS 59
#endif

// The manager's own environment, which StartProcess copies into each service after removing the
// three variables it sets itself.
extern char** environ;

namespace kivo::scm::daemon {

using nlohmann::json;

namespace {

// Status records kept per service by Record; the oldest are dropped from the front past this
// count.
constexpr std::size_t kHistoryLimit = 1000;
// Set as dwWaitHint on the START_PENDING status that StartProcess records.
constexpr uint32_t kInitialWaitHint = 2000;  // as reported while a process is being started
// How long CheckShutdown waits after SIGKILLing every process before it ends the shutdown even if
// some are not yet reaped.
constexpr auto kKillWait = std::chrono::seconds(5);
// Connections a user other than root and the manager's may hold at once.
constexpr std::size_t kConnsPerUser = 32;
// Requests read from one connection per round of the loop; past as many unread replies,
// no more are read from it.
constexpr std::size_t kReadRound = 64 * 1024;
// Unread replies of one connection past which it is dropped.
constexpr std::size_t kMaxQueuedReplies = 1024 * 1024;

// Wall-clock milliseconds since the epoch, used as the time of each history record sent to
// clients.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads errno when called, so it must come before any other call that could change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Accounts that run as the manager's own user with no switch: empty, LocalSystem, .\LocalSystem or
// NT AUTHORITY\SYSTEM, compared through wire::NameKey against lower-case keys.
bool IsLocalSystem(const std::string& account) {
    std::string k = wire::NameKey(account);
    return k.empty() || k == "localsystem" || k == ".\\localsystem" || k == "nt authority\\system";
}

// Strips a leading ".\" so ".\svc" names the Unix user "svc"; any other string is used as it
// stands.
std::string UnixUser(const std::string& account) {
    return account.rfind(".\\", 0) == 0 ? account.substr(2) : account;
}

// Access each control needs on the service handle; 0 for a code that cannot be sent.
uint32_t ControlAccess(uint32_t control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return SERVICE_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
        case 7: case 8: case 9: case 10:  // net-bind controls
            return SERVICE_PAUSE_CONTINUE;
        case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
        // Codes 128 to 255 need SERVICE_USER_DEFINED_CONTROL; SERVICE_CONTROL_SHUTDOWN is not
        // listed, so a client cannot send it and only BeginShutdown does.
        default: return (control >= 128 && control <= 255) ? SERVICE_USER_DEFINED_CONTROL : 0;
    }
}

// The controls-accepted bit a control needs; 0 when every running service takes it.
uint32_t AcceptBit(uint32_t control) {
    // Interrogate and user-defined codes get 0, so Control passes them to any running service
    // whatever its dwControlsAccepted.
    switch (control) {
        case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
        case 7: case 8: case 9: case 10: return 0x010;  // SERVICE_ACCEPT_NETBINDCHANGE
        default: return 0;
    }
}

// Maps an errno from stat or from exec in the child to the Win32 error a start reports; anything
// unlisted becomes ERROR_PROCESS_ABORTED.
uint32_t ExecError(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOEXEC:
        case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_PROCESS_ABORTED;
    }
}

// A name must be 1 to 256 UTF-16 units with no slash, backslash, control character or U+FFFD; it
// also becomes the log file name "<name>.log", which is why separators are refused.
bool ValidName(const std::string& name) {
    std::u16string wide = wire::FromUtf8(name);
    if (wide.empty() || wide.size() > 256) return false;
    for (char16_t c : wide)
        if (c == u'/' || c == u'\\' || c < 0x20 || c == 0xFFFD) return false;
    return true;
}

// Adds O_NONBLOCK to the existing flags; used for the manager's end of each process socketpair.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The file the first word of a command line names, as the child will exec it: from "/" (the
// child's working folder), or looked up on PATH as execvp does for a name without a slash.
// Empty when nothing is found there.
std::string ProgramFile(const std::string& word) {
    // A word with a slash is taken from the root, matching the child's chdir("/"): "bin/svc"
    // becomes "/bin/svc", "/opt/svc" stays as is.
    if (word.find('/') != std::string::npos) return word[0] == '/' ? word : "/" + word;
    const char* path = ::getenv("PATH");
    // With PATH unset, "/bin:/usr/bin" is searched.
    std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty PATH entry means the current folder, which for the child is "/"; e.g. PATH
        // "/usr/local/bin::/usr/bin" with word "svc" tries /usr/local/bin/svc, //svc, then
        // /usr/bin/svc.
        if (folder.empty()) folder = "/";
        const std::string candidate = folder + "/" + word;
        struct stat st{};
        // Only a regular file the manager may execute ends the search; anything else moves on to
        // the next entry, and the result always starts with "/".
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate[0] == '/' ? candidate : "/" + candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

// Why the manager will not run `file` as `account` (uid `runAs`): no one but root and that
// account may be able to replace it. Empty when it may.
std::string UntrustedProgram(const std::string& file, const std::string& account, uid_t runAs) {
    const std::string problem = fstrust::ProgramProblem(file, runAs);
    if (problem.empty()) return {};
    return "refusing to run " + file + " as " + account + ": " + problem +
           " (a program the manager runs, and every folder above it, must belong to root or to the "
           "account it runs as, and no one else may write them)";
}

// In a child before exec: every descriptor from `first` on is closed.
void CloseFrom(int first) {
    // close_range closes everything from `first` up in one call; where it fails, each descriptor
    // up to the open-file limit (65536 when that is unknown) is closed in turn.
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    const long top = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (top > 0 ? top : 65536); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

// Only stores the options; Init does all set-up and must succeed before Run.
Manager::Manager(Options options) : options_(std::move(options)) {}

// Closes every connection still open and removes the socket entry through the folder descriptor,
// so it is the entry Listen made even if the folder's path was moved meanwhile.
Manager::~Manager() {
    for (auto& [id, c] : conns_)
        if (c->fd >= 0) ::close(c->fd);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // Only the last path component is unlinked, relative to the checked folder.
        if (dirFd_) ::unlinkat(dirFd_.get(), socketPath_.substr(socketPath_.rfind('/') + 1).c_str(), 0);
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    // Closing the lock descriptor drops the flock, letting another manager take the folder.
    if (lockFd_ >= 0) ::close(lockFd_);
    if (reserveFd_ >= 0) ::close(reserveFd_);
}

// ---- set-up --------------------------------------------------------------------------

// Everything the manager loads from its folder names commands that run as root, so only
// root and the manager's user may ever have written there: the folder must be the manager's
// user's, others may not write it, and every folder above must be root's or the manager's
// user's and closed to others (or carry the sticky bit). A folder its group could write (as
// an operator may have made it) is closed first and then used only when everything in it is
// the manager's own and writable by no one else.
bool Manager::TakeFolder(std::string& error) {
    const std::string& dir = options_.dir;
    // OpenFolder creates the folder with mode 0750 when it is absent and checks the folders above
    // it under the group-shared policy.
    fstrust::Opened folder =
        fstrust::OpenFolder(dir, fstrust::CheckingAbove(fstrust::policy::kSharedWithGroup), fstrust::Make{0750});
    if (!folder) {
        error = "refusing " + dir + ": " + folder.reason;
        return false;
    }
    dirFd_ = std::move(folder.fd);
    // A folder that fails the private check is narrowed first and only then searched for foreign
    // entries, so no group member can add one between the check and the narrowing.
    if (fstrust::CheckFolder(dirFd_.get(), fstrust::policy::kPrivate) != "") {
        if (::fchmod(dirFd_.get(), 0750) != 0) {
            error = Errno("cannot restrict " + dir);
            return false;
        }
        if (std::string foreign = fstrust::CheckEntries(dirFd_.get(), fstrust::policy::kPrivate); !foreign.empty()) {
            error = "refusing " + dir + ": its group could write it, and " + foreign;
            return false;
        }
    }
    struct stat st{};
    if (::fstat(dirFd_.get(), &st) != 0) {
        error = Errno("cannot read " + dir);
        return false;
    }
    // Root and the manager's user write here; the group only reaches the socket.
    if ((st.st_mode & 07777) != 0750 && ::fchmod(dirFd_.get(), 0750) != 0) {
        error = Errno("cannot restrict " + dir);
        return false;
    }
    // This group decides which peers PeerOf treats as Peer::Group, and Listen gives the socket to
    // it.
    folderGroup_ = st.st_gid;

    fstrust::Opened lock = fstrust::OpenFile(dirFd_.get(), "scm.lock", O_RDWR | O_CREAT, 0600, fstrust::policy::kPrivate);
    if (!lock) {
        error = "refusing " + dir + "/scm.lock: " + lock.reason;
        return false;
    }
    lockFd_ = lock.fd.release();
    // Non-blocking exclusive lock held until lockFd_ closes: a second manager on the same folder
    // fails here at once instead of waiting.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        error = "another kivo-scmd serves " + dir;
        return false;
    }
    logDir_ = dir + "/logs";
    // The logs folder is opened relative to the checked folder descriptor and set to 0750 even if
    // it already existed.
    fstrust::Opened logs = fstrust::OpenFolderAt(dirFd_.get(), "logs", fstrust::policy::kPrivate, 0750);
    if (!logs || ::fchmod(logs.fd.get(), 0750) != 0) {
        error = "refusing " + logDir_ + ": " + (logs ? std::string("cannot restrict it") : logs.reason);
        return false;
    }
    logDirFd_ = std::move(logs.fd);
    dbPath_ = dir + "/services.json";
    socketPath_ = wire::SocketPath(dir);
    return true;
}

bool Manager::Listen(std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The checked socket path is copied into sun_path only once SocketPathProblem returns empty.
    if (error = wire::SocketPathProblem(socketPath_); !error.empty()) return false;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = Errno("socket");
        return false;
    }
    // Made in the folder that was checked, whatever became of its path meanwhile.
    const std::string socketName = socketPath_.substr(socketPath_.rfind('/') + 1);
    // Binding through /proc/self/fd/<dirfd>/<name> places the socket in the folder TakeFolder
    // opened; when that string does not fit sun_path, the plain path copied above is used.
    const std::string viaFolder = "/proc/self/fd/" + std::to_string(dirFd_.get()) + "/" + socketName;
    if (viaFolder.size() < sizeof addr.sun_path)
        std::memcpy(addr.sun_path, viaFolder.c_str(), viaFolder.size() + 1);
    ::unlinkat(dirFd_.get(), socketName.c_str(), 0);  // left by a manager that died; the lock says none runs
    // A umask of 0117 makes the socket 0660 as it is created, so it is never open to others before
    // fchmodat runs.
    mode_t old = ::umask(0117);
    int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0) {
        error = Errno("bind " + socketPath_);
        return false;
    }
    // The group change only has to succeed as root; a manager running as another user goes on with
    // whatever group the socket got.
    if (::fchmodat(dirFd_.get(), socketName.c_str(), 0660, 0) != 0 ||
        (::fchownat(dirFd_.get(), socketName.c_str(), static_cast<uid_t>(-1), folderGroup_, AT_SYMLINK_NOFOLLOW) != 0 &&
         ::geteuid() == 0)) {
        error = Errno("cannot set the access of " + socketPath_);
        return false;
    }
    // Up to 64 clients may wait in the queue between Accept rounds.
    if (::listen(listenFd_, 64) != 0) {
        error = Errno("listen");
        return false;
    }
    return true;
}

bool Manager::Init(std::string& error) {
    if (!TakeFolder(error)) return false;
    std::vector<ServiceConfig> configs;
    // LoadDatabase reads services.json relative to the folder descriptor; dbPath_ is only used in
    // messages.
    if (!LoadDatabase(dirFd_.get(), "services.json", dbPath_, configs, error)) return false;
    bool dropped = false;
    for (auto& cfg : configs) {
        // A service marked for deletion is gone once the manager starts anew.
        if (cfg.markedForDelete) {
            dropped = true;
            continue;
        }
        Service s;
        // Services and connections draw ids from the same counter nextId_.
        s.id = nextId_++;
        s.status.dwServiceType = cfg.type;
        s.status.dwCurrentState = SERVICE_STOPPED;
        s.cfg = std::move(cfg);
        services_.emplace(s.id, std::move(s));
    }
    // The database is rewritten only when a deleted service was dropped, so its entry is gone from
    // the file too.
    if (dropped && !Save()) {
        error = "cannot write the service database " + dbPath_;
        return false;
    }

    // SIGCHLD, SIGTERM and SIGINT are blocked and read from signalFd_ instead, so they are handled
    // only where HandleSignals runs in the loop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    // E.g. a soft limit of 1024 descriptors gives sharedConnLimit_ 512; with no limit or an
    // unreadable one, 1024 is assumed, and the share never drops below 8.
    const std::size_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                  ? static_cast<std::size_t>(files.rlim_cur)
                                  : 1024;
    // Half the descriptors at most go to users other than root and the manager's.
    sharedConnLimit_ = std::max<std::size_t>(limit / 2, 8);
    // A spare descriptor that Accept closes when descriptors run out, so it can still accept and
    // turn away the waiting client.
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
        error = Errno("signalfd");
        return false;
    }
    return Listen(error);
}

bool Manager::Save() {
    // Writes the whole set of configs each time; on failure the reason goes to stderr and each
    // caller decides whether to restore its change.
    std::vector<ServiceConfig> configs;
    for (const auto& [id, s] : services_) configs.push_back(s.cfg);
    std::string error;
    if (SaveDatabase(dirFd_.get(), "services.json", configs, error)) return true;
    std::cerr << "kivo-scmd: " << error << std::endl;
    return false;
}

void Manager::EventLog(bool error, const std::string& text) {
    eventlog::Write(std::string_view("Service Control Manager"),
                    error ? eventlog::Type::Error : eventlog::Type::Information, text);
}

// ---- loop ----------------------------------------------------------------------------

int Manager::Run() {
    // Auto-start services are started before the loop with no waiter; a failure is only logged.
    for (auto& [id, s] : services_) {
        if (s.cfg.start != SERVICE_AUTO_START) continue;
        uint32_t err = StartProcess(s, {}, 0);
        if (err != 0)
            EventLog(true, "The " + s.cfg.displayName + " service failed to start due to the following error: " +
                               wire::ToUtf8(FormatErrorMessage(err)));
    }

    while (!quit_) {
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        // Slots 0 and 1 are fixed; connection i sits at fds[i + 2], with its id in ids[i].
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({signalFd_, POLLIN, 0});
        for (auto& [id, c] : conns_) {
            // A client gets no more requests read while it leaves a round of replies unread.
            short events = c->closing || c->out.size() >= kReadRound ? 0 : POLLIN;
            // POLLOUT is only asked for while replies are queued, so an idle writable socket does
            // not wake the loop.
            if (!c->out.empty()) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            ids.push_back(id);
        }
        int timeout = -1;
        // The timeout is the time to the nearest deadline plus 1 ms, clamped to 0..60000; e.g. a
        // deadline 2300 ms ahead gives 2301, one already past gives 0.
        if (auto next = NextDeadline()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
        }
        int rc = ::poll(fds.data(), fds.size(), timeout);
        // EINTR just goes round again; any other poll failure ends Run with 1.
        if (rc < 0 && errno != EINTR) {
            std::cerr << "kivo-scmd: " << Errno("poll") << std::endl;
            return 1;
        }
        if (rc > 0) {
            // Signals are handled first; Reap may drop process connections, which the loop below
            // skips by looking each id up again.
            if (fds[1].revents & POLLIN) HandleSignals();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                auto it = conns_.find(ids[i]);
                if (it == conns_.end()) continue;
                Conn& c = *it->second;
                short rev = fds[i + 2].revents;
                // POLLHUP and POLLERR also go to ReadConn, whose read then returns 0 or an error
                // and marks the connection dead.
                if (rev & (POLLIN | POLLHUP | POLLERR)) ReadConn(c);
                if (!c.dead && !c.out.empty()) FlushConn(c);
            }
            // New clients are accepted after the others are served and join the poll set in the
            // next round.
            if (fds[0].revents & POLLIN) Accept();
        }
        // Timers are checked after every wake, whether poll returned events, timed out or was
        // interrupted.
        OnTimers();
        // Flush what was queued meanwhile and close the finished connections.
        std::vector<uint64_t> done;
        for (auto& [id, c] : conns_) {
            if (!c->dead && !c->out.empty()) FlushConn(*c);
            // A closing connection stays until its last reply is sent; a dead one is dropped at
            // once.
            if (c->dead || (c->closing && c->out.empty())) done.push_back(id);
        }
        for (uint64_t id : done) DropConn(id);
    }
    return 0;
}

void Manager::Accept() {
    // Loops until accept4 fails, taking every waiting client in one wake.
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserveFd_ >= 0) {
            // Out of descriptors: the waiting client is turned away rather than left in the
            // queue, where it would wake the loop again and again.
            ::close(reserveFd_);
            fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return;
        }
        if (fd < 0) return;
        uid_t uid = 0;
        // A refused peer is still accepted, so that HandleLine can answer its first request with
        // ERROR_ACCESS_DENIED before closing.
        const Peer peer = PeerOf(fd, uid);
        auto c = std::make_unique<Conn>();
        c->id = nextId_++;
        c->fd = fd;
        c->uid = uid;
        c->refused = peer == Peer::Refused;
        c->privileged = peer == Peer::Privileged;
        if (!c->privileged) {
            // Past its share a user's connection is closed unanswered; root's never are.
            std::size_t& mine = userConns_[uid];
            // E.g. a uid's 33rd connection, or any past sharedConnLimit_ in all, is closed; an
            // entry that operator[] just created is erased again.
            if (mine >= kConnsPerUser || sharedConns_ >= sharedConnLimit_) {
                if (mine == 0) userConns_.erase(uid);
                ::close(fd);
                continue;
            }
            ++mine;
            ++sharedConns_;
            // Tells DropConn to give the slot back.
            c->counted = true;
        }
        conns_.emplace(c->id, std::move(c));
    }
}

Manager::Peer Manager::PeerOf(int fd, uid_t& uid) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The uid stays -1 when the credentials cannot be read, and the peer is refused.
    uid = static_cast<uid_t>(-1);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Peer::Refused;
    uid = cred.uid;
    // Root and the manager's own user get every right.
    if (cred.uid == 0 || cred.uid == ::geteuid()) return Peer::Privileged;
    // The primary group is tried first, then the supplementary groups.
    if (cred.gid == folderGroup_) return Peer::Group;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), folderGroup_) != groups.end() ? Peer::Group
                                                                                          : Peer::Refused;
        }
        if (errno != ERANGE) return Peer::Refused;
        // On ERANGE the buffer is resized from the size the call reported plus 16 and the call is
        // retried, four tries in all.
        groups.resize(size / sizeof(gid_t) + 16);
    }
    return Peer::Refused;
}

uint32_t Manager::Permitted(const Conn& c, const Service* s) {
    // Every right bit for privileged peers; callers AND this with the access asked for, so asking
    // for less gives less.
    if (c.privileged) return 0xFFFFFFFF;
    // The group reads everything but changes nothing: a service it could create or
    // reconfigure would run its command as root.
    if (s == nullptr) return SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    uint32_t rights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS;
    // groupControl adds start, stop, pause and continue, interrogate and user controls, but never
    // config changes or DELETE.
    if (s->cfg.groupControl)
        rights |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                  SERVICE_USER_DEFINED_CONTROL;
    return rights;
}

void Manager::ReadConn(Conn& c) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            // Bytes read once closing is set are discarded, so a refused or closing client cannot
            // queue more work.
            if (!c.closing) c.in.append(buf, static_cast<std::size_t>(n));
            // The rest waits for the next round, so one client cannot hold the loop.
            if (c.in.size() >= kReadRound) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.dead = true;  // end of stream or error
        break;
    }
    // Requests that arrived before the end of the stream still count.
    std::size_t nl;
    uint64_t id = c.id;
    // Only whole lines are handled; a partial line stays in `in` until its newline arrives.
    while (!c.closing && (nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        HandleLine(c, line);
        // The id is checked after each line, because c would dangle if the connection were erased
        // while the line was handled.
        if (conns_.find(id) == conns_.end()) return;
    }
    // E.g. more than 1 MiB with no newline marks the connection dead.
    if (c.in.size() > (1u << 20)) c.dead = true;  // no sane request is this long
}

void Manager::FlushConn(Conn& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send leaves the rest in
        // out.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Socket full: the rest waits for POLLOUT in a later round.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.dead = true;
        return;
    }
}

void Manager::DropConn(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    // The service handle goes back first, which may let a service marked for deletion be removed.
    ReleaseHandle(c);
    if (c.kind == Kind::Process) {
        auto p = processes_.find(c.pid);
        // Only when the process still points at this connection is it detached and its controls
        // answered.
        if (p != processes_.end() && p->second.connId == id) {
            p->second.connId = 0;
            // Controls in flight end with the status as it stands.
            std::vector<uint32_t> pending;
            for (auto& [cid, pc] : p->second.controls) pending.push_back(cid);
            for (uint32_t cid : pending) AnswerControl(p->second, cid, NO_ERROR);
        }
    }
    if (c.counted) {
        --sharedConns_;
        auto user = userConns_.find(c.uid);
        if (user != userConns_.end() && --user->second == 0) userConns_.erase(user);
    }
    ::close(c.fd);
    conns_.erase(it);
}

void Manager::HandleLine(Conn& c, const std::string& line) {
    if (c.refused) {
        // Answered once the request is read, so that closing does not reset the connection.
        ReplyError(c.id, ERROR_ACCESS_DENIED);
        c.closing = true;
        return;
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and
    // so gets ERROR_INVALID_PARAMETER.
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
        // Service processes never get error replies; their malformed lines are ignored.
        if (c.kind != Kind::Process) ReplyError(c.id, ERROR_INVALID_PARAMETER);
        return;
    }
    try {
        if (c.kind == Kind::Process)
            HandleProcess(c, msg);
        else
            HandleClient(c, msg);
    } catch (const json::exception&) {
        if (c.kind != Kind::Process) ReplyError(c.id, ERROR_INVALID_PARAMETER);
    }
}

void Manager::HandleSignals() {
    signalfd_siginfo info{};
    bool child = false;
    // Drains every queued signal; several SIGCHLDs may arrive as one, so Reap then collects all
    // exited children.
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) child = true;
        // SIGTERM and SIGINT stop the services and then end the loop.
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) BeginShutdown(0, true);
    }
    if (child) Reap();
}

void Manager::Reap() {
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 once no more children have exited; recovery commands are reaped here
        // too, and OnProcessExit ignores them.
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        OnProcessExit(pid, status);
    }
}

std::optional<Manager::Clock::time_point> Manager::NextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& [id, s] : services_) {
        if (s.restartAt) consider(*s.restartAt);
        if (s.commandAt) consider(*s.commandAt);
    }
    for (const auto& [pid, p] : processes_) {
        // A start deadline counts only while the process has not started, failed or been killed
        // for shutdown, the same test OnTimers applies.
        if (!p.started && p.startError == 0 && !p.killedByShutdown) consider(p.startDeadline);
        for (const auto& [cid, pc] : p.controls) consider(pc.deadline);
    }
    // During shutdown, the grace deadline until killing starts, then the kill wait.
    if (shuttingDown_) consider(killPhase_ ? killDeadline_ : shutdownDeadline_);
    return next;
}

void Manager::OnTimers() {
    const auto now = Clock::now();
    for (auto& [pid, p] : processes_) {
        if (!p.started && p.startError == 0 && !p.killedByShutdown && now >= p.startDeadline) {
            // The dispatcher never connected: give up on the process as Windows does.
            Service* s = FindById(p.serviceId);
            for (uint64_t w : p.startWaiters) ReplyError(w, ERROR_SERVICE_REQUEST_TIMEOUT);
            p.startWaiters.clear();
            p.startError = ERROR_SERVICE_REQUEST_TIMEOUT;
            ::kill(-p.pid, SIGKILL);
            ::kill(p.pid, SIGKILL);
            // The service's status is only changed if it still points at this process.
            if (s != nullptr && s->pid == p.pid) {
                s->pid = 0;
                SetStopped(*s, ERROR_SERVICE_REQUEST_TIMEOUT);
                EventLog(true, "The " + s->cfg.displayName +
                                   " service failed to start due to the following error: " +
                                   wire::ToUtf8(FormatErrorMessage(ERROR_SERVICE_REQUEST_TIMEOUT)));
                MaybeRemove(s->id);
            }
        }
        // Late controls are collected first because AnswerControl erases from p.controls.
        std::vector<uint32_t> late;
        for (auto& [cid, pc] : p.controls)
            if (now >= pc.deadline) late.push_back(cid);
        for (uint32_t cid : late) AnswerControl(p, cid, ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    // Iterates over a copy of the ids and looks each up again, so a service erased meanwhile is
    // skipped.
    std::vector<uint64_t> ids;
    for (auto& [id, s] : services_) ids.push_back(id);
    for (uint64_t id : ids) {
        Service* s = FindById(id);
        if (s == nullptr) continue;
        if (s->commandAt && now >= *s->commandAt) {
            s->commandAt.reset();
            RunCommand(*s, s->cfg.failure.command);
        }
        if (s->restartAt && now >= *s->restartAt) {
            s->restartAt.reset();
            // A restart happens only if no shutdown is under way and the service is still stopped,
            // enabled and not marked for deletion.
            if (!shuttingDown_ && !s->cfg.markedForDelete && s->cfg.start != SERVICE_DISABLED &&
                s->status.dwCurrentState == SERVICE_STOPPED) {
                uint32_t err = StartProcess(*s, {}, 0);
                if (err != 0)
                    EventLog(true, "The " + s->cfg.displayName +
                                       " service failed to restart: " + wire::ToUtf8(FormatErrorMessage(err)));
            }
        }
    }
    if (shuttingDown_) CheckShutdown();
}

// ---- replies -------------------------------------------------------------------------

void Manager::Reply(uint64_t connId, json reply) {
    auto it = conns_.find(connId);
    if (it == conns_.end() || it->second->dead) return;
    Conn& c = *it->second;
    // Invalid UTF-8 in strings is replaced rather than thrown on while dumping; each reply is one
    // line.
    c.out += reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // A client that does not read its replies is dropped before they pile up.
    if (c.out.size() > kMaxQueuedReplies) {
        c.closing = true;  // nothing more of it is read
        c.dead = true;
        // Swapping with an empty string frees the buffer instead of only clearing it.
        std::string().swap(c.out);
    }
}

void Manager::ReplyOk(uint64_t connId, json extra) {
    // "ok": true is added to whatever fields the caller passes.
    extra["ok"] = true;
    Reply(connId, std::move(extra));
}

void Manager::ReplyError(uint64_t connId, uint32_t code, json extra) {
    extra["ok"] = false;
    // The error field holds the Win32 error code.
    extra["error"] = code;
    Reply(connId, std::move(extra));
}

// ---- services ------------------------------------------------------------------------

Manager::Service* Manager::FindByName(const std::string& name) {
    // A linear search comparing NameKeys of each service's name; display names are not matched
    // here.
    const std::string key = wire::NameKey(name);
    for (auto& [id, s] : services_)
        if (wire::NameKey(s.cfg.name) == key) return &s;
    return nullptr;
}

Manager::Service* Manager::FindById(uint64_t id) {
    auto it = services_.find(id);
    return it == services_.end() ? nullptr : &it->second;
}

// Null when the service has no process or its pid is no longer in processes_.
Manager::Process* Manager::CurrentProcess(Service& s) {
    if (s.pid == 0) return nullptr;
    auto it = processes_.find(s.pid);
    return it == processes_.end() ? nullptr : &it->second;
}

// Sets the current status and appends it to the history with its time and whether the service
// itself reported it.
void Manager::Record(Service& s, const SERVICE_STATUS& status, bool byService) {
    s.status = status;
    StatusRecord r;
    r.status = status;
    r.timeMs = NowMs();
    r.byService = byService;
    s.history.push_back(r);
    while (s.history.size() > kHistoryLimit) s.history.pop_front();
}

void Manager::SetStopped(Service& s, uint32_t exitCode) {
    SERVICE_STATUS st{};
    // The interactive flag is dropped from the reported type, as in every status the manager
    // builds.
    st.dwServiceType = s.cfg.type & ~SERVICE_INTERACTIVE_PROCESS;
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwWin32ExitCode = exitCode;
    Record(s, st, false);
}

// Forks and execs the service's command line under its account, with a socketpair on descriptor 3
// for the dispatcher and a pipe on 4 that reports a failed exec. Returns 0 once the child has
// exec'd, recording START_PENDING; the waiter is answered later, when the process reports started
// or start-failed, exits, or passes its start deadline. Otherwise it returns a Win32 error and
// leaves startRefusal_ set if the program failed the trust check.
uint32_t Manager::StartProcess(Service& s, const std::vector<std::string>& args, uint64_t waiter) {
    std::vector<std::string> argv;
    for (const auto& a : SplitCommandLine(wire::FromUtf8(s.cfg.binaryPath))) argv.push_back(wire::ToUtf8(a));
    if (argv.empty() || argv[0].empty()) return ERROR_FILE_NOT_FOUND;
    // Cleared so a caller sees only this attempt's refusal.
    startRefusal_.clear();

    // The account the process runs under.
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    if (!IsLocalSystem(s.cfg.account)) {
        user = UnixUser(s.cfg.account);
        passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr) return ERROR_SERVICE_LOGON_FAILED;
        // Another user needs a root manager; an account that is the manager's own runs without
        // switching.
        if (pw->pw_uid != ::geteuid()) {
            if (::geteuid() != 0) return ERROR_SERVICE_LOGON_FAILED;
            switchUser = true;
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
    // What is checked is what runs: the file found here, not a search in the child.
    argv[0] = ProgramFile(argv[0]);
    if (argv[0].empty()) return ERROR_FILE_NOT_FOUND;
    // Stat errors become the start error, e.g. ENOENT gives ERROR_FILE_NOT_FOUND, before any trust
    // check.
    if (struct stat st{}; ::stat(argv[0].c_str(), &st) != 0) return ExecError(errno);
    // The program is checked against the uid it will run as.
    startRefusal_ = UntrustedProgram(argv[0], IsLocalSystem(s.cfg.account) ? "LocalSystem" : s.cfg.account,
                                     switchUser ? uid : ::geteuid());
    if (!startRefusal_.empty()) {
        EventLog(true, "The " + s.cfg.displayName + " service was not started: " + startRefusal_);
        return ERROR_ACCESS_DENIED;
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int logFd = OpenServiceLog(s);
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Out of the way of 0..3, which the child fills by dup2.
    int childSock = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    int childLog = logFd >= 0 ? ::fcntl(logFd, F_DUPFD_CLOEXEC, 10) : -1;
    int childNull = nullFd >= 0 ? ::fcntl(nullFd, F_DUPFD_CLOEXEC, 10) : -1;
    // The exec-error pipe end is also moved to 10 or above, as the child places it on 4.
    int childErr = ::fcntl(errPipe[1], F_DUPFD_CLOEXEC, 10);
    // Closes the parent's copies of everything meant for the child; pair[0] and errPipe[0] stay
    // with the parent.
    auto closeAll = [&] {
        for (int fd : {pair[1], errPipe[1], logFd, nullFd, childSock, childLog, childNull, childErr})
            if (fd >= 0) ::close(fd);
    };

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        // Variables set below are removed from the inherited environment so an old value cannot
        // appear twice.
        if (v.rfind(std::string(wire::kEnvService) + "=", 0) == 0 ||
            v.rfind(std::string(wire::kEnvControlFd) + "=", 0) == 0 ||
            v.rfind(std::string(wire::kEnvDir) + "=", 0) == 0)
            continue;
        envStrings.emplace_back(v);
    }
    envStrings.push_back(std::string(wire::kEnvService) + "=" + s.cfg.name);
    // The dispatcher finds its socket through this variable; the child places it on 3.
    envStrings.push_back(std::string(wire::kEnvControlFd) + "=3");
    envStrings.push_back(std::string(wire::kEnvDir) + "=" + options_.dir);
    std::vector<char*> envp, argp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    // A failed dup of the log or /dev/null is tolerated; the socket and error pipe are required.
    if (childSock < 0 || childErr < 0) {
        closeAll();
        ::close(pair[0]);
        ::close(errPipe[0]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        closeAll();
        ::close(pair[0]);
        ::close(errPipe[0]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (pid == 0) {
        // The manager is single-threaded, so the child may use the C library freely.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setsid();
        ::dup2(childNull >= 0 ? childNull : 0, 0);
        // Without a log file, stdout and stderr stay as inherited.
        if (childLog >= 0) {
            ::dup2(childLog, 1);
            ::dup2(childLog, 2);
        }
        ::dup2(childSock, 3);
        // Nothing else of the manager's passes on: a service under another account must not
        // reach what root opened.
        ::dup3(childErr, 4, O_CLOEXEC);
        // With O_CLOEXEC on 4, a successful exec closes the pipe and the parent reads end of file;
        // a failed one writes its errno there.
        childErr = 4;
        // Everything from 5 up is closed, including the copies at 10 and above.
        CloseFrom(5);
        if (::chdir("/") != 0) {
        }
        int err = 0;
        // Groups are set before the gid and the gid before the uid, since after setuid the process
        // could no longer change them; any failure is reported as EPERM.
        if (switchUser && (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            err = EPERM;
        if (err == 0) {
            ::execvpe(argp[0], argp.data(), envp.data());
            err = errno;
        }
        ssize_t n = ::write(childErr, &err, sizeof err);
        (void)n;
        ::_exit(127);
    }
    closeAll();
    // Blocks until the child either execs (end of file, got 0) or writes its errno (got
    // sizeof(int) bytes).
    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(errPipe[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(errPipe[0]);
    // A failed exec is reaped here, so OnProcessExit never sees the pid; EPERM under a switched
    // user means the account change failed.
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        ::close(pair[0]);
        int st;
        ::waitpid(pid, &st, 0);
        return execErr == EPERM && switchUser ? ERROR_SERVICE_LOGON_FAILED : ExecError(execErr);
    }

    SetNonBlocking(pair[0]);
    auto conn = std::make_unique<Conn>();
    conn->id = nextId_++;
    conn->fd = pair[0];
    conn->kind = Kind::Process;
    conn->pid = pid;
    Process p;
    p.pid = pid;
    p.serviceId = s.id;
    p.connId = conn->id;
    p.args = args;
    // The dispatcher must say hello and report started before this deadline, or OnTimers kills the
    // process.
    p.startDeadline = Clock::now() + std::chrono::milliseconds(options_.startTimeoutMs);
    // Waiter 0 means nobody awaits the reply, as for auto-starts and restarts.
    if (waiter != 0) p.startWaiters.push_back(waiter);
    conns_.emplace(conn->id, std::move(conn));
    processes_[pid] = std::move(p);
    s.pid = pid;

    SERVICE_STATUS st{};
    st.dwServiceType = s.cfg.type & ~SERVICE_INTERACTIVE_PROCESS;
    st.dwCurrentState = SERVICE_START_PENDING;
    st.dwWaitHint = kInitialWaitHint;
    Record(s, st, false);
    return 0;
}

int Manager::OpenServiceLog(const Service& s) {
    // Only a file of the manager's own; one left wider by an earlier release is narrowed.
    fstrust::Opened log = fstrust::OpenFile(logDirFd_.get(), s.cfg.name + ".log", O_WRONLY | O_APPEND | O_CREAT,
                                            0640, fstrust::Narrowing(fstrust::policy::kPrivate, 0027));
    if (!log) std::cerr << "kivo-scmd: refusing " << logDir_ << "/" << s.cfg.name << ".log: " << log.reason << std::endl;
    // Callers treat a negative result as no log and leave the child's output as inherited.
    return log.fd.release();
}

// Runs a failure-action command as the manager's own user, in its own session with output to the
// service log; the child is not tracked, and its exit is reaped and ignored.
void Manager::RunCommand(const Service& s, const std::string& commandLine) {
    std::vector<std::string> argv;
    for (const auto& a : SplitCommandLine(wire::FromUtf8(commandLine))) argv.push_back(wire::ToUtf8(a));
    if (argv.empty()) return;
    argv[0] = ProgramFile(argv[0]);
    if (struct stat st{}; argv[0].empty() || ::stat(argv[0].c_str(), &st) != 0) {
        EventLog(true, "The recovery command of the " + s.cfg.displayName + " service could not be run.");
        return;
    }
    // Checked as LocalSystem because the command runs with the manager's uid.
    if (const std::string refusal = UntrustedProgram(argv[0], "LocalSystem", ::geteuid()); !refusal.empty()) {
        EventLog(true, "The recovery command of the " + s.cfg.displayName + " service was not run: " + refusal);
        return;
    }
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    int logFd = OpenServiceLog(s);
    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setsid();
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        // Descriptors from 3 up are closed, so the command gets only stdin, and stdout and stderr
        // as set above.
        CloseFrom(3);
        ::execvp(argp[0], argp.data());
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    // A failed fork is logged; the log descriptor was closed in the parent either way.
    if (pid < 0) EventLog(true, "The recovery command of the " + s.cfg.displayName + " service could not be run.");
}

void Manager::OnProcessStatus(Process& p, const SERVICE_STATUS& status) {
    Service* s = FindById(p.serviceId);
    // Reports from a process that is no longer the service's, or that come after it reported
    // STOPPED, are ignored.
    if (s == nullptr || s->pid != p.pid || p.stoppedReported) return;
    // Only states from SERVICE_STOPPED to SERVICE_PAUSED are accepted; e.g. 0 or 8 is dropped.
    if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) return;
    Record(*s, status, true);
    if (status.dwCurrentState == SERVICE_STOPPED) {
        p.stoppedReported = true;
        // A service marked for deletion may now be removed, and a shutdown may have been waiting
        // for this stop.
        MaybeRemove(s->id);
        if (shuttingDown_) CheckShutdown();
    }
}

void Manager::OnProcessExit(pid_t pid, int waitStatus) {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return;  // a recovery command, or a failed exec
    // What the process wrote before it ended counts first.
    const uint64_t connId = it->second.connId;
    if (connId != 0) {
        auto c = conns_.find(connId);
        if (c != conns_.end()) ReadConn(*c->second);
    }
    Process& p = processes_.at(pid);
    const uint64_t serviceId = p.serviceId;
    Service* s = FindById(serviceId);
    if (s != nullptr && s->pid == pid) {
        s->pid = 0;
        // Never started: waiters get the recorded start error, or ERROR_PROCESS_ABORTED when there
        // is none.
        if (!p.started) {
            uint32_t err = p.startError != 0 ? p.startError : ERROR_PROCESS_ABORTED;
            for (uint64_t w : p.startWaiters) ReplyError(w, err);
            p.startWaiters.clear();
            SetStopped(*s, err);
        } else if (!p.stoppedReported) {
            SetStopped(*s, p.killedByShutdown ? NO_ERROR : ERROR_PROCESS_ABORTED);
            if (!p.killedByShutdown) {
                std::string how = WIFSIGNALED(waitStatus)
                                      ? "signal " + std::to_string(WTERMSIG(waitStatus))
                                      : "exit code " + std::to_string(WEXITSTATUS(waitStatus));
                EventLog(true, "The " + s->cfg.displayName + " service terminated unexpectedly (" + how + ").");
                if (!shuttingDown_ && !s->cfg.markedForDelete) ApplyFailureActions(*s);
            }
        }
    }
    // Controls still in flight are answered with the status as it now stands.
    if (p.connId != 0 && conns_.count(p.connId) != 0) DropConn(p.connId);
    processes_.erase(pid);
    // Removal is tried once the process entry is gone, since the stopped status may have just been
    // recorded.
    MaybeRemove(serviceId);
    if (shuttingDown_) CheckShutdown();
}

void Manager::ApplyFailureActions(Service& s) {
    const FailureActions& f = s.cfg.failure;
    const auto now = Clock::now();
    // The count restarts once resetPeriod seconds have passed since the last failure, unless the
    // period is INFINITE.
    if (s.lastFailure && f.resetPeriod != INFINITE &&
        now - *s.lastFailure > std::chrono::seconds(f.resetPeriod))
        s.failureCount = 0;
    s.failureCount++;
    s.lastFailure = now;
    if (f.actions.empty()) return;
    // Failure n uses action n, and failures past the last action repeat the last; e.g. with 3
    // actions, failures 1 to 4 use actions 0, 1, 2, 2.
    const SC_ACTION& a = f.actions[std::min<std::size_t>(s.failureCount, f.actions.size()) - 1];
    // Delay is in milliseconds; OnTimers acts once the time is reached.
    const auto at = now + std::chrono::milliseconds(a.Delay);
    switch (a.Type) {
        case SC_ACTION_RESTART:
            s.restartAt = at;
            EventLog(false, "The " + s.cfg.displayName + " service will be restarted in " +
                                std::to_string(a.Delay) + " milliseconds.");
            break;
        case SC_ACTION_RUN_COMMAND:
            s.commandAt = at;
            break;
        case SC_ACTION_REBOOT:
            EventLog(true, "The " + s.cfg.displayName + " service asked for a reboot, which is not carried out.");
            break;
        default:
            break;
    }
}

// A service marked for deletion is erased only once it is stopped and has no open handle; the
// database is then saved without it.
void Manager::MaybeRemove(uint64_t serviceId) {
    Service* s = FindById(serviceId);
    if (s == nullptr || !s->cfg.markedForDelete || s->handles > 0 ||
        s->status.dwCurrentState != SERVICE_STOPPED)
        return;
    services_.erase(serviceId);
    Save();
}

void Manager::ReleaseHandle(Conn& c) {
    if (c.kind != Kind::Service) return;
    // kind is reset first, so a later DropConn after "close" does not release the handle twice.
    c.kind = Kind::None;
    Service* s = FindById(c.serviceId);
    if (s == nullptr) return;
    s->handles--;
    MaybeRemove(s->id);
}

void Manager::AnswerControl(Process& p, uint32_t id, uint32_t result) {
    auto it = p.controls.find(id);
    if (it == p.controls.end()) return;
    uint64_t connId = it->second.connId;
    p.controls.erase(it);
    // connId 0 marks a shutdown control nobody awaits; it is only erased.
    if (connId == 0) return;
    Service* s = FindById(p.serviceId);
    // The reply carries the service's status as it now stands, or an empty status if the service
    // is gone.
    json status = wire::StatusToJson(s != nullptr ? s->status : SERVICE_STATUS{});
    if (result == NO_ERROR)
        ReplyOk(connId, {{"status", status}});
    else
        ReplyError(connId, result, {{"status", status}});
}

void Manager::Control(Conn& c, Service& s, uint32_t control) {
    const uint32_t need = ControlAccess(control);
    json status = wire::StatusToJson(s.status);
    // Checks run in order: known code, access, not stopped, able to take controls, accepted bit;
    // e.g. a pause to a running service without SERVICE_ACCEPT_PAUSE_CONTINUE gets
    // ERROR_INVALID_SERVICE_CONTROL.
    if (need == 0) return ReplyError(c.id, ERROR_INVALID_PARAMETER);
    if ((c.access & need) != need) return ReplyError(c.id, ERROR_ACCESS_DENIED);
    const uint32_t state = s.status.dwCurrentState;
    Process* p = CurrentProcess(s);
    if (state == SERVICE_STOPPED) return ReplyError(c.id, ERROR_SERVICE_NOT_ACTIVE, {{"status", status}});
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || p == nullptr || !p->started ||
        p->connId == 0)
        return ReplyError(c.id, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, {{"status", status}});
    const uint32_t bit = AcceptBit(control);
    if (bit != 0 && (s.status.dwControlsAccepted & bit) == 0)
        return ReplyError(c.id, ERROR_INVALID_SERVICE_CONTROL, {{"status", status}});
    // Ids are per process; the client is answered when control-done comes back, the control
    // deadline passes or the process goes away.
    uint32_t id = p->nextControlId++;
    p->controls[id] = {c.id, Clock::now() + std::chrono::milliseconds(options_.controlTimeoutMs)};
    // The control goes to the process connection; the client's reply is deferred.
    Reply(p->connId, {{"op", "control"}, {"id", id}, {"control", control}});
}

// ---- shutdown ------------------------------------------------------------------------

void Manager::BeginShutdown(uint64_t waiter, bool exitAfter) {
    if (waiter != 0) shutdownWaiters_.push_back(waiter);
    // Once any caller asks to exit afterwards, the manager exits when this shutdown ends.
    exitAfterShutdown_ = exitAfterShutdown_ || exitAfter;
    // A request while already shutting down only adds its waiter.
    if (!shuttingDown_) {
        shuttingDown_ = true;
        killPhase_ = false;
        shutdownDeadline_ = Clock::now() + std::chrono::milliseconds(options_.shutdownTimeoutMs);
        for (auto& [id, s] : services_) {
            // Pending restarts and recovery commands are cancelled.
            s.restartAt.reset();
            s.commandAt.reset();
            Process* p = CurrentProcess(s);
            if (p == nullptr || !p->started || p->stoppedReported || p->connId == 0) continue;
            // Only services that accept SERVICE_CONTROL_SHUTDOWN get it; the others are killed
            // when the grace period ends.
            if ((s.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) == 0) continue;
            p->gotShutdown = true;
            uint32_t cid = p->nextControlId++;
            // Nobody waits for the answer, and the control times out at the shutdown deadline.
            p->controls[cid] = {0, shutdownDeadline_};
            Reply(p->connId, {{"op", "control"}, {"id", cid}, {"control", SERVICE_CONTROL_SHUTDOWN}});
        }
    }
    // Checked at once, so with nothing to wait for the kill phase starts now.
    CheckShutdown();
}

void Manager::CheckShutdown() {
    if (!shuttingDown_) return;
    const auto now = Clock::now();
    if (!killPhase_) {
        bool waiting = false;
        for (const auto& [pid, p] : processes_)
            if (p.gotShutdown && !p.stoppedReported) waiting = true;
        // Grace lasts until every process sent SHUTDOWN has reported STOPPED, or until the
        // deadline.
        if (waiting && now < shutdownDeadline_) return;
        // The system goes down: whatever still runs ends with it.
        killPhase_ = true;
        killDeadline_ = now + kKillWait;
        for (auto& [pid, p] : processes_) {
            // killedByShutdown makes OnProcessExit record NO_ERROR and skip failure actions.
            p.killedByShutdown = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    // Ends once every process is reaped or kKillWait has passed; with no processes left it ends in
    // this same call.
    if (!processes_.empty() && now < killDeadline_) return;
    shuttingDown_ = false;
    killPhase_ = false;
    for (uint64_t w : shutdownWaiters_) ReplyOk(w);
    shutdownWaiters_.clear();
    if (exitAfterShutdown_) quit_ = true;
}

// ---- requests ------------------------------------------------------------------------

uint32_t Manager::ValidateConfig(const ServiceConfig& cfg, uint64_t selfId) const {
    if (!ValidName(cfg.name)) return ERROR_INVALID_NAME;
    if (wire::FromUtf8(cfg.displayName).size() > 256) return ERROR_INVALID_NAME;
    // Only own-process and share-process types pass, optionally with the interactive flag, which
    // needs LocalSystem.
    const uint32_t base = cfg.type & ~SERVICE_INTERACTIVE_PROCESS;
    if (base != SERVICE_WIN32_OWN_PROCESS && base != SERVICE_WIN32_SHARE_PROCESS) return ERROR_INVALID_PARAMETER;
    if ((cfg.type & SERVICE_INTERACTIVE_PROCESS) != 0 && !IsLocalSystem(cfg.account)) return ERROR_INVALID_PARAMETER;
    if (cfg.start != SERVICE_AUTO_START && cfg.start != SERVICE_DEMAND_START && cfg.start != SERVICE_DISABLED)
        return ERROR_INVALID_PARAMETER;
    if (cfg.errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
    if (SplitCommandLine(wire::FromUtf8(cfg.binaryPath)).empty()) return ERROR_INVALID_PARAMETER;
    // The account must exist as a Unix user now; StartProcess looks it up again at each start.
    if (!IsLocalSystem(cfg.account) && ::getpwnam(UnixUser(cfg.account).c_str()) == nullptr)
        return ERROR_INVALID_SERVICE_ACCOUNT;
    // A name or display name may not be another service's name or display name.
    const std::string name = wire::NameKey(cfg.name);
    const std::string display = wire::NameKey(cfg.displayName);
    // selfId skips the service being changed; name against name is not compared here, as OpCreate
    // checks it with FindByName and a change cannot rename.
    for (const auto& [id, s] : services_) {
        if (id == selfId) continue;
        const std::string otherName = wire::NameKey(s.cfg.name);
        const std::string otherDisplay = wire::NameKey(s.cfg.displayName);
        if (otherName == display || otherDisplay == display || otherDisplay == name)
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    return 0;
}

void Manager::OpCreate(Conn& c, const json& req) {
    ServiceConfig cfg;
    cfg.name = req.value("name", "");
    if (!ValidName(cfg.name)) return ReplyError(c.id, ERROR_INVALID_NAME);
    if (Service* existing = FindByName(cfg.name))
        return ReplyError(c.id, existing->cfg.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    cfg.displayName = req.value("displayName", "");
    if (cfg.displayName.empty()) cfg.displayName = cfg.name;
    cfg.type = req.value("type", 0u);
    // Missing start or errorControl default to 0xFF, which ValidateConfig refuses, as it does a
    // missing type of 0, so all three must be given.
    cfg.start = req.value("start", 0xFFu);
    cfg.errorControl = req.value("errorControl", 0xFFu);
    cfg.binaryPath = req.value("binaryPath", "");
    cfg.loadOrderGroup = req.value("loadOrderGroup", "");
    cfg.dependencies = req.value("dependencies", "");
    cfg.account = req.value("account", "");
    // Every LocalSystem spelling is stored as "LocalSystem".
    if (IsLocalSystem(cfg.account)) cfg.account = "LocalSystem";
    if (uint32_t err = ValidateConfig(cfg, 0)) return ReplyError(c.id, err);

    Service s;
    s.id = nextId_++;
    s.cfg = std::move(cfg);
    s.status.dwServiceType = s.cfg.type & ~SERVICE_INTERACTIVE_PROCESS;
    s.status.dwCurrentState = SERVICE_STOPPED;
    const uint64_t id = s.id;
    services_.emplace(id, std::move(s));
    // When the database cannot be written the new service is removed again, so memory holds
    // nothing the file lacks.
    if (!Save()) {
        services_.erase(id);
        return ReplyError(c.id, ERROR_ACCESS_DENIED);
    }
    c.kind = Kind::Service;
    c.serviceId = id;
    // The creator's access is not masked by Permitted; only privileged peers get here, as
    // Permitted gives no one else SC_MANAGER_CREATE_SERVICE.
    c.access = req.value("access", 0u);
    // The creating connection now holds a handle to the new service.
    services_[id].handles++;
    ReplyOk(c.id);
}

void Manager::OpChangeConfig(Conn& c, Service& s, const json& req) {
    // Works on a copy so a rejected or unsaved change leaves the service as it was; fields absent
    // from req keep their values.
    ServiceConfig cfg = s.cfg;
    if (req.contains("type")) cfg.type = req["type"].get<uint32_t>();
    if (req.contains("start")) cfg.start = req["start"].get<uint32_t>();
    if (req.contains("errorControl")) cfg.errorControl = req["errorControl"].get<uint32_t>();
    if (req.contains("binaryPath")) cfg.binaryPath = req["binaryPath"].get<std::string>();
    if (req.contains("loadOrderGroup")) cfg.loadOrderGroup = req["loadOrderGroup"].get<std::string>();
    if (req.contains("dependencies")) cfg.dependencies = req["dependencies"].get<std::string>();
    if (req.contains("account")) {
        cfg.account = req["account"].get<std::string>();
        if (IsLocalSystem(cfg.account)) cfg.account = "LocalSystem";
    }
    if (req.contains("displayName")) {
        cfg.displayName = req["displayName"].get<std::string>();
        if (cfg.displayName.empty()) cfg.displayName = cfg.name;
    }
    if (uint32_t err = ValidateConfig(cfg, s.id)) return ReplyError(c.id, err);
    ServiceConfig old = std::move(s.cfg);
    s.cfg = std::move(cfg);
    if (!Save()) {
        s.cfg = std::move(old);
        return ReplyError(c.id, ERROR_ACCESS_DENIED);
    }
    ReplyOk(c.id);
}

template <typename T>
void Manager::ChangeField(Conn& c, T& field, T value) {
    // Sets the field, saves, and puts the old value back if saving fails.
    T old = std::move(field);
    field = std::move(value);
    if (!Save()) {
        field = std::move(old);
        return ReplyError(c.id, ERROR_ACCESS_DENIED);
    }
    ReplyOk(c.id);
}

void Manager::HandleClient(Conn& c, const json& req) {
    const std::string op = req["op"].get<std::string>();
    // "close" works on any connection kind: it gives back a service handle and closes after the
    // reply.
    if (op == "close") {
        ReleaseHandle(c);
        ReplyOk(c.id);
        c.closing = true;
        return;
    }
    // Each connection holds at most one handle, opened by its first request.
    if (c.kind == Kind::None) {
        if (op == "open-manager") {
            c.kind = Kind::Manager;
            // The access granted is what was asked for, limited to what the peer may have.
            c.access = req.value("access", 0u) & Permitted(c, nullptr);
            return ReplyOk(c.id);
        }
        if (op == "open-service") {
            Service* s = FindByName(req.value("name", ""));
            if (s == nullptr) return ReplyError(c.id, ERROR_SERVICE_DOES_NOT_EXIST);
            c.kind = Kind::Service;
            c.serviceId = s->id;
            c.access = req.value("access", 0u) & Permitted(c, s);
            // The handle count keeps a deleted service until its last handle is closed.
            s->handles++;
            return ReplyOk(c.id);
        }
        if (op == "create") {
            if ((Permitted(c, nullptr) & SC_MANAGER_CREATE_SERVICE) == 0) return ReplyError(c.id, ERROR_ACCESS_DENIED);
            if (shuttingDown_) return ReplyError(c.id, ERROR_SHUTDOWN_IN_PROGRESS);
            return OpCreate(c, req);
        }
        return ReplyError(c.id, ERROR_INVALID_HANDLE);
    }

    if (c.kind == Kind::Manager) {
        if (op == "enum") {
            if ((c.access & SC_MANAGER_ENUMERATE_SERVICE) == 0) return ReplyError(c.id, ERROR_ACCESS_DENIED);
            std::vector<const Service*> list;
            // Sorted by NameKey so the order does not depend on ids.
            for (const auto& [id, s] : services_) list.push_back(&s);
            std::sort(list.begin(), list.end(), [](const Service* a, const Service* b) {
                return wire::NameKey(a->cfg.name) < wire::NameKey(b->cfg.name);
            });
            json out = json::array();
            for (const Service* s : list)
                out.push_back({{"name", s->cfg.name},
                               {"displayName", s->cfg.displayName},
                               {"status", wire::StatusToJson(s->status)}});
            return ReplyOk(c.id, {{"services", out}});
        }
        if (op == "shutdown") {
            // Shutdown needs every manager right, which only privileged peers get.
            if ((c.access & SC_MANAGER_ALL_ACCESS) != SC_MANAGER_ALL_ACCESS)
                return ReplyError(c.id, ERROR_ACCESS_DENIED);
            // Answered when the shutdown ends; the manager keeps running afterwards.
            return BeginShutdown(c.id, false);
        }
        return ReplyError(c.id, ERROR_INVALID_HANDLE);
    }

    if (c.kind != Kind::Service) return ReplyError(c.id, ERROR_INVALID_HANDLE);
    Service* sp = FindById(c.serviceId);
    if (sp == nullptr) return ReplyError(c.id, ERROR_INVALID_HANDLE);
    Service& s = *sp;
    // A right counts only if all its bits were granted.
    auto allowed = [&](uint32_t right) { return (c.access & right) == right; };

    if (op == "status") {
        if (!allowed(SERVICE_QUERY_STATUS)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        return ReplyOk(c.id, {{"status", wire::StatusToJson(s.status)}});
    }
    if (op == "history") {
        if (!allowed(SERVICE_QUERY_STATUS)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        json out = json::array();
        for (const auto& r : s.history)
            out.push_back({{"status", wire::StatusToJson(r.status)}, {"time", r.timeMs}, {"byService", r.byService}});
        return ReplyOk(c.id, {{"history", out}});
    }
    if (op == "config") {
        if (!allowed(SERVICE_QUERY_CONFIG)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        json cfg = ConfigToJson(s.cfg);
        return ReplyOk(c.id, {{"config", cfg}});
    }
    if (op == "description") {
        if (!allowed(SERVICE_QUERY_CONFIG)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        return ReplyOk(c.id, {{"description", s.cfg.description}});
    }
    if (op == "failure-actions") {
        if (!allowed(SERVICE_QUERY_CONFIG)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        return ReplyOk(c.id, {{"failureActions", FailureToJson(s.cfg.failure)}});
    }
    if (op == "group-control") {
        if (!allowed(SERVICE_QUERY_CONFIG)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        return ReplyOk(c.id, {{"groupControl", s.cfg.groupControl}});
    }
    if (op == "start") {
        if (!allowed(SERVICE_START)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        if (shuttingDown_) return ReplyError(c.id, ERROR_SHUTDOWN_IN_PROGRESS);
        if (s.cfg.markedForDelete) return ReplyError(c.id, ERROR_SERVICE_MARKED_FOR_DELETE);
        if (s.status.dwCurrentState != SERVICE_STOPPED) return ReplyError(c.id, ERROR_SERVICE_ALREADY_RUNNING);
        if (s.cfg.start == SERVICE_DISABLED) return ReplyError(c.id, ERROR_SERVICE_DISABLED);
        std::vector<std::string> args;
        if (req.contains("args"))
            for (const auto& a : req["args"]) args.push_back(a.get<std::string>());
        // A manual start clears the failure count and any pending recovery action.
        s.failureCount = 0;
        s.lastFailure.reset();
        s.restartAt.reset();
        s.commandAt.reset();
        if (uint32_t err = StartProcess(s, args, c.id)) {
            json detail = json::object();
            // A trust refusal is sent back as detail with the error.
            if (!startRefusal_.empty()) detail["detail"] = startRefusal_;
            return ReplyError(c.id, err, std::move(detail));
        }
        return;  // answered when the dispatcher takes the start
    }
    if (op == "control") return Control(c, s, req.value("control", 0u));

    // Changes.
    if (op == "delete") {
        // Deletion only marks the service; MaybeRemove erases it once stopped and unheld, and Init
        // drops it when the manager next starts.
        if (!allowed(DELETE)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        if (s.cfg.markedForDelete) return ReplyError(c.id, ERROR_SERVICE_MARKED_FOR_DELETE);
        s.cfg.markedForDelete = true;
        s.restartAt.reset();
        s.commandAt.reset();
        Save();
        return ReplyOk(c.id);
    }
    // Shared checks for the four changes; a service marked for deletion cannot be changed.
    if (op == "change-config" || op == "set-description" || op == "set-failure-actions" ||
        op == "set-group-control") {
        if (!allowed(SERVICE_CHANGE_CONFIG)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        if (s.cfg.markedForDelete) return ReplyError(c.id, ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (op == "change-config") return OpChangeConfig(c, s, req);
    if (op == "set-description") return ChangeField(c, s.cfg.description, req.at("description").get<std::string>());
    if (op == "set-group-control") return ChangeField(c, s.cfg.groupControl, req.at("groupControl").get<bool>());
    if (op == "set-failure-actions") {
        FailureActions f = FailureFromJson(req.at("failureActions"));
        for (const auto& a : f.actions) {
            // Types above SC_ACTION_RUN_COMMAND are refused; a reboot action passes and is only
            // logged when it fires.
            if (a.Type > SC_ACTION_RUN_COMMAND) return ReplyError(c.id, ERROR_INVALID_PARAMETER);
            // A restart action needs the right to start the service.
            if (a.Type == SC_ACTION_RESTART && !allowed(SERVICE_START)) return ReplyError(c.id, ERROR_ACCESS_DENIED);
        }
        return ChangeField(c, s.cfg.failure, std::move(f));
    }
    // Any other op on a service handle is an invalid parameter.
    ReplyError(c.id, ERROR_INVALID_PARAMETER);
}

void Manager::HandleProcess(Conn& c, const json& msg) {
    auto it = processes_.find(c.pid);
    // A connection whose process entry is gone ignores everything it sends.
    if (it == processes_.end()) return;
    Process& p = it->second;
    const std::string op = msg["op"].get<std::string>();
    Service* s = FindById(p.serviceId);
    if (op == "hello") {
        // hello is refused when the start was already given up or timed out, or the service has
        // moved on to another process.
        if (s == nullptr || s->pid != p.pid || p.started || p.startError != 0) {
            Reply(c.id, {{"op", "refused"}});  // the start was given up meanwhile
            return;
        }
        json args = json::array();
        for (const auto& a : p.args) args.push_back(a);
        // The reply hands the dispatcher the service name and the start arguments.
        Reply(c.id, {{"op", "start"}, {"service", s->cfg.name}, {"args", args}});
        return;
    }
    if (op == "started") {
        // "started" after a failure or timeout is ignored.
        if (p.startError != 0) return;
        p.started = true;
        for (uint64_t w : p.startWaiters) ReplyOk(w);
        p.startWaiters.clear();
        return;
    }
    if (op == "start-failed") {
        // With no error given, ERROR_SERVICE_NOT_IN_EXE is reported; the process is left to exit,
        // and OnProcessExit then records the error.
        p.startError = msg.value("error", static_cast<uint32_t>(ERROR_SERVICE_NOT_IN_EXE));
        for (uint64_t w : p.startWaiters) ReplyError(w, p.startError);
        p.startWaiters.clear();
        return;
    }
    if (op == "status") {
        OnProcessStatus(p, wire::StatusFromJson(msg.at("status")));
        return;
    }
    if (op == "control-done") {
        // A missing id or result defaults to 0; an unknown id is ignored by AnswerControl.
        AnswerControl(p, msg.value("id", 0u), msg.value("result", 0u));
        return;
    }
}

}  // namespace kivo::scm::daemon
