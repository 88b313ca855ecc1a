// Client handles across a restart of kivo-scmd: a program that keeps its handles open
// (the gateway panel keeps one for its whole life) must see the true state afterwards,
// as it would on a platform whose manager never goes away.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"
#include "platform/testing/scm_daemon.h"
#include "platform/testing/short_temp.h"

namespace fs = std::filesystem;
using namespace kivo::scm;
using nlohmann::json;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kivo::testing::MakeScmTestFolder("kivo-scm-rc-", root_, dir_));
        daemon_ = std::make_unique<kivo::testing::ScmDaemon>(SCMD_BIN, dir_);
    }
    void TearDown() override {
        service_.reset();
        scm_.reset();
        daemon_.reset();
        fs::remove_all(root_);
    }

    // A service of the test program, created and left closed.
    void Create(const char16_t* name, uint32_t startType) {
        ServiceHandle scm(OpenSCManager());
        const std::u16string cmd = wire::FromUtf8("\"" + std::string(TESTSVC_BIN) + "\"");
        ServiceHandle h(CreateService(scm, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      startType, SERVICE_ERROR_NORMAL, cmd.c_str()));
        ASSERT_TRUE(h) << GetLastError();
    }

    static ServiceHandle Open(SC_HANDLE scm, const char16_t* name) {
        return ServiceHandle(OpenService(scm, name, SERVICE_ALL_ACCESS));
    }

    static uint32_t State(SC_HANDLE h) {
        SERVICE_STATUS s;
        return QueryServiceStatus(h, s) ? s.dwCurrentState : 0;
    }

    static bool WaitState(SC_HANDLE h, uint32_t state) {
        return WaitFor([&] { return State(h) == state; });
    }

    // A manager of the test's own running the service `name`, and the two handles a
    // program keeps open: scm_ and service_.
    void RunService(const char16_t* name, uint32_t startType) {
        ASSERT_TRUE(daemon_->Start());
        Create(name, startType);
        scm_ = ServiceHandle(OpenSCManager());
        service_ = Open(scm_, name);
        ASSERT_TRUE(service_);
        ASSERT_TRUE(StartService(service_)) << GetLastError();
        ASSERT_TRUE(WaitState(service_, SERVICE_RUNNING));
    }

    void Restart() {
        daemon_->Stop();
        ASSERT_TRUE(daemon_->Start());
    }

    fs::path root_, dir_;
    std::unique_ptr<kivo::testing::ScmDaemon> daemon_;
    ServiceHandle scm_, service_;
};

// The panel's case: its handles were opened before the manager was restarted; the
// automatic service runs again under the new manager and the old handle says so.
TEST_F(ReconnectTest, OldHandleSeesTheServiceTheNewManagerRuns) {
    ASSERT_NO_FATAL_FAILURE(RunService(u"KivoSMSService", SERVICE_AUTO_START));
    SC_HANDLE scm = scm_, h = service_;

    Restart();
    EXPECT_TRUE(WaitState(h, SERVICE_RUNNING)) << "last error " << GetLastError();
    std::vector<ENUM_SERVICE_STATUS> list;
    ASSERT_TRUE(EnumServicesStatus(scm, list)) << GetLastError();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ServiceStatus.dwCurrentState, SERVICE_RUNNING);

    // Stop and start go through the old handle too.
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
    ASSERT_TRUE(StartService(h)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
    EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, s)) << GetLastError();
}

// While no manager runs a call fails as the first connection would; the same handle
// works again once a manager is back, and a handle opened meanwhile from the old
// manager handle is an ordinary one.
TEST_F(ReconnectTest, CallsFailWithoutAManagerAndWorkWhenItIsBack) {
    ASSERT_NO_FATAL_FAILURE(RunService(u"Manual", SERVICE_DEMAND_START));
    SC_HANDLE scm = scm_, h = service_;

    daemon_->Stop();
    SERVICE_STATUS s;
    EXPECT_FALSE(QueryServiceStatus(h, s));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_FALSE(StartService(h));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    std::vector<ENUM_SERVICE_STATUS> list;
    EXPECT_FALSE(EnumServicesStatus(scm, list));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    ASSERT_TRUE(daemon_->Start());
    // The old manager stopped the service on its way out; the new one has not started it.
    EXPECT_EQ(State(h), static_cast<uint32_t>(SERVICE_STOPPED));
    ASSERT_TRUE(StartService(h)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
    ServiceHandle again = Open(scm, u"Manual");
    ASSERT_TRUE(again) << GetLastError();
    EXPECT_EQ(State(again), static_cast<uint32_t>(SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(again, SERVICE_CONTROL_STOP, s)) << GetLastError();
    EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
    EXPECT_TRUE(CloseServiceHandle(service_.release()));
}

// A handle to a deleted service stays valid where the manager never goes away: it reads
// the service stopped and every change fails with 1072 until it is closed. The new
// manager has forgotten the service; the handle answers the same, also when a new
// service of that name is made meanwhile.
TEST_F(ReconnectTest, DeletedServiceAnswersAsMarkedForDeleteAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(RunService(u"Quotadesk", SERVICE_AUTO_START));
    SC_HANDLE scm = scm_, h = service_;
    ASSERT_TRUE(DeleteService(h)) << GetLastError();

    Restart();
    EXPECT_FALSE(Open(scm, u"Quotadesk"));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    auto expectDeleted = [&](const char* when) {
        SERVICE_STATUS s;
        ASSERT_TRUE(QueryServiceStatus(h, s)) << when << ": " << GetLastError();
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED) << when;
        EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS) << when;
        EXPECT_EQ(s.dwControlsAccepted, 0u) << when;
        EXPECT_FALSE(StartService(h)) << when;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE) << when;
        EXPECT_FALSE(DeleteService(h)) << when;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE) << when;
        EXPECT_FALSE(ChangeServiceDescription(h, u"x")) << when;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE) << when;
        QUERY_SERVICE_CONFIG c;
        EXPECT_FALSE(QueryServiceConfig(h, c)) << when;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE) << when;
        s = {};
        EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, s)) << when;
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE) << when;
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED) << when;
    };
    expectDeleted("after the restart");

    Create(u"Quotadesk", SERVICE_DEMAND_START);
    ServiceHandle fresh = Open(scm, u"Quotadesk");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(StartService(fresh)) << GetLastError();
    ASSERT_TRUE(WaitState(fresh, SERVICE_RUNNING));
    expectDeleted("beside a new service of the name");
    EXPECT_TRUE(CloseServiceHandle(service_.release()));
    SERVICE_STATUS s;
    EXPECT_TRUE(ControlService(fresh, SERVICE_CONTROL_STOP, s)) << GetLastError();
}

