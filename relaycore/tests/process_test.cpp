// Relaycore as a real service: each test runs its own service manager (kivo-scmd) in a
// temporary folder and a copy of the program in a folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/kivoserver/simulator.h"
#include "platform/codepage/codepage.h"
#include "platform/protect/protect.h"
#include "platform/scm/scm.h"
#include "platform/testing/as_nobody.h"
#include "platform/testing/short_temp.h"
#include "relaycore/tests/result_texts.h"
#include "relaycore/tests/standins.h"

namespace {

namespace fs = std::filesystem;
namespace scm = kivo::scm;
using namespace std::chrono_literals;

constexpr char16_t kName[] = u"KivoSMSService";
constexpr char kMarker[] = "5C1F0E92-7A3D4B68";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` every 20 ms for at most `limit`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct RunResult {
  int exitCode = -1;
  std::string err;
};

// Runs a program to its end and collects its standard error.
RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  RunResult result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(errPipe[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, n);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A Kivo server simulator's options with both its ports free ones.
kivo::kivoserver::SimulatorOptions KivoOnFreePorts() {
  kivo::kivoserver::SimulatorOptions options;
  options.port = 0;
  options.controlPort = 0;
  return options;
}

namespace road {

// The gateway stand-in on port 9899 (the service's fixed port) of a loopback address of
// its own, so that tests running side by side do not meet.
std::unique_ptr<relaytest::GatewayStandIn> GatewayOnStandardPort(const std::string& user,
                                                                 const std::string& password,
                                                                 std::string& address) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    address = "127." + std::to_string(2 + ::getpid() % 250) + "." +
              std::to_string(1 + (std::rand() % 254)) + "." + std::to_string(1 + std::rand() % 254);
    try {
      return std::make_unique<relaytest::GatewayStandIn>(
          std::map<std::string, std::string>{{user, password}}, 77, address, 9899);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

// The SubmitAcks the gateway has sent so far, by request id.
class AnswersSent {
 public:
  explicit AnswersSent(relaytest::GatewayStandIn& gateway) : gateway_(gateway) {}
  // Takes the frames logged since the last look; the number of answers so far.
  std::size_t Read() {
    const auto frames = gateway_.Call({{"cmd", "frames"}, {"since", seen_}})["frames"];
    for (const auto& f : frames) {
      seen_ = std::max(seen_, f["n"].get<std::uint64_t>());
      if (f.value("dir", "") == "out" && f.value("name", "") == "SubmitAck")
        ids_.insert(f["body"].value("seq_id", ""));
    }
    return ids_.size();
  }
  const std::set<std::string>& Ids() const { return ids_; }
  // How many of the ids in a blank-separated list were answered.
  std::size_t CountIn(const std::string& list) const {
    std::size_t n = 0;
    std::istringstream ids(list);
    for (std::string id; ids >> id;) n += ids_.count(id);
    return n;
  }

 private:
  relaytest::GatewayStandIn& gateway_;
  std::uint64_t seen_ = 0;
  std::set<std::string> ids_;
};

// One SMS to each of `count` mobiles, raised by the Kivo server one after another.
void SendBurst(kivo::kivoserver::ControlClient& kivoCtl, int count) {
  for (int i = 0; i < count; ++i)
    kivoCtl.Call({{"cmd", "send"}, {"sender", "zhang"}, {"smsSender", "8001"},
                  {"mobiles", std::to_string(13800000000LL + i)}, {"msg", "burst"},
                  {"cookie", "k" + std::to_string(i)}});
}

}  // namespace road

class RelaycoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = kivo::testing::MakeShortTempDir("relaycore-proc-");
    ASSERT_FALSE(root.empty());
    for (const char* sub : {"scm", "prog", "pipes", "machine"}) fs::create_directories(root / sub);
    ::chmod((root / "scm").c_str(), 0770);
    ::setenv("KIVO_SCM_DIR", (root / "scm").c_str(), 1);
    ::setenv("KIVO_EVENTLOG", (root / "events.log").c_str(), 1);
    ::setenv("KIVO_PIPE_DIR", (root / "pipes").c_str(), 1);
    ::setenv("KIVO_MACHINE_DIR", (root / "machine").c_str(), 1);
    ::unsetenv("KIVO_SCM_SERVICE");
    ::unsetenv("KIVO_SCM_CONTROL_FD");

    program = root / "prog" / "Relaycore";
    std::error_code ec;
    fs::create_hard_link(RELAYCORE_BIN, program, ec);
    if (ec) fs::copy_file(RELAYCORE_BIN, program);

    StartManager();
  }

  void TearDown() override {
    if (shortScan) ::unsetenv("RELAYCORE_GATEWAY_CHECK_MS");
    if (manager > 0) {
      ::kill(manager, SIGTERM);
      int status;
      ::waitpid(manager, &status, 0);
    }
    ::chmod((root / "prog" / "setting.dat").c_str(), 0644);
    fs::remove_all(root);
  }

  void StartManager() {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    manager = ::fork();
    if (manager == 0) {
      ::dup2(out[1], 1);
      const std::string dir = (root / "scm").string();
      ::execl(SCMD_BIN, SCMD_BIN, "--dir", dir.c_str(), "--foreground", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    pollfd p{out[0], POLLIN, 0};
    while (text.find("ready") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buffer[256];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, n);
    }
    ::close(out[0]);
    ASSERT_NE(text.find("ready"), std::string::npos) << "kivo-scmd did not get ready";
  }

  scm::ServiceHandle OpenManager() {
    return scm::ServiceHandle(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  }
  scm::ServiceHandle OpenKivo() {
    scm::ServiceHandle m = OpenManager();
    return scm::ServiceHandle(scm::OpenService(m, kName, scm::SERVICE_ALL_ACCESS));
  }

  std::uint32_t State() {
    auto service = OpenKivo();
    scm::SERVICE_STATUS status;
    if (!service || !scm::QueryServiceStatus(service, status)) return 0;
    return status.dwCurrentState;
  }
  bool WaitForState(std::uint32_t state, std::chrono::milliseconds limit = 20s) {
    return WaitUntil([&] { return State() == state; }, limit);
  }

  void Install() {
    const auto result = RunProgram(program, {"-install"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  void StartService() {
    auto service = OpenKivo();
    ASSERT_TRUE(service);
    ASSERT_TRUE(scm::StartService(service)) << scm::GetLastError();
  }
  void StopService() {
    auto service = OpenKivo();
    scm::SERVICE_STATUS status;
    ASSERT_TRUE(scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status))
        << scm::GetLastError();
    ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  }

  // setting.dat for the account "ent" at the two stand-ins, then install and start.
  void InstallAndStartWith(std::uint16_t kivoPort, const std::string& gatewayAddress) {
    std::ofstream(root / "prog" / "setting.dat")
        << "[LOGIN]\r\nSDK_SERVER_ADDR=127.0.0.1\r\nSDK_SERVER_PORT=" << kivoPort
        << "\r\nSMS_SERVER_ADDR=" << gatewayAddress
        << "\r\nUSERNAME=ent\r\nPASSWORD=secret\r\nVALID=1\r\n";
    Install();
    StartService();
  }

  std::string Log() {
    std::string all;
    if (!fs::exists(root / "prog" / "LOG")) return all;
    for (const auto& entry : fs::directory_iterator(root / "prog" / "LOG"))
      all += ReadFile(entry.path());
    return all;
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  std::string Db(const std::string& query) {
    sqlite3* db = nullptr;
    std::string out = "<error>";
    if (sqlite3_open_v2((root / "prog" / "kivodb.dat").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  // The running service process: the program of this test started with its marker.
  std::optional<pid_t> ServicePid() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
      std::string cmdline = ReadFile(entry.path() / "cmdline");
      if (cmdline.find("startedbyscm") == std::string::npos) continue;
      const std::string stat = ReadFile(entry.path() / "stat");
      if (stat.find(") Z") != std::string::npos) continue;  // already ended
      return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
  }

  void StartLoggedIn(std::uint16_t kivoPort, const std::string& gatewayAddress,
                     relaytest::GatewayStandIn& gateway);
  // Kills the service process; the manager starts it again.
  void KillAndWaitForTheRestart() {
  const auto first = ServicePid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto second = ServicePid();
    return second && *second != *first && State() == scm::SERVICE_RUNNING;
  }));
  }
  // Starts logged in, with the gateway answering `ackDelayMs` late; the server raises the
  // SMS (mobiles, cookie) and stops once the service has stored them.
  void SendThenStopTheKivoServer(kivo::kivoserver::SimulatorThread& kivoServer,
                                 kivo::kivoserver::ControlClient& kivoCtl,
                                 const std::string& gatewayAddress,
                                 relaytest::GatewayStandIn& gateway, int ackDelayMs,
                                 const std::vector<std::pair<std::string, std::string>>& sms);

  // The service against the two stand-ins, logged in with a short scan period, for a burst.
  struct BurstRoad {
    std::unique_ptr<kivo::kivoserver::SimulatorThread> kivoServer;
    std::unique_ptr<kivo::kivoserver::ControlClient> kivoCtl;
    std::unique_ptr<relaytest::GatewayStandIn> gateway;
    std::unique_ptr<road::AnswersSent> answers;
  };
  // Sends `count` SMS and returns once the gateway has answered `answered` of them.
  void StartABurst(BurstRoad& burst, int count, std::size_t answered);

  // A connected watchdog period of 1 s, so that the timeout scan after a restart comes
  // soon: the manager is started again with it, and hands its environment to the service.
  void ManagerWithAShortScanPeriod() {
    ::setenv("RELAYCORE_GATEWAY_CHECK_MS", "1000", 1);
    shortScan = true;
    ::kill(manager, SIGTERM);
    int managerStatus = 0;
    ::waitpid(manager, &managerStatus, 0);
    manager = -1;
    ASSERT_NO_FATAL_FAILURE(StartManager());
  }
  // The service logged in at the gateway.
  bool LoggedIn(relaytest::GatewayStandIn& gateway) {
    return WaitUntil([&] {
      const auto sessions = gateway.Call({{"cmd", "status"}})["sessions"];
      return sessions.size() == 1 && sessions[0].value("logged_in", false);
    });
  }
  // Logged in, and its application started at the Kivo server.
  bool ServiceReady(relaytest::GatewayStandIn& gateway, kivo::kivoserver::ControlClient& kivoCtl) {
    return LoggedIn(gateway) && WaitUntil([&] {
      const auto apps = kivoCtl.Call({{"cmd", "apps"}})["apps"];
      return apps.size() == 1 && apps[0].value("started", false);
    });
  }

  fs::path root, program;
  pid_t manager = -1;
  bool shortScan = false;
};

TEST_F(RelaycoreProcessTest, InstallRegistersTheServiceWithItsProperties) {
  Install();
  auto service = OpenKivo();
  ASSERT_TRUE(service);
  scm::QUERY_SERVICE_CONFIG config;
  ASSERT_TRUE(scm::QueryServiceConfig(service, config));
  EXPECT_EQ(config.dwServiceType, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.dwStartType, scm::SERVICE_AUTO_START);
  EXPECT_EQ(config.dwErrorControl, scm::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(config.lpDisplayName, u"Kivo_SMS_Service");
  EXPECT_EQ(kivo::codepage::Utf16ToUtf8(config.lpBinaryPathName),
            program.string() + " /startedbyscm:" + kMarker);
  std::u16string description;
  ASSERT_TRUE(scm::QueryServiceDescription(service, description));
  EXPECT_EQ(description, u"Kivo SMS Service 3.0");
  scm::SERVICE_FAILURE_ACTIONS actions;
  ASSERT_TRUE(scm::QueryServiceFailureActions(service, actions));
  ASSERT_EQ(actions.lpsaActions.size(), 1u);
  EXPECT_EQ(actions.lpsaActions[0].Type, scm::SC_ACTION_RESTART);
  EXPECT_EQ(actions.lpsaActions[0].Delay, 10u);
  // The panel's users, members of the manager folder's group, may start and stop it.
  bool groupControl = false;
  ASSERT_TRUE(scm::QueryServiceGroupControl(service, groupControl));
  EXPECT_TRUE(groupControl);

  // A second install fails with the manager's message on standard error.
  const auto again = RunProgram(program, {"/INSTALL"});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find(kivo::codepage::Utf16ToUtf8(
                scm::FormatErrorMessage(scm::ERROR_SERVICE_EXISTS))),
            std::string::npos)
      << again.err;

  service.reset();  // a deleted service goes once no handle holds it
  const auto reinstalled = RunProgram(program, {"-reinstall"});
  EXPECT_EQ(reinstalled.exitCode, 0) << reinstalled.err;
  service = OpenKivo();
  ASSERT_TRUE(service);
  ASSERT_TRUE(scm::QueryServiceConfig(service, config));
  EXPECT_EQ(config.lpDisplayName, u"Kivo_SMS_Service");
  service.reset();

  const auto removed = RunProgram(program, {"-uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_TRUE(WaitUntil([&] { return !OpenKivo(); }));
  EXPECT_EQ(scm::GetLastError(), scm::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(RelaycoreProcessTest, StartAndStopLogTheLifecycleAndCreateTheHistoryOnce) {
  Install();
  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  {
    auto service = OpenKivo();
    scm::SERVICE_STATUS status;
    ASSERT_TRUE(scm::QueryServiceStatus(service, status));
    EXPECT_EQ(status.dwControlsAccepted,
              scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN);
    // Pause is refused.
    EXPECT_FALSE(scm::ControlService(service, scm::SERVICE_CONTROL_PAUSE, status));
    EXPECT_EQ(scm::GetLastError(), scm::ERROR_INVALID_SERVICE_CONTROL);
  }
  EXPECT_EQ(Db("select group_concat(name, ',') from (select name from sqlite_master "
               "where type = 'table' order by name)"),
            "t_balance,t_history,t_incoming,t_result,t_unanswered,t_unreported");
  EXPECT_EQ(Db("select id || ',' || balance || ',' || timex from t_balance"), "1,0,0");
  StopService();

  const std::string log = Log();
  const auto started = log.find("prepare to start service");
  ASSERT_NE(started, std::string::npos) << log;
  const auto running = log.find("service was started", started);
  ASSERT_NE(running, std::string::npos);
  const auto stopping = log.find("prepare to stop service", running);
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_NE(log.find("service was stopped", stopping), std::string::npos);
  EXPECT_EQ(log.find("exception happened:"), std::string::npos);

  // A second run adds nothing to the history file.
  const std::string schema = Db("select group_concat(sql, ';') from sqlite_master");
  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  StopService();
  EXPECT_EQ(Db("select count(*) from t_balance"), "1");
  EXPECT_EQ(Db("select count(*) from t_history") + Db("select count(*) from t_result"), "00");
  EXPECT_EQ(Db("select group_concat(sql, ';') from sqlite_master"), schema);
}

TEST_F(RelaycoreProcessTest, CommandLineControlsTheInstalledService) {
  Install();
  auto result = RunProgram(program, {"-start"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));

  result = RunProgram(program, {"/Pause"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_FALSE(result.err.empty());
  EXPECT_EQ(State(), scm::SERVICE_RUNNING);

  const auto before = ServicePid();
  ASSERT_TRUE(before);
  result = RunProgram(program, {"-restart"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  const auto after = ServicePid();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);

  result = RunProgram(program, {"-stop"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(WaitForState(scm::SERVICE_STOPPED));

  // Uninstall stops a running service first.
  ASSERT_EQ(RunProgram(program, {"-start"}).exitCode, 0);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  result = RunProgram(program, {"-uninstall"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(WaitUntil([&] { return !OpenKivo(); }));
  EXPECT_TRUE(WaitUntil([&] { return !ServicePid(); }));
}

TEST_F(RelaycoreProcessTest, StartWithoutAHistoryFileFailsAndStopsItselfLater) {
  fs::create_directories(root / "prog" / "kivodb.dat");  // cannot be opened nor created
  Install();
  StartService();
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(root / "events.log").find("Service starting failed : \"") != std::string::npos;
  }));
  const std::string events = ReadFile(root / "events.log");
  EXPECT_NE(events.find("KivoSMSService error Service starting failed : \""), std::string::npos)
      << events;
  EXPECT_EQ(State(), scm::SERVICE_START_PENDING);

  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED, 30s));
  auto service = OpenKivo();
  std::vector<scm::StatusRecord> history;
  ASSERT_TRUE(scm::QueryServiceStatusHistory(service, history));
  std::int64_t pendingAt = -1, stoppedAt = -1;
  for (const auto& record : history) {
    if (!record.byService) continue;
    if (record.status.dwCurrentState == scm::SERVICE_START_PENDING && pendingAt < 0)
      pendingAt = record.timeMs;
    if (record.status.dwCurrentState == scm::SERVICE_STOPPED) stoppedAt = record.timeMs;
  }
  ASSERT_GE(pendingAt, 0);
  ASSERT_GE(stoppedAt, 0);
  // Four wait hints of 3000 ms.
  EXPECT_GE(stoppedAt - pendingAt, 11500);
  for (const auto& record : history)
    EXPECT_NE(record.status.dwCurrentState, scm::SERVICE_RUNNING);

  const std::string log = Log();
  EXPECT_NE(log.find("prepare to start service"), std::string::npos);
  EXPECT_EQ(log.find("service was started"), std::string::npos);
  EXPECT_EQ(log.find("prepare to stop service"), std::string::npos);
}

TEST_F(RelaycoreProcessTest, StopWithAReadOnlySettingsFileLogsTheFailure) {
  std::ofstream(root / "prog" / "setting.dat") << "[LOGIN]\r\nUSERNAME=ent\r\n";
  ::chmod((root / "prog" / "setting.dat").c_str(), 0444);
  Install();
  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  StopService();
  const std::string log = Log();
  const auto failure = log.find("exception happened:");
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_NE(log.find("setting.dat", failure), std::string::npos);
  EXPECT_NE(log.find("service was stopped", failure), std::string::npos);
}

TEST_F(RelaycoreProcessTest, KilledServiceIsRestartedByItsFailureAction) {
  Install();
  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  const auto first = ServicePid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  std::optional<pid_t> second;
  ASSERT_TRUE(WaitUntil([&] {
    second = ServicePid();
    return second && *second != *first && State() == scm::SERVICE_RUNNING;
  }));
  StopService();
}

TEST_F(RelaycoreProcessTest, SystemShutdownStopsTheServiceWithoutItsStopHandler) {
  Install();
  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  auto m = OpenManager();
  ASSERT_TRUE(scm::NotifySystemShutdown(m)) << scm::GetLastError();
  ASSERT_TRUE(WaitForState(scm::SERVICE_STOPPED));
  EXPECT_TRUE(WaitUntil([&] { return !ServicePid(); }));
  EXPECT_TRUE(Logged("service was started"));
  EXPECT_FALSE(Logged("prepare to stop service"));
}

TEST_F(RelaycoreProcessTest, RunOutsideTheManagerWritesTheEventLogAndEnds) {
  const auto result = RunProgram(program, {});
  EXPECT_NE(result.exitCode, 0);
  const std::string events = ReadFile(root / "events.log");
  EXPECT_NE(events.find("KivoSMSService error " +
                        kivo::codepage::Utf16ToUtf8(scm::FormatErrorMessage(
                            scm::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT))),
            std::string::npos)
      << events;
  // Another service's start marker is refused.
  const auto foreign = RunProgram(program, {"/startedbyscm:00000000-00000000"});
  EXPECT_NE(foreign.exitCode, 0);
  EXPECT_NE(foreign.err.find("startedbyscm"), std::string::npos);
}

// The manager only records 1067 for a process that ends before its dispatcher connects:
// the event log says why the service object could not be made.
TEST_F(RelaycoreProcessTest, FailedServiceCreationWritesTheReasonToTheEventLog) {
  Install();
  fs::remove_all(root / "pipes");
  std::ofstream(root / "pipes") << "a file where the pipe folder should be";
  {
    auto service = OpenKivo();
    ASSERT_TRUE(service);
    EXPECT_FALSE(scm::StartService(service));
    EXPECT_EQ(scm::GetLastError(), scm::ERROR_PROCESS_ABORTED);
  }
  const std::string events = ReadFile(root / "events.log");
  const auto entry = events.find("KivoSMSService error Service creation failed : \"");
  ASSERT_NE(entry, std::string::npos) << events;
  const std::string line = events.substr(entry, events.find('\n', entry) - entry);
  EXPECT_NE(line.find((root / "pipes").string()), std::string::npos) << line;
  EXPECT_NE(State(), scm::SERVICE_RUNNING);
}


// Runs a program with its standard error on a terminal and collects what it wrote there.
RunResult RunOnTerminal(const fs::path& program, const std::vector<std::string>& args) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  const std::string slave = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (tty < 0) ::_exit(126);
    ::dup2(tty, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pollfd p{master, POLLIN, 0};
  char buffer[512];
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    result.err.append(buffer, n);
  }
  ::close(master);
  return result;
}

// In a pipe root open to all, nobody made the service's pipe folder first: every run ends
// at once, and one started from a terminal says why there.
TEST_F(RelaycoreProcessTest, APipeFolderOfAnotherUserIsNamedOnTheTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to let nobody make the pipe folder first";
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "pipes").c_str(), 01777), 0);
  const fs::path folder = root / "pipes" / "pipe server e5de3b9655be4885abd5c90196ef0ec5";
  ASSERT_EQ(kivo::testing::RunAsNobody([&] { return ::mkdir(folder.c_str(), 0700) == 0 ? 0 : 1; }), 0)
      << "nobody could not make " << folder;

  for (const char* action : {"-install", "-start", "-stop"}) {
    SCOPED_TRACE(action);
    const RunResult terminal = RunOnTerminal(program, {action});
    EXPECT_EQ(terminal.exitCode, 1);
    EXPECT_NE(terminal.err.find("Relaycore: pipe folder " + folder.string() +
                                ": it is owned by uid 65534, not by the running user (uid 0) or root"),
              std::string::npos)
        << terminal.err;
    // Not on a terminal: as silent as before.
    const RunResult piped = RunProgram(program, {action});
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_EQ(piped.err, "");
  }
}

// ---- the main road through the real program ------------------------------------------------


// Runs the installed service against the two stand-ins until the gateway has its login.
void RelaycoreProcessTest::StartLoggedIn(std::uint16_t kivoPort, const std::string& gatewayAddress,
                                         relaytest::GatewayStandIn& gateway) {
  InstallAndStartWith(kivoPort, gatewayAddress);
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  ASSERT_TRUE(LoggedIn(gateway)) << Log();
}

void RelaycoreProcessTest::StartABurst(BurstRoad& burst, int count, std::size_t answered) {
  std::srand(static_cast<unsigned>(::getpid()));
  ASSERT_NO_FATAL_FAILURE(ManagerWithAShortScanPeriod());
  auto kivoOptions = KivoOnFreePorts();
  kivoOptions.enterpriseNumber = "8001234";
  burst.kivoServer = std::make_unique<kivo::kivoserver::SimulatorThread>(kivoOptions);
  burst.kivoCtl = std::make_unique<kivo::kivoserver::ControlClient>(burst.kivoServer->ControlPort());
  std::string gatewayAddress;
  burst.gateway = road::GatewayOnStandardPort("ent", "secret", gatewayAddress);
  ASSERT_TRUE(burst.gateway) << "no loopback address with port 9899 free";
  ASSERT_NO_FATAL_FAILURE(InstallAndStartWith(burst.kivoServer->Port(), gatewayAddress));
  ASSERT_TRUE(ServiceReady(*burst.gateway, *burst.kivoCtl)) << Log();
  burst.answers = std::make_unique<road::AnswersSent>(*burst.gateway);
  road::SendBurst(*burst.kivoCtl, count);
  ASSERT_TRUE(WaitUntil([&] { return burst.answers->Read() >= answered; }, 60s)) << Log();
}

TEST_F(RelaycoreProcessTest, SmsResultsIncomingSmsAndBalanceTravelThroughTheService) {
  std::srand(static_cast<unsigned>(::getpid()));
  auto kivoOptions = KivoOnFreePorts();
  kivoOptions.enterpriseNumber = "8001234";
  kivoOptions.shortName = "Brenvale";
  kivo::kivoserver::SimulatorThread kivoServer(kivoOptions);
  kivo::kivoserver::ControlClient kivoCtl(kivoServer.ControlPort());
  std::string gatewayAddress;
  auto gateway = road::GatewayOnStandardPort("ent", "secret", gatewayAddress);
  ASSERT_TRUE(gateway) << "no loopback address with port 9899 free";
  relaytest::PanelStandIn panel;

  ASSERT_NO_FATAL_FAILURE(StartLoggedIn(kivoServer.Port(), gatewayAddress, *gateway));
  EXPECT_TRUE(WaitUntil([&] { return panel.Count(u"连接短信网关成功!") == 1; }));

  ASSERT_TRUE(WaitUntil([&] {
    try {
      kivoCtl.Call({{"cmd", "send"}, {"sender", "zhang"}, {"smsSender", "8001"},
                    {"mobiles", "13800000001;13800000002"}, {"msg", "hi"}, {"cookie", "c1"}});
      return true;
    } catch (const std::exception&) {
      return false;  // the application has not started yet
    }
  }));
  ASSERT_TRUE(WaitUntil([&] { return kivoCtl.Call({{"cmd", "results"}})["results"].size() == 2; }))
      << Log();
  const auto results = kivoCtl.Call({{"cmd", "results"}})["results"];
  EXPECT_EQ(results[0]["xml"], "<Result><Item Mobile=\"13800000001\" Result=\"发送成功\"/></Result>");
  EXPECT_EQ(results[1]["cookie"], "c1");
  EXPECT_EQ(Db("select status from t_history"), "1");

  gateway->Call({{"cmd", "deliver"}, {"mobile", "13900000000"}, {"msg", "mo"}, {"seq_id", "D7"}});
  ASSERT_TRUE(WaitUntil([&] { return gateway->Call({{"cmd", "delivers"}})["delivers"].size() == 1; }));
  EXPECT_EQ(kivoCtl.Call({{"cmd", "mo"}})["mo"][0]["recvId"], "#0");

  kivo::pipes::TPBPipeClient::SendData(kivo::pipes::ServiceRequestPipe, u"QUERY_BALANCE");
  EXPECT_TRUE(WaitUntil([&] { return panel.Count(u"短信余额:77条") == 1; }));
  EXPECT_EQ(Db("select balance from t_balance"), "77");

  StopService();
  EXPECT_TRUE(Logged("SMS gateway was disconnected"));
  EXPECT_TRUE(Logged("Kivo server was disconnected"));
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

// An SMS from "zhang" raised by the Kivo server once the service's application has started
// there; false when it does not start.
bool SendOnceStarted(kivo::kivoserver::ControlClient& kivoCtl, const std::string& mobiles,
                     const std::string& cookie) {
  return WaitUntil([&] {
    try {
      kivoCtl.Call({{"cmd", "send"}, {"sender", "zhang"}, {"smsSender", "8001"},
                    {"mobiles", mobiles}, {"msg", "hi"}, {"cookie", cookie}});
      return true;
    } catch (const std::exception&) {
      return false;  // the application has not started yet
    }
  });
}

void RelaycoreProcessTest::SendThenStopTheKivoServer(
    kivo::kivoserver::SimulatorThread& kivoServer, kivo::kivoserver::ControlClient& kivoCtl,
    const std::string& gatewayAddress, relaytest::GatewayStandIn& gateway, int ackDelayMs,
    const std::vector<std::pair<std::string, std::string>>& sms) {
  gateway.Call({{"cmd", "ack-mode"}, {"delay_ms", ackDelayMs}});
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn(kivoServer.Port(), gatewayAddress, gateway));
  for (const auto& [mobiles, cookie] : sms) ASSERT_TRUE(SendOnceStarted(kivoCtl, mobiles, cookie));
  const std::string stored = std::to_string(sms.size());
  ASSERT_TRUE(WaitUntil([&] { return Db("select count(*) from t_history") == stored; })) << Log();
  kivoCtl.Call({{"cmd", "stop"}});
}

// Results acknowledged while the Kivo server is gone are kept in the history: a service
// killed before the server comes back reports them after its restart, once each, in order.
TEST_F(RelaycoreProcessTest, ResultsKeptWhileTheKivoServerIsGoneSurviveAKillAndAreReportedOnce) {
  auto kivoOptions = KivoOnFreePorts();
  kivo::kivoserver::SimulatorThread kivoServer(kivoOptions);
  kivo::kivoserver::ControlClient kivoCtl(kivoServer.ControlPort());
  std::string gatewayAddress;
  auto gateway = road::GatewayOnStandardPort("ent", "secret", gatewayAddress);
  ASSERT_TRUE(gateway) << "no loopback address with port 9899 free";
  // The acknowledgements come after the server has gone.
  ASSERT_NO_FATAL_FAILURE(SendThenStopTheKivoServer(kivoServer, kivoCtl, gatewayAddress, *gateway,
                                                    1000, {{"m1;m2", "c1"}, {"m3", "c2"}}));
  ASSERT_TRUE(WaitUntil([&] { return Db("select count(*) from t_result") == "2"; })) << Log();
  EXPECT_TRUE(kivoCtl.Call({{"cmd", "results"}})["results"].empty());

  // Back before the restarted service first looks for it; the killed one would have
  // looked 10 s after its lost report.
  kivoCtl.Call({{"cmd", "start"}});
  ASSERT_NO_FATAL_FAILURE(KillAndWaitForTheRestart());
  ASSERT_TRUE(WaitUntil([&] { return kivoCtl.Call({{"cmd", "results"}})["results"].size() >= 3; }))
      << Log();
  StopService();
  EXPECT_EQ(relaytest::CookiesAndXmls(kivoCtl.Call({{"cmd", "results"}})["results"]),
            (std::vector<std::string>{"c1 " + relaytest::Sent("m1"), "c1 " + relaytest::Sent("m2"),
                                      "c2 " + relaytest::Sent("m3")}));
  EXPECT_EQ(Db("select count(*) from t_result"), "2");
}

// An incoming SMS while the Kivo server is gone, with the answers to submitted SMS still due:
// the gateway link stays, so the answers are read and recorded as the gateway gave them; the
// SMS is acknowledged once kept, and after a kill and a restart the server gets it, once.
TEST_F(RelaycoreProcessTest, IncomingSmsDuringAKivoOutageKeepsTheGatewayLinkAndGoesOnceAfterARestart) {
  kivo::kivoserver::SimulatorThread kivoServer(KivoOnFreePorts());
  kivo::kivoserver::ControlClient kivoCtl(kivoServer.ControlPort());
  std::string gatewayAddress;
  auto gateway = road::GatewayOnStandardPort("ent", "secret", gatewayAddress);
  ASSERT_TRUE(gateway) << "no loopback address with port 9899 free";
  ASSERT_NO_FATAL_FAILURE(SendThenStopTheKivoServer(kivoServer, kivoCtl, gatewayAddress, *gateway,
                                                    2000, {{"m1", "c1"}, {"m2", "c2"}}));
  gateway->Call({{"cmd", "deliver"}, {"mobile", "13900000000"}, {"msg", "mo while gone"},
                 {"seq_id", "D1"}});
  ASSERT_TRUE(WaitUntil([&] { return gateway->Call({{"cmd", "delivers"}})["delivers"].size() == 1; }))
      << Log();
  ASSERT_TRUE(WaitUntil([&] { return Db("select count(*) from t_result") == "2"; })) << Log();
  EXPECT_EQ(Db("select group_concat(result, ',') from t_result"), "0,0");
  EXPECT_EQ(gateway->Received("LoginReq").size(), 1u);
  EXPECT_EQ(Db("select seqId || ' ' || msg from t_incoming"), "D1 mo while gone");

  kivoCtl.Call({{"cmd", "start"}});
  ASSERT_NO_FATAL_FAILURE(KillAndWaitForTheRestart());
  ASSERT_TRUE(WaitUntil([&] {
    return kivoCtl.Call({{"cmd", "mo"}})["mo"].size() == 1 &&
           kivoCtl.Call({{"cmd", "results"}})["results"].size() == 2;
  })) << Log();
  StopService();
  const auto mo = kivoCtl.Call({{"cmd", "mo"}})["mo"];
  ASSERT_EQ(mo.size(), 1u);
  EXPECT_EQ(mo[0]["msg"], "mo while gone");
  EXPECT_EQ(mo[0]["mobile"], "13900000000");
  EXPECT_EQ(relaytest::CookiesAndXmls(kivoCtl.Call({{"cmd", "results"}})["results"]),
            (std::vector<std::string>{"c1 " + relaytest::Sent("m1"), "c2 " + relaytest::Sent("m2")}));
  EXPECT_EQ(Db("select count(*) from t_incoming"), "0");
  EXPECT_EQ(gateway->Call({{"cmd", "delivers"}})["delivers"].size(), 1u);
}

}  // namespace

// Killed in the middle of a burst: the gateway's answers were read while the burst ran,
// so after the restart at most those of the last reader interval are reported timed out
// (the timeout scan finds their requests still waiting), and no SMS is reported twice.
TEST_F(RelaycoreProcessTest, KillInTheMiddleOfABurstLosesOnlyTheLastReaderIntervalsAnswers) {
  constexpr int kBurst = 5000;
  constexpr int kAnsweredBeforeKill = 2500;
  BurstRoad burst;
  ASSERT_NO_FATAL_FAILURE(StartABurst(burst, kBurst, kAnsweredBeforeKill));
  auto& kivoCtl = *burst.kivoCtl;
  auto& gateway = burst.gateway;
  auto& answers = *burst.answers;
  const std::set<std::string>& answered = answers.Ids();
  const auto first = ServicePid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto next = ServicePid();
    return next && *next != *first;
  })) << "the manager did not restart the service";
  ASSERT_TRUE(LoggedIn(*gateway)) << Log();
  answers.Read();  // the last ones written before the kill
  // The scan after the restart fails every request left waiting for 30 s.
  ASSERT_TRUE(WaitUntil([&] { return Db("select count(*) from t_history where status = 0") == "0"; },
                        60s))
      << Log();

  const std::size_t timedOutThoughAnswered =
      answers.CountIn(Db("select group_concat(msgId, ' ') from t_result where result = 4"));
  const std::size_t handled = std::stoul(Db("select count(*) from t_history"));
  // "The last reader interval", in SMS: those the service took in during the last 500 ms
  // before the kill (a reader tick waits at most two of its 100 ms intervals behind the
  // events, then reads; the rest is margin), from the time stamps of its request lines.
  std::vector<long> takenAt;  // ms of the day
  std::istringstream log(Log());
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find('#');
    if (at == std::string::npos || line.find("|burst|") == std::string::npos) continue;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str() + at + 1, "%*d-%*d-%*d %d:%d:%d.%d", &h, &m, &sec, &ms) == 4)
      takenAt.push_back(((h * 60L + m) * 60L + sec) * 1000L + ms);
  }
  ASSERT_FALSE(takenAt.empty());
  const long last = *std::max_element(takenAt.begin(), takenAt.end());
  const auto lastInterval = static_cast<std::size_t>(
      std::count_if(takenAt.begin(), takenAt.end(), [&](long t) { return t >= last - 500; }));
  RecordProperty("answered", static_cast<int>(answered.size()));
  RecordProperty("timedOutThoughAnswered", static_cast<int>(timedOutThoughAnswered));
  RecordProperty("takenInTheLast500ms", static_cast<int>(lastInterval));
  RecordProperty("taken", static_cast<int>(takenAt.size()));
  EXPECT_GE(answered.size(), static_cast<std::size_t>(kAnsweredBeforeKill));
  EXPECT_LE(timedOutThoughAnswered, lastInterval)
      << "of " << answered.size() << " answered, " << handled << " handled";
  EXPECT_LT(timedOutThoughAnswered, answered.size() / 2);
  EXPECT_EQ(Db("select count(*) from (select msgId from t_result group by msgId having count(*) > 1)"),
            "0");
  // At the server: one result per handled SMS (but for one whose result the kill may
  // have caught between its record and its report), none twice.
  std::map<std::string, int> perCookie;
  const auto results = kivoCtl.Results();
  for (const auto& r : results["results"]) ++perCookie[r["cookie"].get<std::string>()];
  EXPECT_LE(perCookie.size(), handled);
  EXPECT_GE(perCookie.size() + 1, handled);
  for (const auto& [cookie, count] : perCookie) EXPECT_EQ(count, 1) << cookie;
  StopService();
}

// A graceful stop in the middle of a burst: the answers the gateway sent to what the service
// submitted are read and recorded before the link closes, so that none of those SMS is
// reported timed out after the restart, and none is reported twice.
TEST_F(RelaycoreProcessTest, AStopInTheMiddleOfABurstLosesNoAnsweredSms) {
  constexpr int kBurst = 3000;
  constexpr int kAnsweredBeforeStop = 600;
  BurstRoad burst;
  ASSERT_NO_FATAL_FAILURE(StartABurst(burst, kBurst, kAnsweredBeforeStop));
  road::AnswersSent& answers = *burst.answers;
  ASSERT_NO_FATAL_FAILURE(StopService());
  answers.Read();  // the last ones written before the link closed
  const std::string waitingAtStop =
      Db("select group_concat(msgId, ' ') from t_history where status = 0");
  EXPECT_EQ(answers.CountIn(waitingAtStop), 0u) << "answered but still waiting at stop";

  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  ASSERT_TRUE(LoggedIn(*burst.gateway)) << Log();
  // The scan after the restart fails every request left waiting for 30 s.
  ASSERT_TRUE(WaitUntil([&] { return Db("select count(*) from t_history where status = 0") == "0"; },
                        60s))
      << Log();
  ASSERT_NO_FATAL_FAILURE(StopService());
  const std::size_t timedOutThoughAnswered =
      answers.CountIn(Db("select group_concat(msgId, ' ') from t_result where result = 4"));
  RecordProperty("answered", static_cast<int>(answers.Ids().size()));
  RecordProperty("handled", Db("select count(*) from t_history"));
  EXPECT_GE(answers.Ids().size(), static_cast<std::size_t>(kAnsweredBeforeStop));
  EXPECT_EQ(timedOutThoughAnswered, 0u);
  EXPECT_EQ(Db("select count(*) from (select msgId from t_result group by msgId having count(*) > 1)"),
            "0");
  std::map<std::string, int> perCookie;
  const auto results = burst.kivoCtl->Results();
  for (const auto& r : results["results"]) ++perCookie[r["cookie"].get<std::string>()];
  for (const auto& [cookie, count] : perCookie) EXPECT_EQ(count, 1) << cookie;
  EXPECT_EQ(perCookie.size(), std::stoul(Db("select count(*) from t_history")));
}

// A refused login is named in the event log; the operator fixes the account in setting.dat
// while the service runs (as the panel or relay-settings does, VALID=1), and a restart logs
// in: the stop no longer writes the refused run's VALID=0 back.
TEST_F(RelaycoreProcessTest, AnAccountFixedAfterARefusedLoginTakesEffectAtTheRestart) {
  std::srand(static_cast<unsigned>(::getpid()));
  auto kivoOptions = KivoOnFreePorts();
  kivo::kivoserver::SimulatorThread kivoServer(kivoOptions);
  std::string gatewayAddress;
  auto gateway = road::GatewayOnStandardPort("ent", "right", gatewayAddress);
  ASSERT_TRUE(gateway) << "no loopback address with port 9899 free";
  ASSERT_NO_FATAL_FAILURE(InstallAndStartWith(kivoServer.Port(), gatewayAddress));  // "secret"
  const fs::path settings = root / "prog" / "setting.dat";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(settings).find("VALID=0") != std::string::npos; }))
      << Log();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(root / "events.log").find("refused") != std::string::npos; }));
  const std::string events = ReadFile(root / "events.log");
  const auto at = events.find("KivoSMSService error the sms gateway " + gatewayAddress +
                              " refused the login of account ent;");
  EXPECT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.find("will not dial the gateway again until the account is edited", at),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("secret"), std::string::npos);

  std::string text = ReadFile(settings);
  text.replace(text.find("PASSWORD=secret"), 15, "PASSWORD=right");
  text.replace(text.find("VALID=0"), 7, "VALID=1");
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
  ASSERT_NO_FATAL_FAILURE(StopService());
  EXPECT_NE(ReadFile(settings).find("VALID=1"), std::string::npos) << ReadFile(settings);

  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  EXPECT_TRUE(LoggedIn(*gateway)) << Log();
  StopService();
}

// The machine key was replaced since the panel sealed the password: the service never sends
// the sealed text as the password, and the event log says which key and which key folder.
TEST_F(RelaycoreProcessTest, APasswordSealedUnderAReplacedMachineKeyIsNeverSent) {
  std::srand(static_cast<unsigned>(::getpid()));
  auto kivoOptions = KivoOnFreePorts();
  kivo::kivoserver::SimulatorThread kivoServer(kivoOptions);
  std::string gatewayAddress;
  auto gateway = road::GatewayOnStandardPort("ent", "secret", gatewayAddress);
  ASSERT_TRUE(gateway) << "no loopback address with port 9899 free";
  const std::string machine = std::getenv("KIVO_MACHINE_DIR");
  ::setenv("KIVO_MACHINE_DIR", (root / "replaced").c_str(), 1);
  const auto sealed = kivo::protect::Protect(std::vector<std::uint8_t>{'s', 0, 'e', 0, 'c', 0});
  ::setenv("KIVO_MACHINE_DIR", machine.c_str(), 1);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(kivo::protect::Protect(std::vector<std::uint8_t>{1}));  // this machine's own key
  const std::string stored = kivo::protect::Base64Encode(*sealed);
  std::ofstream(root / "prog" / "setting.dat")
      << "[LOGIN]\r\nSDK_SERVER_ADDR=127.0.0.1\r\nSDK_SERVER_PORT=" << kivoServer.Port()
      << "\r\nSMS_SERVER_ADDR=" << gatewayAddress << "\r\nUSERNAME=ent\r\nPASSWORD=" << stored
      << "\r\nVALID=1\r\n";
  Install();
  StartService();
  ASSERT_TRUE(WaitForState(scm::SERVICE_RUNNING));
  ASSERT_TRUE(WaitUntil([&] { return Logged("login info is missing"); })) << Log();
  StopService();
  const std::string events = ReadFile(root / "events.log");
  const auto at = events.find("KivoSMSService error the PASSWORD value in " +
                              (root / "prog" / "setting.dat").string());
  ASSERT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.find("machine key in " + machine, at), std::string::npos) << events;
  EXPECT_EQ(events.find(stored), std::string::npos);
  EXPECT_EQ(gateway->Received("LoginReq").size(), 0u);
}
