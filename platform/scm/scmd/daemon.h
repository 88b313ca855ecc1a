#pragma once
// kivo-scmd's manager: one thread, one poll loop over the listening socket, the client
// connections, the control connections of the service processes and a signalfd.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fstrust/fstrust.h"
#include "platform/scm/scm.h"
#include "platform/scm/scmd/database.h"

namespace kivo::scm::daemon {

struct Options {
    std::string dir;
    int startTimeoutMs = 30000;     // the dispatcher must connect within this
    int controlTimeoutMs = 30000;   // a control handler must return within this
    int shutdownTimeoutMs = 20000;  // services get this long to stop at a shutdown
};

class Manager {
public:
    explicit Manager(Options options);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Takes the folder, loads the database and listens. False with a reason on failure.
    bool Init(std::string& error);
    // Starts the automatic-start services, then serves until SIGTERM/SIGINT has shut the
    // services down. Returns the exit code.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    struct Service {
        uint64_t id = 0;
        ServiceConfig cfg;
        SERVICE_STATUS status;
        std::deque<StatusRecord> history;
        int handles = 0;
        pid_t pid = 0;  // the current process, 0 when none
        uint32_t failureCount = 0;
        std::optional<Clock::time_point> lastFailure;
        std::optional<Clock::time_point> restartAt;
        std::optional<Clock::time_point> commandAt;
    };

    struct PendingControl {
        uint64_t connId = 0;  // 0: the manager's own (shutdown)
        Clock::time_point deadline;
    };

    struct Process {
        pid_t pid = 0;
        uint64_t serviceId = 0;
        uint64_t connId = 0;
        std::vector<std::string> args;
        std::vector<uint64_t> startWaiters;
        Clock::time_point startDeadline;
        bool started = false;          // the dispatcher took the start
        uint32_t startError = 0;       // the dispatcher refused the start
        bool stoppedReported = false;
        bool gotShutdown = false;
        bool killedByShutdown = false;
        uint32_t nextControlId = 1;
        std::map<uint32_t, PendingControl> controls;
    };

    enum class Kind { None, Manager, Service, Process };

    struct Conn {
        uint64_t id = 0;
        int fd = -1;
        std::string in, out;
        Kind kind = Kind::None;
        uint32_t access = 0;
        uint64_t serviceId = 0;  // service handle
        pid_t pid = 0;           // process control connection
        bool refused = false;    // the peer may not use the manager: its first request gets 5
        bool privileged = false; // root or the manager's own user; else a member of the folder's group
        bool counted = false;    // counts against its user's connections
        uid_t uid = 0;           // the peer's user
        bool closing = false;    // close once `out` is written
        bool dead = false;
    };

    // set-up
    bool TakeFolder(std::string& error);
    bool Listen(std::string& error);
    bool Save();

    // loop
    void Accept();
    enum class Peer { Refused, Group, Privileged };
    Peer PeerOf(int fd, uid_t& uid) const;
    // The rights a connection may hold on the manager, or on service `s`.
    static uint32_t Permitted(const Conn& c, const Service* s);
    void ReadConn(Conn& c);
    void FlushConn(Conn& c);
    void DropConn(uint64_t id);
    void HandleLine(Conn& c, const std::string& line);
    void HandleClient(Conn& c, const nlohmann::json& req);
    void HandleProcess(Conn& c, const nlohmann::json& msg);
    void HandleSignals();
    void Reap();
    void OnTimers();
    std::optional<Clock::time_point> NextDeadline() const;

    // replies
    void Reply(uint64_t connId, nlohmann::json reply);
    void ReplyOk(uint64_t connId, nlohmann::json extra = nlohmann::json::object());
    void ReplyError(uint64_t connId, uint32_t code, nlohmann::json extra = nlohmann::json::object());

    // services
    Service* FindByName(const std::string& name);
    Service* FindById(uint64_t id);
    Process* CurrentProcess(Service& s);
    void Record(Service& s, const SERVICE_STATUS& status, bool byService);
    void SetStopped(Service& s, uint32_t exitCode);
    uint32_t StartProcess(Service& s, const std::vector<std::string>& args, uint64_t waiter);
    void RunCommand(const Service& s, const std::string& commandLine);
    // The service's log file for its output, -1 when there is none to trust.
    int OpenServiceLog(const Service& s);
    void OnProcessStatus(Process& p, const SERVICE_STATUS& status);
    void OnProcessExit(pid_t pid, int waitStatus);
    void ApplyFailureActions(Service& s);
    void MaybeRemove(uint64_t serviceId);
    void ReleaseHandle(Conn& c);
    void Control(Conn& c, Service& s, uint32_t control);
    void AnswerControl(Process& p, uint32_t id, uint32_t result);
    void EventLog(bool error, const std::string& text);

    // shutdown
    void BeginShutdown(uint64_t waiter, bool exitAfter);
    void CheckShutdown();

    // client operations
    void OpCreate(Conn& c, const nlohmann::json& req);
    void OpChangeConfig(Conn& c, Service& s, const nlohmann::json& req);
    // Sets one configuration value and saves; the old value stays when the save fails.
    template <typename T>
    void ChangeField(Conn& c, T& field, T value);
    uint32_t ValidateConfig(const ServiceConfig& cfg, uint64_t selfId) const;

    Options options_;
    std::string dbPath_, socketPath_, logDir_;
    fstrust::Fd dirFd_, logDirFd_;
    std::string startRefusal_;  // why the last StartProcess would not run the program, in words
    gid_t folderGroup_ = 0;
    int lockFd_ = -1, listenFd_ = -1, signalFd_ = -1;
    int reserveFd_ = -1;  // given up to turn a client away when descriptors run out
    // Connections of users other than root and the manager's: per user, and in all, so that
    // descriptors always remain for root.
    std::map<uid_t, std::size_t> userConns_;
    std::size_t sharedConns_ = 0;
    std::size_t sharedConnLimit_ = 0;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Service> services_;
    std::map<uint64_t, std::unique_ptr<Conn>> conns_;
    std::map<pid_t, Process> processes_;

    bool shuttingDown_ = false;
    bool killPhase_ = false;
    bool exitAfterShutdown_ = false;
    bool quit_ = false;
    Clock::time_point shutdownDeadline_, killDeadline_;
    std::vector<uint64_t> shutdownWaiters_;
};

}  // namespace kivo::scm::daemon
