// The manager, the client calls, the dispatcher and kivo-sc, with real processes: each
// test runs its own kivo-scmd in a temporary folder.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"
#include "platform/testing/as_nobody.h"
#include "platform/testing/scm_daemon.h"
#include "platform/testing/short_temp.h"

namespace fs = std::filesystem;
using namespace kivo::scm;
using wire::FromUtf8;
using wire::ToUtf8;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> ReadLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool HasLine(const fs::path& file, const std::string& line) {
    for (const auto& l : ReadLines(file))
        if (l == line) return true;
    return false;
}

std::vector<pid_t> Pids(const fs::path& trace) {
    std::vector<pid_t> out;
    for (const auto& l : ReadLines(trace))
        if (l.rfind("pid ", 0) == 0) out.push_back(static_cast<pid_t>(std::stol(l.substr(4))));
    return out;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct RunResult {
    int exitCode = -1;
    std::string output;
};

RunResult RunCommand(const std::string& command) {
    RunResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// kivo-scmd as a child process.
class Manager {
public:
    // `files`: the manager's descriptor limit (soft and hard) when not 0.
    bool Start(const fs::path& dir, std::vector<std::string> extra, rlim_t files = 0) {
        // The pipe carries the daemon's standard output back to the test. O_CLOEXEC keeps both
        // ends from surviving an exec, but dup2 in the child gives the daemon a copy on descriptor
        // 1 without that flag, so it stays open across execv.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        // The daemon is always given its folder and --foreground first, and the caller's options
        // after them, so an option in `extra` can repeat and override one set earlier.
        std::vector<std::string> args = {SCMD_BIN, "--dir", dir.string(), "--foreground"};
        args.insert(args.end(), extra.begin(), extra.end());
        // pid_ is stored before the wait for the ready line, so a manager that never says ready is
        // still signalled and reaped later by Terminate, Kill or the destructor.
        pid_ = ::fork();
        if (pid_ == 0) {
            // The soft and hard limits are both set to `files`, so the daemon cannot raise its own
            // limit.
            const rlimit limit{files, files};
            // Exit code 126 marks a failed setrlimit and 127 a failed execv. Neither prints
            // "ready", so Start returns false in both cases.
            if (files != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Output collects across reads, because "ready\n" may arrive split over more than one
        // read.
        std::string text;
        const auto end = std::chrono::steady_clock::now() + kBound;
        // The loop ends when the ready line has been seen, when kBound has passed, or at end of
        // file or a read error. End of file comes when the daemon exits before it is ready, for
        // example when it refuses the folder.
        while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            // The 100 ms poll timeout makes the loop check the deadline at least that often; a
            // timeout or an interrupted poll just loops again.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // A false result does not stop the child; its exit or a later signal from this object ends
        // and reaps it.
        return text.find("ready\n") != std::string::npos;
    }
    // SIGTERM: the manager shuts the services down and ends.
    bool Terminate() { return Signal(SIGTERM); }
    // SIGKILL gives the daemon no chance to shut its services down.
    // ServiceEndsWhenTheManagerIsLost depends on exactly this.
    bool Kill() { return Signal(SIGKILL); }
    pid_t Pid() const { return pid_; }
    // This kills and reaps a manager that is still running, so a failed assertion never leaves a
    // daemon holding the test folder.
    ~Manager() {
        if (pid_ > 0) Signal(SIGKILL);
    }

private:
    // Sends `sig`, then waits up to 40 seconds for the child to be reaped. If it has not ended by
    // then, it is killed and waited for without a bound. Returns true only when the first signal
    // was enough. pid_ is then -1, so later calls do nothing and return true.
    bool Signal(int sig) {
        if (pid_ <= 0) return true;
        ::kill(pid_, sig);
        int status = 0;
        // WNOHANG keeps each check from blocking, so WaitFor can enforce the 40 second bound
        // itself.
        bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(40));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended;
    }
    // -1 when no child is owned: not started, fork failed, or already reaped by Signal.
    pid_t pid_ = -1;
};

// Each test gets a fresh root_ and manager folder dir_ from MakeScmTestFolder. The manager runs
// only after a test calls StartManager. Services write their trace files under root_, so they
// outlive manager restarts.
class ScmTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kivo::testing::MakeScmTestFolder("kivo-scm-test-", root_, dir_));
    }
    // Terminate does nothing when no manager was started or it was already stopped. Otherwise the
    // manager shuts its services down before root_ is removed.
    void TearDown() override {
        manager_.Terminate();
        fs::remove_all(root_);
    }

    // Later options win over these defaults.
    void StartManager(const std::vector<std::string>& extra = {}, rlim_t files = 0) {
        // Generous control and shutdown timeouts by default. HandlerThatDoesNotReturnTimesOut
        // passes a control timeout of 300 after them.
        std::vector<std::string> args = {"--control-timeout", "10000", "--shutdown-timeout", "10000"};
        args.insert(args.end(), extra.begin(), extra.end());
        // An ASSERT in a void helper ends only this helper. The calling test goes on, and its
        // later calls fail at connecting.
        ASSERT_TRUE(manager_.Start(dir_, args, files));
    }

    // Trace files are named after the service under root_, e.g. Trace("Relay") is
    // root_/Relay.trace.
    fs::path Trace(const std::string& name) const { return root_ / (name + ".trace"); }

    // The command line is the quoted test binary, then --trace for this name, then `options` after
    // a space when given. For example, CommandLine("Slow", "--pending-until=/r") gives
    // "\"<binary>\" --trace=<root_>/Slow.trace --pending-until=/r", converted to UTF-16 for the
    // API.
    std::u16string CommandLine(const std::string& name, const std::string& options = "") const {
        return FromUtf8("\"" + std::string(TESTSVC_BIN) + "\" --trace=" + Trace(name).string() +
                        (options.empty() ? "" : " " + options));
    }

    // Each call opens a new manager handle with every right. It closes when the returned object
    // goes away, and service handles opened through it stay usable after that, as Create and Open
    // show.
    ServiceHandle Scm() { return ServiceHandle(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }

    // Failures are EXPECTs because ASSERT cannot end a function that returns a value. The caller
    // gets an empty handle back and checks it when it matters.
    ServiceHandle Create(const std::string& name, const std::string& options = "",
                         uint32_t startType = SERVICE_DEMAND_START) {
        ServiceHandle scm = Scm();
        EXPECT_TRUE(scm) << GetLastError();
        std::u16string wname = FromUtf8(name), cmd = CommandLine(name, options);
        ServiceHandle h(CreateService(scm, wname.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      startType, SERVICE_ERROR_NORMAL, cmd.c_str()));
        EXPECT_TRUE(h) << name << ": " << GetLastError();
        return h;
    }

    // No expectation is made here: callers check both success and failure, reading GetLastError
    // after an empty result, as with Open("Missing").
    ServiceHandle Open(const std::string& name, uint32_t access = SERVICE_ALL_ACCESS) {
        ServiceHandle scm = Scm();
        std::u16string wname = FromUtf8(name);
        return ServiceHandle(OpenService(scm, wname.c_str(), access));
    }

    static SERVICE_STATUS Status(SC_HANDLE h) {
        SERVICE_STATUS s;
        // A failed query is recorded, and the struct is returned regardless.
        EXPECT_TRUE(QueryServiceStatus(h, s)) << GetLastError();
        return s;
    }

    // True once `state` is reached within kBound. A failed query counts as "not yet", so the wait
    // does not end early.
    static bool WaitState(SC_HANDLE h, uint32_t state) {
        return WaitFor([&] {
            SERVICE_STATUS s;
            return QueryServiceStatus(h, s) && s.dwCurrentState == state;
        });
    }

    // Records come in the order the manager kept them. Each holds the status, whether the service
    // itself reported it (byService) and a time in ms.
    static std::vector<StatusRecord> History(SC_HANDLE h) {
        std::vector<StatusRecord> out;
        EXPECT_TRUE(QueryServiceStatusHistory(h, out)) << GetLastError();
        return out;
    }

    fs::path root_, dir_;
    Manager manager_;
};

TEST_F(ScmTest, CreateStoresConfigurationDescriptionAndFailureActions) {
    StartManager();
    ServiceHandle scm = Scm();
    ASSERT_TRUE(scm);
    // "smsconn.so" is only an extra argument in the stored command line; the check below compares
    // the whole string.
    const std::u16string cmd = CommandLine("Quotadesk", "smsconn.so");
    // A display name with non-ASCII characters checks that UTF-16 text survives storage and query
    // unchanged.
    ServiceHandle h(CreateService(scm, u"Quotadesk", u"TavioKivo短信插件服务", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(h) << GetLastError();

    QUERY_SERVICE_CONFIG c;
    ASSERT_TRUE(QueryServiceConfig(h, c));
    EXPECT_EQ(c.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(c.dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(c.dwErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(c.lpBinaryPathName, cmd);
    EXPECT_EQ(c.lpDisplayName, u"TavioKivo短信插件服务");
    // No account was passed, and the stored account defaults to LocalSystem.
    EXPECT_EQ(c.lpServiceStartName, u"LocalSystem");

    // Seeded with a non-empty value, so an empty result proves the query wrote the description.
    std::u16string description = u"unset";
    ASSERT_TRUE(QueryServiceDescription(h, description));
    EXPECT_EQ(description, u"");
    ASSERT_TRUE(ChangeServiceDescription(h, u"TavioKivo短信插件服务"));
    ASSERT_TRUE(QueryServiceDescription(h, description));
    EXPECT_EQ(description, u"TavioKivo短信插件服务");

    SERVICE_FAILURE_ACTIONS f;
    // A reset period of 86400 with a restart after 10 and then an action of type none; both
    // actions come back in order.
    f.dwResetPeriod = 86400;
    f.lpsaActions = {{SC_ACTION_RESTART, 10}, {SC_ACTION_NONE, 0}};
    ASSERT_TRUE(ChangeServiceFailureActions(h, f));
    SERVICE_FAILURE_ACTIONS back;
    ASSERT_TRUE(QueryServiceFailureActions(h, back));
    EXPECT_EQ(back.dwResetPeriod, 86400u);
    ASSERT_EQ(back.lpsaActions.size(), 2u);
    EXPECT_EQ(back.lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(back.lpsaActions[0].Delay, 10u);
    // An action type of 7 is refused with ERROR_INVALID_PARAMETER.
    f.lpsaActions = {{7, 0}};
    EXPECT_FALSE(ChangeServiceFailureActions(h, f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Names compare without case; the new service is listed.
    ServiceHandle again = Open("QUOTADESK", SERVICE_QUERY_STATUS);
    ASSERT_TRUE(again) << GetLastError();
    SERVICE_STATUS s = Status(again);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    // The folder is new to this test, so the list holds exactly this one service.
    std::vector<ENUM_SERVICE_STATUS> list;
    ASSERT_TRUE(EnumServicesStatus(scm, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lpServiceName, u"Quotadesk");
    EXPECT_EQ(list[0].lpDisplayName, u"TavioKivo短信插件服务");

    // A handle without the right is refused.
    ServiceHandle queryOnly = Open("Quotadesk", SERVICE_QUERY_STATUS);
    // Both a change and a configuration query need more than SERVICE_QUERY_STATUS, and both fail
    // with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(ChangeServiceDescription(queryOnly, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(QueryServiceConfig(queryOnly, c));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ScmTest, CreateAndOpenRefuseBadRequests) {
    StartManager();
    // "Existing" gets no display name, so its display name equals its name. The "display name
    // taken" case collides with it through u"existing", ignoring case.
    ServiceHandle existing = Create("Existing");
    ServiceHandle scm = Scm();
    // "Hidden" shown as "Shown" lets the table check that a new name equal to an existing display
    // name is refused.
    ServiceHandle shown(CreateService(scm, u"Hidden", u"Shown", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true"));
    ASSERT_TRUE(shown) << GetLastError();
    struct Case {
        const char* what;
        const char16_t* name;
        const char16_t* display;
        uint32_t type, start;
        const char16_t* cmd;
        const char16_t* account;
        uint32_t error;
    };
    // Each case varies one thing from a valid creation and names the error it must fail with.
    const Case cases[] = {
        {"same name, other case", u"EXISTING", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true",
         nullptr, ERROR_SERVICE_EXISTS},
        {"display name taken", u"Other", u"existing", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true",
         nullptr, ERROR_DUPLICATE_SERVICE_NAME},
        {"name is a display name", u"Shown", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         u"/bin/true", nullptr, ERROR_DUPLICATE_SERVICE_NAME},
        {"empty name", u"", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr,
         ERROR_INVALID_NAME},
        {"slash in name", u"a/b", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr,
         ERROR_INVALID_NAME},
        {"blank command line", u"NoCmd", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"  ", nullptr,
         ERROR_INVALID_PARAMETER},
        {"driver type", u"Drv", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, u"/bin/true", nullptr,
         ERROR_INVALID_PARAMETER},
        {"boot start", u"Boot", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, u"/bin/true", nullptr,
         ERROR_INVALID_PARAMETER},
        {"unknown account", u"Acct", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true",
         u".\\no-such-user-kivo", ERROR_INVALID_SERVICE_ACCOUNT},
    };
    // SCOPED_TRACE labels a failure with its case. A handle created by mistake is closed so the
    // failed case leaves nothing open.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SC_HANDLE h = CreateService(scm, c.name, c.display, SERVICE_ALL_ACCESS, c.type, c.start,
                                    SERVICE_ERROR_NORMAL, c.cmd, nullptr, nullptr, nullptr, c.account);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        if (h != nullptr) CloseServiceHandle(h);
    }
    // An unknown name fails to open with ERROR_SERVICE_DOES_NOT_EXIST.
    EXPECT_FALSE(Open("Missing"));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // A manager handle without the right to create.
    ServiceHandle connectOnly(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    // The connect-only handle itself opens; only creating through it is denied.
    ASSERT_TRUE(connectOnly);
    EXPECT_EQ(CreateService(connectOnly, u"X", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Another machine cannot be reached.
    EXPECT_EQ(OpenSCManager(u"\\\\elsewhere-kivo", nullptr, SC_MANAGER_CONNECT), nullptr);
    // A remote machine name fails as an unreachable server, not as bad input.
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ScmTest, StartAndStopRecordTheStatusSequence) {
    StartManager();
    ServiceHandle h = Create("Relay");
    // The service's argv starts with its name, so the trace line reads "Relay" before the two
    // passed arguments. The second argument keeps its space and non-ASCII text as one argument.
    const std::u16string args[] = {u"x", u"短信 y"};
    const char16_t* argv[] = {args[0].c_str(), args[1].c_str()};
    ASSERT_TRUE(StartService(h, 2, argv)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    EXPECT_TRUE(HasLine(Trace("Relay"), "args Relay x 短信 y"));
    // Its output goes to the service's log in the manager's folder.
    const std::string printed = "service process " + std::to_string(Pids(Trace("Relay")).at(0));
    EXPECT_TRUE(WaitFor([&] { return HasLine(dir_ / "logs" / "Relay.log", printed); }));

    SERVICE_STATUS s = Status(h);
    // By default the test service accepts stop and shutdown and nothing else.
    EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_FALSE(StartService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    // The reply may come before or after the service reports STOPPED, so either state passes.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s)) << GetLastError();
    EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED)
        << s.dwCurrentState;
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    // The handler's trace line for control 1, the stop control, says it ran on the dispatcher's
    // thread.
    EXPECT_TRUE(WaitFor([&] { return HasLine(Trace("Relay"), "dispatcher returned"); }));
    // The handler ran on the dispatcher's thread.
    EXPECT_TRUE(HasLine(Trace("Relay"), "control 1 on-dispatcher"));

    // Stopping a stopped service fails, yet it still fills `s`, here with SERVICE_STOPPED.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);

    std::vector<StatusRecord> history = History(h);
    std::vector<std::pair<uint32_t, bool>> seq;
    for (const auto& r : history) seq.emplace_back(r.status.dwCurrentState, r.byService);
    // Six records. First comes the manager's own START_PENDING when it launches the process. Then
    // the service reports START_PENDING, RUNNING, two STOP_PENDING and STOPPED. History[3], the
    // first STOP_PENDING, has checkpoint 1 and wait hint 3000. The manager's first record has a
    // wait hint of 2000.
    const std::vector<std::pair<uint32_t, bool>> expected = {
        {SERVICE_START_PENDING, false}, {SERVICE_START_PENDING, true}, {SERVICE_RUNNING, true},
        {SERVICE_STOP_PENDING, true},   {SERVICE_STOP_PENDING, true},  {SERVICE_STOPPED, true}};
    EXPECT_EQ(seq, expected);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].status.dwWaitHint, 2000u);
    EXPECT_EQ(history[3].status.dwCheckPoint, 1u);
    EXPECT_EQ(history[3].status.dwWaitHint, 3000u);
    // Record times never go backwards.
    for (std::size_t i = 1; i < history.size(); ++i) EXPECT_LE(history[i - 1].timeMs, history[i].timeMs);

    // Started again, a new process takes the start.
    ASSERT_TRUE(StartService(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // The new process appends to the same trace, so there are two "pid" lines.
    EXPECT_EQ(Pids(Trace("Relay")).size(), 2u);
}

TEST_F(ScmTest, SlowStartReportsRisingCheckPointsAndRefusesStop) {
    StartManager();
    const fs::path release = root_ / "release";
    // The service reports START_PENDING with rising checkpoints until the release file exists.
    ServiceHandle h = Create("Slow", "--pending-until=" + release.string());
    ASSERT_TRUE(StartService(h));
    // Waiting for checkpoint 3 makes sure several progress reports have arrived before a stop is
    // tried.
    ASSERT_TRUE(WaitFor([&] {
        SERVICE_STATUS s;
        return QueryServiceStatus(h, s) && s.dwCurrentState == SERVICE_START_PENDING && s.dwCheckPoint >= 3;
    }));
    SERVICE_STATUS s;
    // While a start is pending a stop is refused, and the refusal still returns the current
    // status.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);

    // Creating the release file, with one byte in it, lets the start finish.
    std::ofstream(release).put('x');
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    uint32_t last = 0;
    int pending = 0;
    // Only the service's own START_PENDING reports count. Each checkpoint is at least the one
    // before, each wait hint is 1000, and there are at least four.
    for (const auto& r : History(h)) {
        if (!r.byService || r.status.dwCurrentState != SERVICE_START_PENDING) continue;
        EXPECT_GE(r.status.dwCheckPoint, last);
        last = r.status.dwCheckPoint;
        EXPECT_EQ(r.status.dwWaitHint, 1000u);
        ++pending;
    }
    EXPECT_GE(pending, 4);
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, ControlsAreCheckedAgainstWhatTheServiceAccepts) {
    StartManager();
    // --no-stop leaves stop out of the controls the service accepts.
    ServiceHandle h = Create("NoStop", "--no-stop --plain-handler");
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS s;
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, s));
    // A control the service has not said it accepts fails as an invalid control, not as denied
    // access.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, s));
    // Shutdown sent through ControlService is refused as a bad parameter even though the service
    // takes shutdown. NotifySystemShutdown is the way it reaches services in these tests.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Interrogate reaches the handler, traced as control 4, while stop is refused, and the reply
    // says RUNNING.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, s)) << GetLastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    EXPECT_TRUE(HasLine(Trace("NoStop"), "control 4 on-dispatcher"));

    ServiceHandle queryOnly = Open("NoStop", SERVICE_QUERY_STATUS);
    // Neither interrogate nor start is allowed with SERVICE_QUERY_STATUS alone.
    EXPECT_FALSE(ControlService(queryOnly, SERVICE_CONTROL_INTERROGATE, s));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(StartService(queryOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ScmTest, DisabledServiceDoesNotStart) {
    StartManager();
    ServiceHandle h = Create("Off", "", SERVICE_DISABLED);
    EXPECT_FALSE(StartService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    // Only the start type changes; SERVICE_NO_CHANGE and the null pointers leave everything else
    // as it was.
    ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(StartService(h)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
}

TEST_F(ScmTest, DeleteWhileRunningRemovesAfterStopAndLastClose) {
    StartManager();
    ServiceHandle h = Create("Quotadesk");
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ServiceHandle other = Open("Quotadesk");
    ASSERT_TRUE(other);

    // Deletion only marks the service while it runs and handles to it are open.
    ASSERT_TRUE(DeleteService(h)) << GetLastError();
    // A marked service refuses a second delete and any change with
    // ERROR_SERVICE_MARKED_FOR_DELETE.
    EXPECT_FALSE(DeleteService(other));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(ChangeServiceDescription(other, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    {
        ServiceHandle scm = Scm();
        const std::u16string cmd = CommandLine("Quotadesk");
        // The name stays taken while the service is marked, so creating it again fails the same
        // way.
        EXPECT_EQ(CreateService(scm, u"Quotadesk", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str()),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    // Still there while it runs and handles are open.
    EXPECT_TRUE(Open("Quotadesk", SERVICE_QUERY_STATUS));

    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    // Once stopped, a marked service cannot start again.
    EXPECT_FALSE(StartService(h));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // `other` is still open, so the service remains after `h` closes.
    h.reset();
    EXPECT_TRUE(Open("Quotadesk", SERVICE_QUERY_STATUS)) << "one handle is still open";
    other.reset();
    // Closing the last handle of a stopped, marked service removes it, and the name is free for
    // Create again.
    EXPECT_FALSE(Open("Quotadesk", SERVICE_QUERY_STATUS));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(Create("Quotadesk"));
}

TEST_F(ScmTest, ManagerRestartKeepsTheDatabase) {
    StartManager();
    {
        ServiceHandle scm = Scm();
        const std::u16string cmd = CommandLine("Kept", "lib.so");
        // Severe error control, a display name, a description and a restart action are checked
        // after the restart.
        ServiceHandle h(CreateService(scm, u"Kept", u"TavioKivo短信插件服务", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_SEVERE,
                                      cmd.c_str()));
        ASSERT_TRUE(h);
        ASSERT_TRUE(ChangeServiceDescription(h, u"Kivo SMS Service 3.0"));
        SERVICE_FAILURE_ACTIONS f;
        f.lpsaActions = {{SC_ACTION_RESTART, 10}};
        ASSERT_TRUE(ChangeServiceFailureActions(h, f));
        // "Gone" is deleted and its handle closed at the end of this block, so it is removed
        // before the manager stops.
        ServiceHandle gone = Create("Gone");
        ASSERT_TRUE(DeleteService(gone));
    }
    {
        // A second manager on the same folder must not come up. Its destructor kills and reaps it
        // if it is still running.
        Manager second;
        EXPECT_FALSE(second.Start(dir_, {})) << "one manager per folder";
    }
    // This is true only if the manager ended on SIGTERM without needing SIGKILL.
    ASSERT_TRUE(manager_.Terminate());
    StartManager();

    ServiceHandle h = Open("Kept");
    ASSERT_TRUE(h) << GetLastError();
    QUERY_SERVICE_CONFIG c;
    ASSERT_TRUE(QueryServiceConfig(h, c));
    EXPECT_EQ(c.lpDisplayName, u"TavioKivo短信插件服务");
    EXPECT_EQ(c.lpBinaryPathName, CommandLine("Kept", "lib.so"));
    EXPECT_EQ(c.dwErrorControl, SERVICE_ERROR_SEVERE);
    std::u16string d;
    ASSERT_TRUE(QueryServiceDescription(h, d));
    EXPECT_EQ(d, u"Kivo SMS Service 3.0");
    SERVICE_FAILURE_ACTIONS f;
    ASSERT_TRUE(QueryServiceFailureActions(h, f));
    ASSERT_EQ(f.lpsaActions.size(), 1u);
    EXPECT_EQ(f.lpsaActions[0].Delay, 10u);
    // A demand-start service is stopped after the restart.
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(Open("Gone"));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmTest, FailureActionRestartsAKilledService) {
    StartManager();
    ServiceHandle h = Create("Phoenix");
    SERVICE_FAILURE_ACTIONS f;
    // A single restart action, after a delay of 10.
    f.lpsaActions = {{SC_ACTION_RESTART, 10}};
    ASSERT_TRUE(ChangeServiceFailureActions(h, f));
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ASSERT_EQ(Pids(Trace("Phoenix")).size(), 1u);
    ::kill(Pids(Trace("Phoenix"))[0], SIGKILL);

    // The restart shows up as a second "pid" line in the same trace.
    ASSERT_TRUE(WaitFor([&] { return Pids(Trace("Phoenix")).size() == 2; }));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // The manager records the kill itself, not the service, as STOPPED with ERROR_PROCESS_ABORTED.
    bool crashed = false;
    for (const auto& r : History(h))
        if (!r.byService && r.status.dwCurrentState == SERVICE_STOPPED &&
            r.status.dwWin32ExitCode == ERROR_PROCESS_ABORTED)
            crashed = true;
    EXPECT_TRUE(crashed);
    // The event log is read from root_/events.log.
    bool logged = false;
    for (const auto& l : ReadLines(root_ / "events.log"))
        if (l.find("Service Control Manager error The Phoenix service terminated unexpectedly") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);

    // A stop that the service reports is no failure.
    SERVICE_STATUS s;
    // After the service reports a stop itself, its exit code is 0.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    EXPECT_EQ(Status(h).dwWin32ExitCode, 0u);
}

TEST_F(ScmTest, FailureActionRunsItsCommand) {
    StartManager();
    ServiceHandle h = Create("Runner");
    const fs::path ran = root_ / "ran";
    SERVICE_FAILURE_ACTIONS f;
    // The command runs through /bin/sh and writes the marker file. The single quotes keep the path
    // as one word.
    f.lpCommand = FromUtf8("/bin/sh -c \"echo recovered > '" + ran.string() + "'\"");
    f.lpsaActions = {{SC_ACTION_RUN_COMMAND, 0}};
    ASSERT_TRUE(ChangeServiceFailureActions(h, f));
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ::kill(Pids(Trace("Runner"))[0], SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return HasLine(ran, "recovered"); }));
    // With only a run-command action, the service is not restarted and stays stopped.
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ScmTest, HandlerThatDoesNotReturnTimesOut) {
    // A short control timeout lets a held handler overrun it.
    StartManager({"--control-timeout", "300"});
    const fs::path release = root_ / "release";
    // The stop handler does not return until the release file exists.
    ServiceHandle h = Create("Stuck", "--hold-stop-until=" + release.string());
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS s;
    // The client gives up after the control timeout and gets ERROR_SERVICE_REQUEST_TIMEOUT.
    EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    std::ofstream(release).put('x');
    // The held stop still takes effect once the handler is let go.
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
}

TEST_F(ScmTest, DispatcherRunsTheTableEntryOfTheStartedService) {
    StartManager();
    // With --two-entries the binary's dispatch table has two entries, and the one named after the
    // started service runs.
    ServiceHandle beta = Create("beta", "--two-entries");
    ASSERT_TRUE(StartService(beta)) << GetLastError();
    ASSERT_TRUE(WaitState(beta, SERVICE_RUNNING));
    EXPECT_TRUE(HasLine(Trace("beta"), "entry beta"));
    EXPECT_TRUE(HasLine(Trace("beta"), "args beta"));

    ServiceHandle gamma = Create("Gamma", "--two-entries");
    // "Gamma" is not an entry in that table. Start fails with ERROR_SERVICE_NOT_IN_EXE, which also
    // becomes the service's exit code.
    EXPECT_FALSE(StartService(gamma));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    EXPECT_TRUE(WaitState(gamma, SERVICE_STOPPED));
    EXPECT_EQ(Status(gamma).dwWin32ExitCode, ERROR_SERVICE_NOT_IN_EXE);
}

TEST_F(ScmTest, ProcessEndingWithoutStoppedReportIsStoppedWith1067) {
    StartManager();
    ServiceHandle h = Create("Abrupt", "--exit-on-stop");
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS s;
    ControlService(h, SERVICE_CONTROL_STOP, s);  // the process ends inside the handler
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    s = Status(h);
    // Ending without a STOPPED report is recorded as ERROR_PROCESS_ABORTED.
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    std::vector<StatusRecord> history = History(h);
    ASSERT_FALSE(history.empty());
    // The last record comes from the manager, not the service.
    EXPECT_FALSE(history.back().byService);
}

TEST_F(ScmTest, AutomaticServicesStartWithTheManager) {
    StartManager();
    Create("Auto", "", SERVICE_AUTO_START);
    Create("Manual", "", SERVICE_DEMAND_START);
    // Automatic start happens when the manager starts, so the manager is restarted to trigger it.
    ASSERT_TRUE(manager_.Terminate());
    StartManager();
    ServiceHandle autoStart = Open("Auto");
    ServiceHandle manual = Open("Manual");
    ASSERT_TRUE(autoStart && manual);
    EXPECT_TRUE(WaitState(autoStart, SERVICE_RUNNING));
    EXPECT_EQ(Status(manual).dwCurrentState, SERVICE_STOPPED);
    // No trace file exists, so no process was ever launched for the demand-start service.
    EXPECT_FALSE(fs::exists(Trace("Manual")));
}

TEST_F(ScmTest, StartFailuresLeaveTheServiceStopped) {
    // A start timeout of 1000 makes the hanging case fail well inside the test's bound.
    StartManager({"--start-timeout", "1000"});
    struct Case {
        const char* name;
        std::u16string cmd;
        uint32_t error;
    };
    // The cases are an absolute path that does not exist, a bare name not found on PATH, a process
    // that exits without a dispatcher, and one that hangs without connecting.
    const Case cases[] = {
        {"Missing", u"\"/nonexistent/kivo-service\" -x", ERROR_FILE_NOT_FOUND},
        {"NotOnPath", u"kivo-no-such-program -x", ERROR_FILE_NOT_FOUND},
        {"Quitter", CommandLine("Quitter", "--no-dispatcher"), ERROR_PROCESS_ABORTED},
        {"Hanger", CommandLine("Hanger", "--hang"), ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    ServiceHandle scm = Scm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string name = FromUtf8(c.name);
        ServiceHandle h(CreateService(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, c.cmd.c_str()));
        ASSERT_TRUE(h);
        // Start fails with the case's error, and the service is left stopped.
        EXPECT_FALSE(StartService(h));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
    }
    // The process that never connected was ended.
    std::vector<pid_t> hung = Pids(Trace("Hanger"));
    // Hanger wrote its pid but never connected; the manager must end it after the start timeout.
    ASSERT_EQ(hung.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(hung[0]); }));
}

TEST_F(ScmTest, SystemShutdownSendsShutdownAndEndsTheRest) {
    StartManager();
    ServiceHandle polite = Create("Polite");
    ServiceHandle deaf = Create("Deaf", "--no-shutdown");
    ASSERT_TRUE(StartService(polite) && StartService(deaf));
    ASSERT_TRUE(WaitState(polite, SERVICE_RUNNING) && WaitState(deaf, SERVICE_RUNNING));

    ServiceHandle scm = Scm();
    // The checks that follow do not wait, so this call returns only once the shutdown is done.
    // Polite is sent shutdown (control 5) and no stop (control 1). Deaf, started with
    // --no-shutdown, is not sent shutdown, and its process has already ended and been reaped.
    ASSERT_TRUE(NotifySystemShutdown(scm)) << GetLastError();
    EXPECT_TRUE(HasLine(Trace("Polite"), "control 5 on-dispatcher"));
    EXPECT_FALSE(HasLine(Trace("Polite"), "control 1 on-dispatcher"));
    EXPECT_EQ(Status(polite).dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(deaf).dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(HasLine(Trace("Deaf"), "control 5 on-dispatcher"));
    EXPECT_TRUE(ProcessGone(Pids(Trace("Deaf"))[0]));
    // The manager goes on.
    ASSERT_TRUE(StartService(polite)) << GetLastError();
    // The manager keeps serving after a system shutdown.
    EXPECT_TRUE(WaitState(polite, SERVICE_RUNNING));
}

TEST_F(ScmTest, StoppedReportFromTheHandlerEndsTheDispatcher) {
    StartManager();
    // The stop handler itself reports STOPPED, so the reply to the stop already says so.
    ServiceHandle h = Create("Quick", "--stop-in-handler");
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s)) << GetLastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    // ServiceMain never returns; the dispatcher returns all the same, after a grace period.
    EXPECT_TRUE(WaitFor([&] { return HasLine(Trace("Quick"), "dispatcher returned"); }));
    // No "stopped" line appears in the trace, while the dispatcher still returns and the process
    // ends.
    EXPECT_FALSE(HasLine(Trace("Quick"), "stopped"));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(Pids(Trace("Quick"))[0]); }));
}

TEST_F(ScmTest, ManagerTerminationShutsServicesDown) {
    StartManager();
    ServiceHandle h = Create("Polite");
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    h.reset();
    // True only if the manager ended on SIGTERM. By then the service had been sent shutdown
    // (control 5) and its process ends.
    ASSERT_TRUE(manager_.Terminate());
    EXPECT_TRUE(HasLine(Trace("Polite"), "control 5 on-dispatcher"));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(Pids(Trace("Polite"))[0]); }));
}

TEST_F(ScmTest, ServiceEndsWhenTheManagerIsLost) {
    StartManager();
    ServiceHandle h = Create("Orphan");
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    h.reset();
    // After SIGKILL the manager sends nothing, so the shutdown control traced next reaches the
    // handler from the service's own side once the connection is lost.
    ASSERT_TRUE(manager_.Kill());
    EXPECT_TRUE(WaitFor([&] { return HasLine(Trace("Orphan"), "dispatcher returned"); }));
    EXPECT_TRUE(HasLine(Trace("Orphan"), "control 5 on-dispatcher"));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(Pids(Trace("Orphan"))[0]); }));
}

TEST_F(ScmTest, DispatcherOutsideTheManagerFails1063) {
    // No manager was started in this test, so the dispatcher cannot connect.
    SERVICE_TABLE_ENTRY table[] = {{u"X", [](uint32_t, char16_t**) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // Without a running dispatcher, registering a handler fails with ERROR_SERVICE_NOT_IN_EXE.
    EXPECT_EQ(RegisterServiceCtrlHandlerEx(u"X", [](uint32_t, uint32_t, void*, void*) { return 0u; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    SERVICE_STATUS s{};
    EXPECT_FALSE(SetServiceStatus(nullptr, s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Run directly, the test binary exits with 1063 % 256 = 39 and prints the error with its
    // message.
    RunResult r = RunCommand(std::string("\"") + TESTSVC_BIN + "\"");
    EXPECT_EQ(r.exitCode, 1063 % 256);
    EXPECT_NE(r.output.find("dispatcher failed 1063 The service process could not connect to the service controller."),
              std::string::npos)
        << r.output;
}

TEST_F(ScmTest, NoManagerAndClosedHandles) {
    // This runs before StartManager, so nothing listens yet.
    EXPECT_EQ(OpenSCManager(), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    StartManager();
    // A raw handle, not a ServiceHandle, so the test can close it twice.
    SC_HANDLE scm = OpenSCManager();
    ASSERT_NE(scm, nullptr);
    // A successful call sets the last error to ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The last error belongs to the thread that failed.
    std::thread([&] {
        // This failure happens on another thread, and the main thread's last error stays
        // ERROR_SUCCESS afterwards.
        EXPECT_EQ(OpenService(scm, u"Missing", SERVICE_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    }).join();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(CloseServiceHandle(scm));
    // A second close, and any use of a closed handle, fail with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseServiceHandle(scm));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenService(scm, u"Any", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Runs the steps in a child process under uid/gid nobody with the given extra groups and
// returns each step's result (a last error, 0 for success); 0xFFFFFFFF for every step when
// the child could not become nobody or failed before reporting.
std::vector<uint32_t> AsNobody(const std::vector<gid_t>& groups, const std::vector<std::function<uint32_t()>>& steps) {
    // Every slot starts at 0xFFFFFFFF and keeps that value until its result arrives.
    std::vector<uint32_t> results(steps.size(), 0xFFFFFFFF);
    int pipeFd[2];
    // If the pipe cannot be made, no step runs.
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return results;
    kivo::testing::AsNobody child(
        [&] {
            // Steps run in order in one child, each sending its 4-byte result at once. A failed
            // write ends the child with 1.
            for (const auto& step : steps) {
                uint32_t result = step();
                if (::write(pipeFd[1], &result, sizeof result) != sizeof result) return 1;
            }
            return 0;
        },
        groups);
    ::close(pipeFd[1]);
    // The parent closes its write end first, so a read returns short once the child ends. A short
    // read stops the loop and leaves the rest unset.
    for (auto& result : results)
        if (::read(pipeFd[0], &result, sizeof result) != sizeof result) break;
    ::close(pipeFd[0]);
    // Waits for the child and expects it to have run every step.
    EXPECT_EQ(child.Wait(), 0) << "the steps as nobody did not all run";
    return results;
}

// Maps a call's success to 0 and its failure to the last error.
uint32_t Result(bool ok) { return ok ? 0 : GetLastError(); }

// The last error of OpenSCManager as nobody (0 on success).
uint32_t OpenAsNobody(std::vector<gid_t> groups) {
    // The handle is opened and closed inside the child, as nobody.
    return AsNobody(std::move(groups), {[] {
                        ServiceHandle h(OpenSCManager());
                        return Result(static_cast<bool>(h));
                    }})[0];
}

TEST_F(ScmTest, OnlyRootAndTheFolderGroupGetIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // root_ is opened to 0755 so nobody can reach the folder beneath it.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    StartManager();
    struct stat st{};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The manager's folder is 0750 and its socket 0660.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir_ / "scm.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // Nobody without the folder's group is refused.
    EXPECT_EQ(OpenAsNobody({}), ERROR_ACCESS_DENIED);
    // A member of the folder's group is let in.
    const gid_t group = 4242;
    // The same group is given to the folder and the socket, then the manager is restarted.
    ASSERT_EQ(::chown(dir_.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chown((dir_ / "scm.sock").c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_TRUE(manager_.Terminate());
    StartManager();  // takes the folder's group anew
    EXPECT_EQ(OpenAsNobody({group}), 0u);
    // With the file modes opened up, the manager itself still refuses a stranger.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir_ / "scm.sock").c_str(), 0666), 0);
    EXPECT_EQ(OpenAsNobody({}), ERROR_ACCESS_DENIED);
}

TEST_F(ScmTest, TheGroupStartsAndStopsGrantedServicesAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a member of the folder's group";
    const gid_t group = 4242;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // The folder is made ahead of time, owned by root with the test group and mode 0750, so the
    // manager serves it with that group.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, group), 0);
    StartManager();
    ServiceHandle granted = Create("Granted");
    ServiceHandle plain = Create("Plain");
    // Root grants it through kivo-sc; the grant is kept in the database.
    RunResult r = RunCommand(std::string("\"") + SC_BIN + "\" groupcontrol Granted yes");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The handle is closed before the manager stops; the restart shows the grant was kept.
    granted.reset();
    ASSERT_TRUE(manager_.Terminate());
    StartManager();
    granted = Open("Granted");
    bool on = false;
    ASSERT_TRUE(QueryServiceGroupControl(granted, on));
    EXPECT_TRUE(on);
    ASSERT_TRUE(QueryServiceGroupControl(Open("Plain"), on));
    EXPECT_FALSE(on);

    // The member asks for every right, as the panels do; it gets the group's.
    auto onService = [](const char16_t* name, const std::function<bool(SC_HANDLE)>& call) {
        // Each step opens the manager and the service with every right in the child, then runs
        // `call`.
        return [name, call] {
            ServiceHandle scm(OpenSCManager());
            ServiceHandle h(OpenService(scm, name, SERVICE_ALL_ACCESS));
            // The top bit marks a failed open, so it cannot look like a call's own result of 0 or
            // ERROR_ACCESS_DENIED.
            if (!h) return GetLastError() | 0x80000000u;  // the open itself failed
            return Result(call(h));
        };
    };
    SERVICE_STATUS status;
    struct Step {
        const char* what;
        std::function<uint32_t()> run;
        uint32_t expected;
    };
    // Steps run in this order in one child, so "stop granted" stops what "start granted" started.
    // Every step that would change the database or the system is expected to fail with
    // ERROR_ACCESS_DENIED.
    const std::vector<Step> steps = {
        {"enumerate", [] {
             ServiceHandle scm(OpenSCManager());
             std::vector<ENUM_SERVICE_STATUS> list;
             return Result(EnumServicesStatus(scm, list) && list.size() == 2);
         }, 0},
        {"query a service it may not start", onService(u"Plain", [&](SC_HANDLE h) {
             QUERY_SERVICE_CONFIG c;
             return QueryServiceStatus(h, status) && QueryServiceConfig(h, c);
         }), 0},
        {"start granted", onService(u"Granted", [](SC_HANDLE h) {
             return StartService(h) && WaitState(h, SERVICE_RUNNING);
         }), 0},
        {"stop granted", onService(u"Granted", [&](SC_HANDLE h) {
             return ControlService(h, SERVICE_CONTROL_STOP, status) && WaitState(h, SERVICE_STOPPED);
         }), 0},
        {"start not granted", onService(u"Plain", [](SC_HANDLE h) { return StartService(h); }), ERROR_ACCESS_DENIED},
        {"create", [] {
             ServiceHandle scm(OpenSCManager());
             ServiceHandle h(CreateService(scm, u"Evil", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true"));
             return Result(static_cast<bool>(h));
         }, ERROR_ACCESS_DENIED},
        {"change config", onService(u"Granted", [](SC_HANDLE h) {
             return ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, u"/bin/sh -c id",
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         }), ERROR_ACCESS_DENIED},
        {"description", onService(u"Granted", [](SC_HANDLE h) { return ChangeServiceDescription(h, u"x"); }),
         ERROR_ACCESS_DENIED},
        {"failure actions", onService(u"Granted", [](SC_HANDLE h) {
             SERVICE_FAILURE_ACTIONS f;
             f.lpCommand = u"/bin/sh -c id";
             f.lpsaActions = {{SC_ACTION_RUN_COMMAND, 0}};
             return ChangeServiceFailureActions(h, f);
         }), ERROR_ACCESS_DENIED},
        {"grant itself", onService(u"Plain", [](SC_HANDLE h) { return ChangeServiceGroupControl(h, true); }),
         ERROR_ACCESS_DENIED},
        {"delete", onService(u"Granted", [](SC_HANDLE h) { return DeleteService(h); }), ERROR_ACCESS_DENIED},
        {"system shutdown", [] {
             ServiceHandle scm(OpenSCManager());
             return Result(NotifySystemShutdown(scm));
         }, ERROR_ACCESS_DENIED},
    };
    std::vector<std::function<uint32_t()>> runs;
    for (const auto& step : steps) runs.push_back(step.run);
    // The member runs as nobody with the folder's group.
    const std::vector<uint32_t> results = AsNobody({group}, runs);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(results[i], steps[i].expected) << steps[i].what;

    // Nothing changed; the granted service ran and stopped, the other never ran.
    EXPECT_EQ(Pids(Trace("Granted")).size(), 1u);
    EXPECT_FALSE(fs::exists(Trace("Plain")));
    ServiceHandle scm = Scm();
    std::vector<ENUM_SERVICE_STATUS> list;
    ASSERT_TRUE(EnumServicesStatus(scm, list));
    EXPECT_EQ(list.size(), 2u);
    QUERY_SERVICE_CONFIG c;
    ASSERT_TRUE(QueryServiceConfig(granted, c));
    EXPECT_EQ(c.lpBinaryPathName, CommandLine("Granted"));
    ASSERT_TRUE(QueryServiceGroupControl(Open("Plain"), on));
    EXPECT_FALSE(on);
}

// kivo-scmd run on `dir` when it is expected to refuse: its exit code (124 when it served
// instead) and what it wrote.
RunResult RunManagerOn(const fs::path& dir) {
    // Unlike Manager::Start this does not wait for "ready". It runs the daemon under a 10 second
    // timeout and collects its exit code and output.
    return RunCommand(std::string("timeout 10 \"") + SCMD_BIN + "\" --foreground --dir \"" + dir.string() + "\"");
}

// A manager of its own serves `dir` while `whileServed` runs; the folder is left 0750.
void ExpectServed(const fs::path& dir, const std::function<void()>& whileServed = {}) {
    Manager served;
    // ASSERT here ends only this helper.
    ASSERT_TRUE(served.Start(dir, {}));
    if (whileServed) whileServed();
    EXPECT_TRUE(served.Terminate());
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The 07777 mask includes the setuid, setgid and sticky bits, so the mode must be exactly
    // 0750. A folder served at 0770 is tightened to 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A manager run on `dir` refuses it, saying `reason` after "refusing DIR", and does not listen.
void ExpectRefused(const fs::path& dir, const std::string& reason) {
    const RunResult r = RunManagerOn(dir);
    // A refusal exits with 1. Its output holds "refusing" with the folder's path and `reason`, and
    // no socket is left in the folder.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("kivo-scmd: refusing " + dir.string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(reason), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "scm.sock"));
}

// A member of the group replaces a program in a program folder the group may write, then
// starts the service (the group may start it) and waits for its recovery command: neither
// runs, and the refusal names the file and the rule, to kivo-sc and in the event log.
TEST_F(ScmTest, RunsNoProgramThatAnotherUserCouldReplace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the program folder's group";
    const gid_t group = 4242;
    // root_ is opened so nobody can reach the program folder.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path app = root_ / "app";
    ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
    ASSERT_EQ(::chown(app.c_str(), 0, group), 0);
    // 02770 is setgid and writable by the group, with no sticky bit, so a group member may remove
    // and replace any file in it.
    ASSERT_EQ(::chmod(app.c_str(), 02770), 0);
    const fs::path program = app / "relaycore";
    // The program is a copy of the test binary, owned by root and 0755.
    fs::copy_file(TESTSVC_BIN, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // The manager's folder gets the same group, so the member can reach the manager.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, group), 0);
    StartManager();
    ServiceHandle scm = Scm();
    // The service runs the copied program.
    const std::u16string cmd = FromUtf8("\"" + program.string() + "\" --trace=" + Trace("Replaced").string());
    ServiceHandle h(CreateService(scm, u"Replaced", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str()));
    ASSERT_TRUE(h) << GetLastError();
    // Group control lets the member start this service.
    ASSERT_TRUE(ChangeServiceGroupControl(h, true));

    const fs::path ran = root_ / "ran";
    // The planted script appends the uid it runs as to `ran`; the file exists only if something
    // ran it.
    const std::string script = "#!/bin/sh\nid -u >> '" + ran.string() + "'\n";
    // The child returns 1 to 3 for setup failures, 0 for a successful start, or 10 plus the error
    // modulo 80 for a refused start. This keeps the code inside an exit status and apart from 1 to
    // 3, so a refusal gives ERROR_ACCESS_DENIED + 10.
    const uint32_t memberStart = kivo::testing::RunAsNobody(
        [&]() -> int {
            if (::unlink(program.c_str()) != 0) return 1;
            if (kivo::testing::PlantFile(program.c_str(), script, 0755) != 0) return 2;
            ServiceHandle scm(OpenSCManager());
            ServiceHandle own(OpenService(scm, u"Replaced", SERVICE_START));
            if (!own) return 3;
            return StartService(own) ? 0 : static_cast<int>(GetLastError() % 80) + 10;
        },
        {group});
    EXPECT_EQ(memberStart, ERROR_ACCESS_DENIED + 10);

    // CreateService accepted this command line. The refusal comes at start and names the program,
    // the account and the writable folder above it.
    const std::string rule = "refusing to run " + program.string() + " as LocalSystem: other users may write the "
                             "folder above it, " + app.string() + ", which has no sticky bit";
    // Root starting through kivo-sc is refused too, with ERROR_ACCESS_DENIED as the exit code and
    // the rule in the output.
    const RunResult r = RunCommand(std::string("\"") + SC_BIN + "\" start Replaced");
    EXPECT_EQ(r.exitCode, static_cast<int>(ERROR_ACCESS_DENIED)) << r.output;
    EXPECT_NE(r.output.find(rule), std::string::npos) << r.output;
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);

    // The same program as another service's recovery command.
    ServiceHandle runner = Create("Runner");
    // The same program is set as another service's recovery command, and that service's process is
    // then killed.
    SERVICE_FAILURE_ACTIONS f;
    f.lpCommand = FromUtf8("\"" + program.string() + "\"");
    f.lpsaActions = {{SC_ACTION_RUN_COMMAND, 0}};
    ASSERT_TRUE(ChangeServiceFailureActions(runner, f));
    ASSERT_TRUE(StartService(runner));
    ASSERT_TRUE(WaitState(runner, SERVICE_RUNNING));
    ::kill(Pids(Trace("Runner"))[0], SIGKILL);
    auto logged = [&](const std::string& text) {
        for (const auto& l : ReadLines(root_ / "events.log"))
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    // The refusal of the recovery command is logged with the same rule, as is the earlier refusal
    // of the start.
    EXPECT_TRUE(WaitFor([&] { return logged("The recovery command of the Runner service was not run: " + rule); }));
    EXPECT_TRUE(logged("Service Control Manager error The Replaced service was not started: " + rule));
    // The streamed operand is evaluated only if the expectation fails, that is, only when `ran`
    // exists.
    EXPECT_FALSE(fs::exists(ran)) << ReadLines(ran)[0];
}

TEST_F(ScmTest, RefusesAFolderThatAnotherUserControls) {
    // Cases that need chown to another uid are skipped without root.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<fs::path()> prepare;  // the folder to serve
        const char* refusal;                // empty: served
    };
    // Makes `parent` with the given owner and mode, then its "scm" folder with its own owner and
    // mode, and returns the folder. Only the owner changes; the group is left as it is.
    auto folder = [&](const fs::path& parent, mode_t parentMode, uid_t parentOwner, mode_t mode, uid_t owner) {
        fs::create_directories(parent);
        EXPECT_EQ(::chown(parent.c_str(), parentOwner, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::chmod(parent.c_str(), parentMode), 0);
        const fs::path d = parent / "scm";
        fs::create_directory(d);
        EXPECT_EQ(::chown(d.c_str(), owner, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::chmod(d.c_str(), mode), 0);
        return d;
    };
    // The running user, so the non-root cases can own their folders.
    const uid_t self = ::geteuid();
    // The cases are a folder owned by another user, a folder others may write, a parent others may
    // write, a parent owned by another user, a sticky parent open to all, and a parent writable by
    // its group. Only the sticky parent is served; its group-writable 0770 folder is left at 0750.
    const Case cases[] = {
        {"owned by nobody, open to all", true, [&] { return folder(root_ / "a", 0755, self, 0777, 65534); },
         "it is owned by uid 65534, not by the running user"},
        {"others may write it", false, [&] { return folder(root_ / "b", 0755, self, 0777, self); },
         "other users may write it"},
        {"others may write the folder above", false, [&] { return folder(root_ / "c", 0777, self, 0700, self); },
         "other users may write the folder above it, " },
        {"the folder above belongs to nobody", true, [&] { return folder(root_ / "d", 0755, 65534, 0700, self); },
         ", is owned by uid 65534"},
        {"sticky folder above, group open", false, [&] { return folder(root_ / "e", 01777, self, 0770, self); },
         ""},
        {"the folder above is open to its group", false, [&] { return folder(root_ / "g", 0775, self, 0700, self); },
         "other users may write the folder above it, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases that need root are skipped without it.
        if (c.needsRoot && !root) continue;
        const fs::path dir = c.prepare();
        // An empty refusal means the folder must be served.
        if (*c.refusal == '\0')
            ExpectServed(dir);
        else
            ExpectRefused(dir, c.refusal);
    }
}

TEST_F(ScmTest, SocketPathOverTheLimitIsNamed) {
    // scm.sock in a folder whose path makes it 107 bytes long: the longest that fits.
    const std::size_t fill = wire::kSocketPathLimit - root_.string().size() - std::string("//scm.sock").size();
    const fs::path longest = root_ / std::string(fill, 'd');
    // 107 bytes, plus the terminating NUL, fill the 108-byte sun_path.
    ASSERT_EQ(wire::SocketPath(longest.string()).size(), 107u);
    dir_ = longest;
    ::setenv("KIVO_SCM_DIR", dir_.c_str(), 1);
    StartManager();
    EXPECT_TRUE(Scm()) << GetLastError();
    ASSERT_TRUE(manager_.Terminate());

    // One more letter makes the socket path 108 bytes, one over.
    const fs::path over = root_ / std::string(fill + 1, 'd');
    const std::string socket = over.string() + "/scm.sock";
    // The daemon refuses with a message that names the path and both lengths.
    RunResult r = RunManagerOn(over);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("kivo-scmd: the socket path " + socket + " is 108 bytes long, over the limit of a Unix "
                            "socket path (sun_path) of 107 bytes"),
              std::string::npos)
        << r.output;

    ::setenv("KIVO_SCM_DIR", over.c_str(), 1);
    // The client fails on the path's length with ERROR_FILENAME_EXCED_RANGE, as kivo-sc does with
    // that code modulo 256 as its exit status.
    EXPECT_EQ(OpenSCManager(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    r = RunCommand(std::string("\"") + SC_BIN + "\" query Any");
    EXPECT_EQ(r.exitCode, ERROR_FILENAME_EXCED_RANGE % 256);
    EXPECT_NE(r.output.find("kivo-scm: the socket path " + socket + " is 108 bytes long"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("The filename or extension is too long."), std::string::npos) << r.output;
}

TEST_F(ScmTest, ScCommandsPrintLikeScExe) {
    StartManager();
    ServiceHandle h = Create("Panel");
    ASSERT_TRUE(ChangeServiceDescription(h, u"Kivo SMS Service 3.0"));
    const std::string sc = std::string("\"") + SC_BIN + "\" ";

    // kivo-sc passes "one" after the service name as an extra argument.
    RunResult r = RunCommand(sc + "start Panel one");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    EXPECT_TRUE(HasLine(Trace("Panel"), "args Panel one"));
    r = RunCommand(sc + "query Panel");
    EXPECT_EQ(r.exitCode, 0);
    // In query output the state shows as its number and name, e.g. 4 for RUNNING, and the accepted
    // controls follow it in parentheses.
    EXPECT_NE(r.output.find("STATE              : 4  RUNNING"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << r.output;
    // The reset period and a restart after 10 are then shown by config.
    r = RunCommand(sc + "failure Panel reset= 60 actions= restart/10/\"\"/0");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand(sc + "config Panel");
    EXPECT_NE(r.output.find("RESET_PERIOD (in seconds)    : 60"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FAILURE_ACTIONS              : RESTART -- Delay = 10 milliseconds."), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("DESCRIPTION        : Kivo SMS Service 3.0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("START_TYPE         : 3   DEMAND_START"), std::string::npos) << r.output;
    r = RunCommand(sc + "list");
    EXPECT_NE(r.output.find("SERVICE_NAME: Panel"), std::string::npos) << r.output;
    r = RunCommand(sc + "stop Panel");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    r = RunCommand(sc + "history Panel");
    // History lines give the reporter (manager or service), the state number and its name.
    EXPECT_NE(r.output.find("manager  2  START_PENDING"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("service  1  STOPPED"), std::string::npos) << r.output;
    r = RunCommand(sc + "stop Panel");
    // A second stop exits with 1062 % 256 = 38 and prints the ControlService failure.
    EXPECT_EQ(r.exitCode, 1062 % 256);
    EXPECT_NE(r.output.find("[SC] ControlService FAILED 1062:"), std::string::npos) << r.output;
    r = RunCommand(sc + "query Nothing");
    // An unknown service exits with 1060 % 256 = 36 and prints the system message.
    EXPECT_EQ(r.exitCode, 1060 % 256);
    EXPECT_NE(r.output.find("The specified service does not exist as an installed service."), std::string::npos);
    // Create options take their value after "= ". The quoted binPath keeps its space, and the
    // display name is non-ASCII.
    r = RunCommand(sc + "create Made binPath= \"/bin/true x\" start= auto DisplayName= 短信");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ServiceHandle made = Open("Made");
    ASSERT_TRUE(made);
    QUERY_SERVICE_CONFIG c;
    ASSERT_TRUE(QueryServiceConfig(made, c));
    EXPECT_EQ(c.lpBinaryPathName, u"/bin/true x");
    EXPECT_EQ(c.dwStartType, SERVICE_AUTO_START);
    EXPECT_EQ(c.lpDisplayName, u"短信");
    r = RunCommand(sc + "delete Made");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // --help succeeds for both kivo-sc and the daemon.
    EXPECT_EQ(RunCommand(sc + "--help").exitCode, 0);
    EXPECT_EQ(RunCommand(std::string("\"") + SCMD_BIN + "\" --help").exitCode, 0);
}

// A service database holding one automatic-start service that runs `commandLine`.
std::string DatabaseWith(const std::u16string& commandLine) {
    // One own-process, automatic-start service named "Planted" running `commandLine` as
    // LocalSystem, with error control 1.
    nlohmann::json service = {{"name", "Planted"},        {"displayName", "Planted"}, {"type", SERVICE_WIN32_OWN_PROCESS},
                              {"start", SERVICE_AUTO_START}, {"errorControl", 1},         {"binaryPath", ToUtf8(commandLine)},
                              {"account", "LocalSystem"}};
    // Version 1 database holding that one service, written with two-space indentation.
    return nlohmann::json{{"version", 1}, {"services", {service}}}.dump(2);
}

// Whatever its group or another user could have written, the manager does not load: the
// automatic-start service in it would run as root.
TEST_F(ScmTest, LoadsNothingItsGroupOrAnotherUserCouldHaveWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as nobody in the folder's group";
    const gid_t group = 4242;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // With --no-dispatcher the planted service writes its pid and ends, so a "pid" line proves it
    // ran.
    const std::string db = DatabaseWith(CommandLine("Planted", "--no-dispatcher"));
    // Writes the database as nobody with the folder's group and returns 0 when the file then
    // exists.
    auto writeAsMember = [&](const fs::path& file) {
        return kivo::testing::RunAsNobody(
            [&] {
                std::ofstream(file) << db;
                return fs::exists(file) ? 0 : 1;
            },
            {group});
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> prepare;
        std::string refusal;  // empty: served, and the service runs
    };
    // The first two cases are served, because the database belongs to the manager's user, even in
    // a folder the group may write. Each other case leaves something the group or another user
    // wrote, or could write, and the refusal text names the file and the reason.
    const Case cases[] = {
        {"the database of the manager's user", [&](const fs::path& d) { std::ofstream(d / "services.json") << db; },
         ""},
        {"a folder the group may write, with the manager's own database",
         [&](const fs::path& d) {
             ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
             std::ofstream(d / "services.json") << db;
         },
         ""},
        {"a folder the group may write, filled by a member",
         [&](const fs::path& d) {
             ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
             ASSERT_EQ(writeAsMember(d / "services.json"), 0);
         },
         ": its group could write it, and services.json in it is owned by uid 65534"},
        {"a folder the group may write, a member's folder in its logs",
         [&](const fs::path& d) {
             ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
             std::ofstream(d / "services.json") << db;
             ASSERT_EQ(::mkdir((d / "logs").c_str(), 0700), 0);
             ASSERT_EQ(::chown((d / "logs").c_str(), 0, group), 0);
             ASSERT_EQ(::chmod((d / "logs").c_str(), 0770), 0);
             ASSERT_EQ(kivo::testing::RunAsNobody([&] { return ::mkdir((d / "logs" / "x").c_str(), 0700) == 0 ? 0 : 1; },
                                                  {group}),
                       0);
         },
         ": its group could write it, and logs in it may be written by other users"},
        {"closed since, the member's database still there",
         [&](const fs::path& d) {
             ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
             ASSERT_EQ(writeAsMember(d / "services.json"), 0);
             ASSERT_EQ(::chmod(d.c_str(), 0750), 0);
         },
         "/services.json: it is owned by uid 65534, not by the running user (uid 0)"},
        {"a database the group may write",
         [&](const fs::path& d) {
             std::ofstream(d / "services.json") << db;
             ASSERT_EQ(::chmod((d / "services.json").c_str(), 0660), 0);
         },
         "/services.json: its group may write it"},
        {"a link in the database's place",
         [&](const fs::path& d) {
             std::ofstream(root_ / "elsewhere.json") << db;
             ASSERT_EQ(::symlink((root_ / "elsewhere.json").c_str(), (d / "services.json").c_str()), 0);
         },
         "/services.json: it is a link"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, owned by root with the test group and mode 0750.
        const fs::path dir = root_ / ("case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
        ASSERT_EQ(::chown(dir.c_str(), 0, group), 0);
        c.prepare(dir);
        // Removing the trace makes sure a run from an earlier case does not count for this one.
        fs::remove(Trace("Planted"));
        if (c.refusal.empty()) {
            // While the manager serves, the automatic-start service must run.
            ExpectServed(dir, [&] {
                EXPECT_TRUE(WaitFor([&] { return !Pids(Trace("Planted")).empty(); })) << "the service did not run";
            });
            continue;
        }
        ExpectRefused(dir, c.refusal);
        // A refused folder must not have run the planted service.
        EXPECT_FALSE(fs::exists(Trace("Planted"))) << "the planted service ran";
    }
}

// nobody, before the manager first starts, puts a link where its folder is to be made, in a
// folder open to all.
TEST_F(ScmTest, ALinkInTheFoldersPlaceIsNeitherFollowedNorMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as nobody";
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path shared = root_ / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // 01777 makes `shared` writable by everyone but sticky, so nobody can plant a link there.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path victim = root_ / "victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    // The link points once at an existing private folder and once at a path that does not exist.
    for (const fs::path& target : {victim, root_ / "nowhere"}) {
        SCOPED_TRACE(target.string());
        const fs::path place = shared / "scm";
        // fs::remove deletes the link itself, not its target.
        fs::remove(place);
        ASSERT_EQ(kivo::testing::RunAsNobody([&] { return ::symlink(target.c_str(), place.c_str()) == 0 ? 0 : 1; }), 0);
        // The refusal names the folder's own path and says it is a link.
        ExpectRefused(place, "kivo-scmd: refusing " + place.string() + ": it is a link");
    }
    struct stat st{};
    // The victim's mode is unchanged, no socket was made in it, and the missing target was not
    // created.
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(victim / "scm.sock"));
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(ScmTest, TheDatabaseIsNeverWrittenThroughALink) {
    StartManager();
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "untouched";
    // A link sits at the database's temporary name, pointing at the victim file.
    ASSERT_EQ(::symlink(victim.c_str(), (dir_ / "services.json.tmp").c_str()), 0);
    // Creating a service saves the database.
    ASSERT_TRUE(Create("Saved"));
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The victim keeps its text, so the save did not write through the link.
    EXPECT_EQ(text, "untouched");
    ASSERT_TRUE(manager_.Terminate());
    StartManager();
    // The service is there after a restart, so the save still went through.
    EXPECT_TRUE(Open("Saved"));
}

// A descriptor of a root-only file the manager holds does not reach a service that runs as
// nobody; nor does any other of the manager's.
TEST_F(ScmTest, AServiceGetsOnlyItsStandardAndControlDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as nobody";
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path secret = root_ / "secret";
    std::ofstream(secret) << "root only";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // Without O_CLOEXEC this descriptor survives the fork and execv in Manager::Start, so the
    // manager holds it open.
    const int inherited = ::open(secret.c_str(), O_RDWR);  // passed on to the manager
    ASSERT_GE(inherited, 0);
    StartManager();
    ::close(inherited);
    // The trace file is made ahead of time and given to nobody, so the service running as nobody
    // can write it.
    std::ofstream(Trace("Fds")).flush();
    ASSERT_EQ(::chown(Trace("Fds").c_str(), kivo::testing::kNobody, kivo::testing::kNoGroup), 0);

    ServiceHandle scm = Scm();
    const std::u16string cmd = CommandLine("Fds", "--fds");
    ServiceHandle h(CreateService(scm, u"Fds", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                  u"nobody"));
    ASSERT_TRUE(h) << GetLastError();
    ASSERT_TRUE(StartService(h)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // The service sees descriptors 0 to 3 and no others: the three standard ones and one more. The
    // lambda listing the trace runs only when the expectation fails.
    EXPECT_TRUE(HasLine(Trace("Fds"), "fds 0 1 2 3")) << "descriptors of the service: " << [&] {
        std::string all;
        for (const auto& l : ReadLines(Trace("Fds"))) all += l + "; ";
        return all;
    }();
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, status)) << GetLastError();
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
}

// Nor does a recovery command: it gets standard input, output and error only.
TEST_F(ScmTest, ARecoveryCommandGetsOnlyTheStandardDescriptors) {
    // Created without O_CLOEXEC, so the manager inherits it.
    const int inherited = ::open((root_ / "held").c_str(), O_RDWR | O_CREAT, 0600);  // passed on to the manager
    ASSERT_GE(inherited, 0);
    StartManager();
    ::close(inherited);
    ServiceHandle h = Create("Runner");
    const fs::path ran = root_ / "ran";
    SERVICE_FAILURE_ACTIONS f;
    // The recovery command runs the test binary, which writes its descriptors to `ran` and exits
    // without a dispatcher.
    f.lpCommand = FromUtf8("\"" + std::string(TESTSVC_BIN) + "\" --trace=" + ran.string() + " --fds --no-dispatcher");
    f.lpsaActions = {{SC_ACTION_RUN_COMMAND, 0}};
    ASSERT_TRUE(ChangeServiceFailureActions(h, f));
    ASSERT_TRUE(StartService(h));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ::kill(Pids(Trace("Runner"))[0], SIGKILL);
    // Waits for at least two lines in `ran`. The descriptor line must list only 0, 1 and 2, and
    // the second line is shown if it does not.
    ASSERT_TRUE(WaitFor([&] { return ReadLines(ran).size() >= 2; }));
    EXPECT_TRUE(HasLine(ran, "fds 0 1 2")) << ReadLines(ran)[1];
}

// Resident memory in KiB from the VmRSS line of /proc/<pid>/status; stol skips the spaces and
// stops at " kB". Returns -1 when the line is missing or the file cannot be read.
long RssKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A connection to the manager's socket, not blocking; -1 when it is not taken.
int ConnectTo(const std::string& socketPath) {
    // The socket does not block, so connecting to a full backlog fails at once instead of waiting.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its NUL must fit in sun_path, which the 107-byte socket path limit assures.
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // When socket() itself failed, -1 is returned without calling connect.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One member of the folder's group holds thousands of connections, another asks and never
// reads the answers: root is still answered at once and the manager's memory stays bounded.
TEST_F(ScmTest, AFloodFromTheGroupLeavesRootServedAndMemoryBounded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to flood the manager as a member of its group";
    const gid_t group = 4242;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, group), 0);
    // The manager gets a descriptor limit of 1024, below the 5000 connections the flooder tries to
    // hold.
    StartManager({}, 1024);  // fewer descriptors than the flood
    // Long enumerations: every answer is large.
    for (int i = 0; i < 20; ++i) {
        // Twenty services with display names over 200 characters make each enumeration answer
        // large.
        ServiceHandle scm = Scm();
        const std::u16string name = FromUtf8("Svc" + std::to_string(i));
        const std::u16string display = FromUtf8("Svc" + std::to_string(i) + " " + std::string(200, 'd'));
        ServiceHandle h(CreateService(scm, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true"));
        ASSERT_TRUE(h) << GetLastError();
    }
    // Memory is measured before the flood; the growth is checked after.
    const long before = RssKib(manager_.Pid());
    ASSERT_GT(before, 0);
    const std::string socketPath = wire::SocketPath(dir_.string());

    // Each member reports on `ready` once set, then holds on until `release` closes.
    int ready[2], release[2];
    // `ready` carries one byte from each member once it is set. `release` is held open by the
    // test, and closing it tells the members to end.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // A member reports ready, closes its own copy of the release write end, then reads until end
    // of file. End of file comes only when the test closes its copy. Returns 2 if it cannot
    // report.
    auto holdOn = [&] {
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) return 2;
        ::close(release[1]);
        while (::read(release[0], &c, 1) > 0) {
        }
        return 0;
    };
    // The member that does not read answers connects once, opens the manager and queues 20000
    // enumerations, sending for up to 10 seconds. It stops early if the connection is dropped, and
    // otherwise waits 5 ms whenever the socket is full.
    kivo::testing::AsNobody nonReader(
        [&] {
            int fd = ConnectTo(socketPath);
            if (fd < 0) return 1;
            // Requests are newline-separated JSON; the access value is passed as it is.
            std::string requests = "{\"op\":\"open-manager\",\"access\":4}\n";
            for (int i = 0; i < 20000; ++i) requests += "{\"op\":\"enum\"}\n";
            std::size_t sent = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (sent < requests.size() && std::chrono::steady_clock::now() < end) {
                ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN) break;  // dropped
                else ::poll(nullptr, 0, 5);
            }
            return holdOn();
        },
        {group});
    // Waits up to 30 seconds for one byte from a member.
    auto isReady = [&] {
        pollfd p{ready[0], POLLIN, 0};
        char c;
        return ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &c, 1) == 1;
    };
    // Let go of the members whatever happens, before each is waited for.
    struct Release {
        // Shares release[1] by reference with the second Release. std::exchange sets it to -1, so
        // it is closed only once.
        int& fd;
        ~Release() {
            if (fd >= 0) ::close(std::exchange(fd, -1));
        }
    } releaseNonReader{release[1]};
    // The sender reports only after it stops sending, which can take up to its 10 seconds.
    ASSERT_TRUE(isReady()) << "the member that does not read";
    // The flooder raises its own descriptor limit to 6000, then opens up to 5000 connections
    // within 10 seconds. It retries after 1 ms whenever a connection is refused, and keeps every
    // one it gets open.
    kivo::testing::AsNobody flooder(
        [&] {
            const rlimit files{6000, 6000};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 1;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int held = 0; held < 5000 && std::chrono::steady_clock::now() < end;) {
                if (ConnectTo(socketPath) >= 0) ++held;
                else ::poll(nullptr, 0, 1);
            }
            return holdOn();
        },
        {group});
    // Declared after `flooder`, so it is destroyed first, and the members are released before
    // their objects go away.
    Release releaseFlooder{release[1]};
    ASSERT_TRUE(isReady()) << "the flooding member";

    const auto start = std::chrono::steady_clock::now();
    // Root's query goes through kivo-sc under a 20 second timeout, while both members hold on.
    const RunResult r = RunCommand(std::string("timeout 20 \"") + SC_BIN + "\" query Svc1");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("SERVICE_NAME: Svc1"), std::string::npos) << r.output;
    // A second is the aim; the bound is loose for a loaded machine, the point is "not hung".
    EXPECT_LT(took, std::chrono::seconds(5));
    const long after = RssKib(manager_.Pid());
    // Growth must stay under 64 * 1024 KiB, that is 64 MiB.
    EXPECT_LT(after - before, 64 * 1024) << "KiB before " << before << ", after " << after;

    ::close(std::exchange(release[1], -1));
    ::close(release[0]);
    ::close(ready[1]);
    ::close(ready[0]);
    // Both members end with 0 once released: they reported ready and read the release pipe to its
    // end.
    EXPECT_EQ(nonReader.Wait(), 0);
    EXPECT_EQ(flooder.Wait(), 0);
}

}  // namespace
