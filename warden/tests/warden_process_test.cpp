// Warden as a real program: installation under a kivo-scmd of the test's own, the
// service run with each test library, the console run and the command line.
#include <gtest/gtest.h>

#include "warden/tests/scm_fixture.h"

namespace kivo::warden::testing {
namespace {

using Lines = std::vector<std::string>;
using States = std::vector<uint32_t>;

// This is exactly the text PrintUsage writes to standard output.
const std::string kUsage =
    "USAGE:Warden [-i|-u|-d] parameters\n-i dllname\n-u\n-d dllname\n\n\nPress any key to exit\n";
const std::string kInstallStart = "info|.\\Warden|开始安装服务!";
const std::string kInstallDone = "info|.\\Warden|安装服务成功!";
const std::string kInstallFailed = "error|.\\Warden|安装服务失败!";
const std::string kServiceStart = "info|.\\Warden|启动服务!";
const std::string kServiceStarted = "info|.\\Warden|服务启动成功!";
const std::string kServiceStopped = "info|.\\Warden|服务停止!";
// Each sequence is START_PENDING, RUNNING, Main's five STOP_PENDING and STOPPED. kStopped has a
// sixth STOP_PENDING, the one Control reports when the manager sends a stop.
const States kSelfStop = {2, 4, 3, 3, 3, 3, 3, 1};
const States kStopped = {2, 4, 3, 3, 3, 3, 3, 3, 1};

const std::string kRemoved = "Warden: removed the service Quotadesk\n";
const std::string kNoneInstalled = "Warden: no service Quotadesk is installed\n";

class WardenProcessTest : public ScmFixture {
 protected:
  // This mirrors CreateHostService: the executable's path in double quotes, a space, then the
  // arguments after -i as given. For testconn_good that is "\"<app>/Warden\" testconn_good".
  std::u16string ExpectedCommandLine(const std::string& args) {
    return codepage::Utf8ToUtf16("\"" + (app_ / "Warden").string() + "\" " + args);
  }
  // The console line of an install that succeeded.
  std::string Installed(const std::string& args) {
    return "Warden: installed the service Quotadesk (start automatic, command line " +
           codepage::Utf16ToUtf8(ExpectedCommandLine(args)) + ")\n";
  }
  // wmain returns 0 whether installing succeeds or not, so success is judged by the console line
  // and the last day-log line.
  void Install(const std::string& library) {
    ProcessResult r = RunWarden({"-i", library});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out, Installed(library));
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(Log().back(), kInstallDone);
  }
  bool StartQuotadesk(const std::vector<std::u16string>& args = {}) {
    scm::ServiceHandle service = OpenQuotadesk();
    // Returns false when the service cannot be opened or the manager refuses the start.
    return service && scm::StartService(service, args);
  }
  void StopQuotadesk() {
    scm::ServiceHandle service = OpenQuotadesk();
    scm::SERVICE_STATUS status;
    ASSERT_TRUE(scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status)) << scm::GetLastError();
    // The manager answers a stop with STOP_PENDING, the state Control reports under its lock
    // before posting quit.
    EXPECT_EQ(status.dwCurrentState, scm::SERVICE_STOP_PENDING);
  }
};