// A stand-in manager on the socket that answers every open and drops the connection at
// the first other request it gets, so that request's outcome is unknown to the client.
class DroppingManager {
public:
    explicit DroppingManager(const fs::path& dir) {
        fs::create_directories(dir);
        const std::string path = wire::SocketPath(dir.string());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(fd_, 16) == 0;
        if (listening_) thread_ = std::thread([this] { Serve(); });
    }
    ~DroppingManager() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    bool Listening() const { return listening_; }
    // How often each request other than an open arrived.
    std::map<std::string, int> Seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    void Serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            connections_.emplace_back([this, c] { Answer(c); });
        }
    }

    // Ends when the client closes its handle or at the first dropped request.
    void Answer(int c) {
        wire::LineReader reader(c);
        std::string line;
        while (reader.ReadLine(line)) {
            const json request = json::parse(line, nullptr, false);
            const std::string op = request.value("op", "");
            if (op == "open-manager" || op == "open-service" || op == "close") {
                wire::SendJson(c, {{"ok", true}});
                continue;
            }
            bool drop;
            {
                std::lock_guard<std::mutex> guard(lock_);
                drop = seen_[op]++ == 0;
            }
            if (drop) break;
            SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
            wire::SendJson(c, {{"ok", true}, {"status", wire::StatusToJson(running)}, {"services", json::array()}});
        }
        ::close(c);
    }

    int fd_ = -1;
    bool listening_ = false;
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by the accepting thread only until it is joined
    std::mutex lock_;
    std::map<std::string, int> seen_;
};

// A request the manager took but did not answer is asked again only when it changes
// nothing; a change may have been made, so the caller hears that the call failed.
TEST_F(ReconnectTest, UnansweredRequestIsRepeatedOnlyWhenItChangesNothing) {
    DroppingManager manager(dir_);
    ASSERT_TRUE(manager.Listening());
    struct Case {
        const char* op;
        std::function<bool(SC_HANDLE scm, SC_HANDLE service)> call;
        bool repeated;
    };
    const Case cases[] = {
        {"status", [](SC_HANDLE, SC_HANDLE h) { SERVICE_STATUS s; return QueryServiceStatus(h, s); }, true},
        {"enum", [](SC_HANDLE m, SC_HANDLE) { std::vector<ENUM_SERVICE_STATUS> l; return EnumServicesStatus(m, l); },
         true},
        {"start", [](SC_HANDLE, SC_HANDLE h) { return StartService(h); }, false},
        {"control",
         [](SC_HANDLE, SC_HANDLE h) { SERVICE_STATUS s; return ControlService(h, SERVICE_CONTROL_STOP, s); }, false},
        {"delete", [](SC_HANDLE, SC_HANDLE h) { return DeleteService(h); }, false},
    };
    for (const Case& c : cases) {
        ServiceHandle scm(OpenSCManager());
        ASSERT_TRUE(scm) << GetLastError();
        ServiceHandle h(OpenService(scm, u"Any", SERVICE_ALL_ACCESS));
        ASSERT_TRUE(h) << GetLastError();
        const bool ok = c.call(scm, h);
        EXPECT_EQ(ok, c.repeated) << c.op;
        if (!c.repeated) {
            EXPECT_EQ(GetLastError(), RPC_S_CALL_FAILED) << c.op;
            // The next call finds the broken connection and asks anew.
            EXPECT_TRUE(c.call(scm, h)) << c.op << ": " << GetLastError();
        }
        EXPECT_EQ(manager.Seen()[c.op], 2) << c.op;
    }
}

}  // namespace