// Each field checked matches an argument CreateHostService passes to CreateService, or a change
// made after creation. The absent trace file shows that installing never loads the library.
TEST_F(WardenProcessTest, InstallRegistersTheServiceWithoutStartingIt) {
  Install("testconn_good");
  EXPECT_EQ(Log(), Lines({kInstallStart, kInstallDone}));

  scm::ServiceHandle service = OpenQuotadesk();
  ASSERT_TRUE(service);
  scm::QUERY_SERVICE_CONFIG config;
  ASSERT_TRUE(scm::QueryServiceConfig(service, config));
  EXPECT_EQ(config.lpBinaryPathName, ExpectedCommandLine("testconn_good"));
  EXPECT_EQ(config.dwServiceType, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.dwStartType, scm::SERVICE_AUTO_START);
  EXPECT_EQ(config.dwErrorControl, scm::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(config.lpServiceStartName, u"LocalSystem");
  EXPECT_EQ(config.lpDisplayName, u"TavioKivo短信插件服务");
  EXPECT_EQ(config.lpLoadOrderGroup, u"");
  EXPECT_EQ(config.lpDependencies, u"");
  std::u16string description;
  ASSERT_TRUE(scm::QueryServiceDescription(service, description));
  EXPECT_EQ(description, u"TavioKivo短信插件服务");
  scm::SERVICE_FAILURE_ACTIONS actions;
  ASSERT_TRUE(scm::QueryServiceFailureActions(service, actions));
  EXPECT_TRUE(actions.lpsaActions.empty());
  // Quotadesk's users, members of the manager folder's group, may start and stop it.
  bool groupControl = false;
  // This is set by the ChangeServiceGroupControl call that follows a successful creation.
  ASSERT_TRUE(scm::QueryServiceGroupControl(service, groupControl));
  EXPECT_TRUE(groupControl);
  EXPECT_EQ(State(), scm::SERVICE_STOPPED);
  EXPECT_FALSE(fs::exists(app_ / "testconn_good.so.trace"));
}

TEST_F(WardenProcessTest, InstallOverAStoppedServiceReplacesIt) {
  Install("testconn_good");
  // The second creation meets ERROR_SERVICE_EXISTS, so the stopped service is removed and created
  // again with the new command line.
  Install("testconn_startfalse");
  EXPECT_EQ(Log(), Lines({kInstallStart, kInstallDone, kInstallStart, kInstallDone}));
  scm::QUERY_SERVICE_CONFIG config;
  ASSERT_TRUE(scm::QueryServiceConfig(OpenQuotadesk(), config));
  EXPECT_EQ(config.lpBinaryPathName, ExpectedCommandLine("testconn_startfalse"));
}

// The running service is asked to stop and marked for deletion, but it is still there
// when the second creation is tried; once it is gone, installing succeeds again.
TEST_F(WardenProcessTest, InstallOverARunningServiceFailsUntilItIsGone) {
  Install("testconn_slowstart");
  ASSERT_TRUE(StartQuotadesk());
  ASSERT_TRUE(WaitFor([&] { return TraceHas("testconn_slowstart", "start"); }));

  // RemoveService asks the running service to stop and marks it for deletion, but the retried
  // creation fails while the service still exists. The exit code is still 0.
  ProcessResult r = RunWarden({"-i", "testconn_good"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Log().back(), kInstallFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Warden: cannot install the service Quotadesk: The specified service has been marked for deletion.\n");

  // Releasing the blocked Start lets the run finish, and the marked service disappears once it has
  // stopped.
  std::ofstream(app_ / "testconn_slowstart.so.release").close();
  ASSERT_TRUE(WaitFor([&] {
    scm::ServiceHandle manager(scm::OpenSCManager());
    scm::ServiceHandle service(scm::OpenService(manager, u"Quotadesk", scm::SERVICE_QUERY_STATUS));
    return !service && scm::GetLastError() == scm::ERROR_SERVICE_DOES_NOT_EXIST;
  }));
  Install("testconn_good");
}

TEST_F(WardenProcessTest, InstallWithTwoArgumentsStoresBothAndTheServiceCannotStart) {
  // Arguments are appended without quoting, so this single argument and the two separate ones
  // below store the same line.
  Install("testconn_good extra");  // one argument holding a space: stored without quotes
  ProcessResult r = RunWarden({"-i", "testconn_good", "extra"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Log().back(), kInstallDone);
  scm::QUERY_SERVICE_CONFIG config;
  ASSERT_TRUE(scm::QueryServiceConfig(OpenQuotadesk(), config));
  EXPECT_EQ(config.lpBinaryPathName, ExpectedCommandLine("testconn_good extra"));

  // Warden then sees two arguments, prints its usage and ends with 1.
  EXPECT_FALSE(StartQuotadesk());
  // Started from the stored line, Warden gets three arguments, the first neither -i nor -d. wmain
  // therefore prints the usage and never loads the library; the service's standard output ends up
  // in Quotadesk.log.
  EXPECT_EQ(State(), scm::SERVICE_STOPPED);
  EXPECT_FALSE(fs::exists(app_ / "testconn_good.so.trace"));
  EXPECT_EQ(ReadFile(scmDir_ / "logs" / "Quotadesk.log"), kUsage);
}

TEST_F(WardenProcessTest, InstallWithATooLongCommandLineFails) {
  // The quoted path plus a space and 300 characters exceeds kMaxCommandLine. CreateHostService
  // sets ERROR_FILENAME_EXCED_RANGE before any creation is tried.
  ProcessResult r = RunWarden({"-i", std::string(300, 'x')});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "Warden: cannot install the service Quotadesk: The filename or extension is too long.\n");
  EXPECT_EQ(Log(), Lines({kInstallStart, kInstallFailed}));
  EXPECT_FALSE(OpenQuotadesk());
}

// Besides the day log, the console names the socket tried and how to start a manager.
TEST_F(WardenProcessTest, InstallWithoutAManagerFails) {
  // With the test's manager ended, nothing listens on its socket, so OpenSCManager fails for both
  // install and uninstall.
  Terminate(*scmd_);
  scmd_.reset();
  const std::string unreachable =
      "Warden: cannot open the service control manager: The RPC server is unavailable.\n"
      "Warden: no service manager listens on " + (scmDir_ / "scm.sock").string() +
      "; start one as root with \"kivo-scmd --dir " + scmDir_.string() +
      "\", or set KIVO_SCM_DIR to the folder of the one that runs\n";
  ProcessResult r = RunWarden({"-i", "testconn_good"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, unreachable);
  r = RunWarden({"-u"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, unreachable);
  EXPECT_EQ(Log(), Lines({kInstallStart, "error|.\\Warden|安装服务失败!OpenSCManager()==NULL!",
                          "info|.\\Warden|开始卸载服务!",
                          "error|.\\Warden|卸载服务失败!OpenSCManager()==NULL!"}));
}

TEST_F(WardenProcessTest, UninstallWithAndWithoutAService) {
  Install("testconn_good");
  ProcessResult r = RunWarden({"-u"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kRemoved);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(OpenQuotadesk());
  EXPECT_EQ(scm::GetLastError(), scm::ERROR_SERVICE_DOES_NOT_EXIST);

  r = RunWarden({"-u"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kNoneInstalled);
  EXPECT_EQ(r.err, "");
  // The second removal finds no service, yet UninstallService writes the same success line after
  // each of its branches.
  EXPECT_EQ(Log(), Lines({kInstallStart, kInstallDone, "info|.\\Warden|开始卸载服务!",
                          "info|.\\Warden|卸载服务成功!", "info|.\\Warden|开始卸载服务!",
                          "info|.\\Warden|卸载服务成功!"}));
}

// The stop is not waited for: a service still stopping is only marked, and goes once stopped.
TEST_F(WardenProcessTest, UninstallOfAServiceStillStoppingSaysItIsMarked) {
  Install("testconn_slowstart");
  ASSERT_TRUE(StartQuotadesk());
  ASSERT_TRUE(WaitFor([&] { return TraceHas("testconn_slowstart", "start"); }));
  // Start is still blocked, so after the stop request and the deletion ServiceExists still opens
  // the service, and the marked message is printed.
  ProcessResult r = RunWarden({"-u"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Warden: the service Quotadesk is marked for removal; it goes once it has stopped and no "
            "program holds it open\n");
  EXPECT_EQ(r.err, "");
  std::ofstream(app_ / "testconn_slowstart.so.release").close();
  EXPECT_TRUE(WaitFor([&] {
    return !OpenQuotadesk() && scm::GetLastError() == scm::ERROR_SERVICE_DOES_NOT_EXIST;
  }));
}

TEST_F(WardenProcessTest, UsageAndExitCodes) {
  // These all reach PrintUsage: no arguments, three or more without -i or -d first, or an
  // uppercase flag. The child has no terminal, so WaitForKey returns at once and the exit code is
  // 1.
  const std::vector<std::vector<std::string>> usageCases = {
      {}, {"-u", "x"}, {"-I", "testconn_good"}, {"-D", "testconn_good"}, {"-x", "a", "b"}};
  for (const auto& args : usageCases) {
    ProcessResult r = RunWarden(args);
    EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, kUsage) << ::testing::PrintToString(args);
  }
  // One argument other than -u is the service run; by hand the dispatcher fails at once.
  for (const char* arg : {"testconn_good", "-i", "-d", "-U"}) {
    ProcessResult r = RunWarden({arg});
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_EQ(r.out, "service main.") << arg;
  }
  // Neither PrintUsage nor the by-hand dispatcher run writes the day log or loads a library.
  EXPECT_FALSE(fs::exists(app_ / "testconn_good.so.trace"));
  EXPECT_EQ(Log(), Lines());
  EXPECT_FALSE(OpenQuotadesk());
}

TEST_F(WardenProcessTest, UnusableCodePageFailsInitialisation) {
  std::map<std::string, std::string> env = Env();
  // With KIVO_ACP set to a name iconv cannot open, CodePageUsable fails. wmain then logs the fatal
  // line and returns 1 before it looks at any argument.
  env["KIVO_ACP"] = "NO-SUCH-CODESET";
  ProcessResult r = RunProcess({(app_ / "Warden").string(), "-u"}, env);
  EXPECT_EQ(r.exitCode, 1);
  Lines lines = DayLogLines(app_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[error\] \[\.\\Warden\] \[\d+\] Fatal Error: MFC initialization failed)")))
      << lines[0];
  // The fatal message ends in its own newline, which leaves an empty second line.
  EXPECT_EQ(lines[1], "");
}

// stopsByItself is true where Main never enters its loop (no connection object, or Start false),
// so no stop is sent and five STOP_PENDING reports are expected. log lists what follows the two
// install lines; an empty trace skips the trace check.
struct ServiceCase {
  const char* library;
  bool stopsByItself;
  Lines log;
  Lines trace;
};

// gtest prints a parameter through this, so failure messages name only the library.
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.library; }

class WardenServiceRun : public WardenProcessTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(WardenServiceRun, StatusSequenceDayLogAndLibraryCalls) {
  const ServiceCase& c = GetParam();
  Install(c.library);
  ASSERT_TRUE(StartQuotadesk()) << scm::GetLastError();
  if (!c.stopsByItself) {
    ASSERT_TRUE(WaitFor([&] { return LogHas(kServiceStarted); }));
    StopQuotadesk();
  }
  ASSERT_TRUE(WaitFor([&] { return ReportedStopped(); }));
  ASSERT_TRUE(WaitFor([&] { return State() == scm::SERVICE_STOPPED; }));
  EXPECT_EQ(ReportedStates(), c.stopsByItself ? kSelfStop : kStopped);

  Lines expectedLog = {kInstallStart, kInstallDone};
  expectedLog.insert(expectedLog.end(), c.log.begin(), c.log.end());
  // The library's close comes after the stop is reported: its line may still be on its way.
  WaitFor([&] { return Log().size() >= expectedLog.size(); });
  EXPECT_EQ(Log(), expectedLog);
  // The trace is checked only when one is expected. Close and unload come after STOPPED, so the
  // trace is awaited rather than read once.
  if (!c.trace.empty()) {
    ASSERT_TRUE(WaitFor([&] { return Trace(c.library) == c.trace; }))
        << ::testing::PrintToString(Trace(c.library));
  }
  // A service run prints only RunDispatcher's line.
  EXPECT_EQ(ReadFile(scmDir_ / "logs" / "Quotadesk.log"), "service main.");
}

INSTANTIATE_TEST_SUITE_P(
    EachLibrary, WardenServiceRun,
    ::testing::Values(
        ServiceCase{"testconn_missing", true,
                    {kServiceStart, "error|.\\DllLoader|装载[testconn_missing.dll]失败!请检查该文件是否存在",
                     kServiceStopped},
                    {}},
        ServiceCase{"testconn_noclose", true, {kServiceStart, kServiceStopped}, {"unload"}},
        ServiceCase{"testconn_opennull", true, {kServiceStart, kServiceStopped}, {"open", "unload"}},
        ServiceCase{"testconn_openthrows", true,
                    {kServiceStart, "error|.\\DllLoader|打开kivoconn出现错误!", kServiceStopped},
                    {"open", "unload"}},
        ServiceCase{"testconn_startfalse", true, {kServiceStart, kServiceStopped},
                    {"open", "start", "stop", "close", "unload"}},
        ServiceCase{"testconn_good", false, {kServiceStart, kServiceStarted, kServiceStopped},
                    {"open", "start", "stop", "close", "unload"}},
        ServiceCase{"testconn_closethrows", false,
                    {kServiceStart, kServiceStarted, kServiceStopped,
                     "error|.\\DllLoader|关闭kivoconn出现错误!"},
                    {"open", "start", "stop", "close", "unload"}}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) {
      // Strips the testconn_ prefix, so the cases are named good, closethrows and so on.
      return std::string(info.param.library).substr(std::string("testconn_").size());
    });

TEST_F(WardenProcessTest, StopDuringASlowStart) {
  Install("testconn_slowstart");
  ASSERT_TRUE(StartQuotadesk());
  ASSERT_TRUE(WaitFor([&] { return TraceHas("testconn_slowstart", "start"); }));
  // Main reports RUNNING before loading the library, so the state is running while Start is still
  // blocked.
  EXPECT_EQ(State(), scm::SERVICE_RUNNING);
  StopQuotadesk();
  std::ofstream(app_ / "testconn_slowstart.so.release").close();
  ASSERT_TRUE(WaitFor([&] { return ReportedStopped(); }));
  // The stop arrived while Start was blocked. Control's STOP_PENDING makes this the six-report
  // sequence, and the queued quit ends the loop right after Start returns.
  EXPECT_EQ(ReportedStates(), kStopped);
  ASSERT_TRUE(WaitFor([&] { return TraceHas("testconn_slowstart", "unload"); }));
  EXPECT_EQ(Trace("testconn_slowstart"), Lines({"open", "start", "start-returns", "stop", "close", "unload"}));
  EXPECT_EQ(Log(), Lines({kInstallStart, kInstallDone, kServiceStart, kServiceStarted, kServiceStopped}));
}

TEST_F(WardenProcessTest, StartArgumentsAreIgnored) {
  Install("testconn_good");
  // ServiceMain reads the library from the process's own command line, not the start arguments, so
  // testconn_startfalse is never loaded.
  ASSERT_TRUE(StartQuotadesk({u"testconn_startfalse", u"more"}));
  ASSERT_TRUE(WaitFor([&] { return LogHas(kServiceStarted); }));
  StopQuotadesk();
  ASSERT_TRUE(WaitFor([&] { return ReportedStopped(); }));
  EXPECT_TRUE(TraceHas("testconn_good", "start"));
  EXPECT_FALSE(fs::exists(app_ / "testconn_startfalse.so.trace"));
}

TEST_F(WardenProcessTest, ConsoleRunWithAWorkingLibraryRunsUntilKilled) {
  // -d followed by two more arguments is still the console run; RunConsole uses argv[2] and
  // ignores the rest.
  Child warden({(app_ / "Warden").string(), "-d", "testconn_good", "ignored"}, Env());
  ASSERT_TRUE(WaitFor([&] { return TraceHas("testconn_good", "start"); }));
  EXPECT_TRUE(warden.Running());
  warden.Kill();
  ProcessResult r = warden.Wait();
  EXPECT_EQ(r.exitCode, -1);  // ended by the signal, never by itself
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Trace("testconn_good"), Lines({"open", "start"}));  // no stop, no close
  // The console run writes nothing to the day log itself; only a failing loader does, as in the
  // next test.
  EXPECT_EQ(Log(), Lines());
}

TEST_F(WardenProcessTest, ConsoleRunWithAFailingLibraryReturns) {
  // RunConsole never calls Stop; the loader closes and unloads the library when it goes out of
  // scope.
  ProcessResult r = RunWarden({"-d", "testconn_startfalse"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Trace("testconn_startfalse"), Lines({"open", "start", "close", "unload"}));  // no stop
  EXPECT_EQ(Log(), Lines());

  r = RunWarden({"-d", "testconn_missing"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Log(), Lines({"error|.\\DllLoader|装载[testconn_missing.dll]失败!请检查该文件是否存在"}));
}

}  // namespace
}  // namespace kivo::warden::testing
