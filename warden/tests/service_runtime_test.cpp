// The service run against a recording status port: the order of the reports among the
// library's own calls is read from one trace file.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "warden/tests/loader_fixture.h"
#include "warden/warden.h"

namespace kivo::warden::testing {
namespace {

using Lines = std::vector<std::string>;

// Stands in for the service control manager. Each Register and Report call appends one line to the
// trace file that the test library also writes to, so the order of reports and library calls can
// be checked. Each Report also checks that only dwCurrentState differs from what ServiceRuntime's
// constructor set.
class RecordingPort final : public StatusPort {
 public:
  explicit RecordingPort(fs::path trace) : trace_(std::move(trace)) {}
  bool Register() override {
    Append("register");
    return true;
  }
  bool Report(const scm::SERVICE_STATUS& status) override {
    EXPECT_EQ(status.dwServiceType, scm::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(status.dwControlsAccepted, scm::SERVICE_ACCEPT_STOP);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 0u);
    Append("report " + std::to_string(status.dwCurrentState));
    return true;
  }

 private:
  // The file is opened per line in append mode and under lock_. This keeps reports from Main's
  // thread and from Control on the test thread whole, and lets the library's own appends fall
  // between them in order.
  void Append(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    std::ofstream(trace_, std::ios::app) << line << "\n";
  }
  std::mutex lock_;
  fs::path trace_;
};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Main always emits these first: registration, START_PENDING (2) and RUNNING (4), all before the
// library is loaded.
const Lines kStartup = {"register", "report 2", "report 4"};
// These are Main's five STOP_PENDING (3) reports and the final STOPPED (1); a stop control adds
// one more 3 ahead of them.
const Lines kStopSequence = {"report 3", "report 3", "report 3", "report 3", "report 3", "report 1"};

class ServiceRuntimeTest : public LoaderFixture {
 protected:
  // The library under the name "conn"; the port writes into the library's trace.
  fs::path Prepare(const std::string& mode) {
    // An empty mode adds no library, so the loader finds nothing under the name and the trace
    // holds only the port's lines.
    lib_ = mode.empty() ? libs_.path() / "conn.so" : AddLibrary(mode, "conn.so");
    port_ = std::make_unique<RecordingPort>(lib_.string() + ".trace");
    runtime_ = std::make_unique<ServiceRuntime>(*port_);
    return lib_;
  }
  void RunToEnd() { runtime_->Main((libs_.path() / "conn").string()); }
  void StartThread() {
    // For a library whose Start succeeds, Main blocks in its message loop, so the test runs it on
    // a thread and ends it through Control.
    thread_ = std::thread([this] { RunToEnd(); });
  }
  void TearDown() override {
    // Joins a thread left running by a failed ASSERT, so the fixture's members are not destroyed
    // while Main still uses them.
    if (thread_.joinable()) thread_.join();
  }
  bool TraceHas(const std::string& line) {
    Lines t = Trace(lib_);
    return std::find(t.begin(), t.end(), line) != t.end();
  }

  fs::path lib_;
  std::unique_ptr<RecordingPort> port_;
  std::unique_ptr<ServiceRuntime> runtime_;
  std::thread thread_;
};

TEST_F(ServiceRuntimeTest, LibraryThatCannotBeLoadedStillReportsRunningThenStops) {
  Prepare("");
  RunToEnd();
  EXPECT_EQ(Trace(lib_), Concat({kStartup, kStopSequence}));
  EXPECT_EQ(NewLogMessages(),
            Lines({"info|.\\Warden|启动服务!",
                   "error|.\\DllLoader|装载[" + (libs_.path() / "conn").string() + ".dll]失败!请检查该文件是否存在",
                   "info|.\\Warden|服务停止!"}));
}

// No connection object: neither start nor stop, then close-free unload after stopped.
TEST_F(ServiceRuntimeTest, LibraryWithoutConnectionObject) {
  // calls holds the library's lines between RUNNING and the stop reports; afterStopped holds its
  // lines after STOPPED.
  struct Case {
    const char* mode;
    Lines calls;
    Lines afterStopped;
  } cases[] = {
      {"noclose", {"unload"}, {}},
      {"opennull", {"open"}, {"unload"}},
      {"openthrows", {"open"}, {"unload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The port and the library only append, so each case starts from removed files rather than the
    // previous case's lines.
    fs::remove(libs_.path() / "conn.so");
    fs::remove(libs_.path() / "conn.so.trace");
    Prepare(c.mode);
    RunToEnd();
    Lines expected = Concat({{"register", "report 2", "report 4"}, c.calls, kStopSequence, c.afterStopped});
    EXPECT_EQ(Trace(lib_), expected);
  }
}

TEST_F(ServiceRuntimeTest, StartReturningFalseIsStoppedClosedAndUnloadedInOrder) {
  Prepare("startfalse");
  RunToEnd();
  EXPECT_EQ(Trace(lib_), Concat({kStartup, {"open", "start", "stop"}, kStopSequence, {"close", "unload"}}));
  EXPECT_EQ(NewLogMessages(), Lines({"info|.\\Warden|启动服务!", "info|.\\Warden|服务停止!"}));
}

TEST_F(ServiceRuntimeTest, StopControlEndsTheLoopWithSixStopPendingReports) {
  Prepare("good");
  StartThread();
  ASSERT_TRUE(WaitFor([&] {
    Lines log = NewLogMessages();
    return std::find(log.begin(), log.end(), "info|.\\Warden|服务启动成功!") != log.end();
  }));
  runtime_->Control(scm::SERVICE_CONTROL_INTERROGATE);  // not answered, not reported
  runtime_->Control(scm::SERVICE_CONTROL_STOP);
  thread_.join();
  // Control reports the stop's own 3 before the loop ends, so it comes before the library's stop.
  EXPECT_EQ(Trace(lib_), Concat({kStartup, {"open", "start", "report 3", "stop"}, kStopSequence,
                                 {"close", "unload"}}));
  EXPECT_EQ(NewLogMessages(), Lines({"info|.\\Warden|启动服务!", "info|.\\Warden|服务启动成功!",
                                     "info|.\\Warden|服务停止!"}));
}

TEST_F(ServiceRuntimeTest, StopDuringSlowStartWaitsInTheQueue) {
  Prepare("slowstart");
  StartThread();
  ASSERT_TRUE(WaitFor([&] { return TraceHas("start"); }));
  runtime_->Control(scm::SERVICE_CONTROL_STOP);
  // The slow library's Start waits for this file. The stop was posted while it waited and is taken
  // from the queue as soon as the loop begins.
  std::ofstream(lib_.string() + ".release").close();
  thread_.join();
  EXPECT_EQ(Trace(lib_), Concat({kStartup, {"open", "start", "report 3", "start-returns", "stop"},
                                 kStopSequence, {"close", "unload"}}));
  EXPECT_EQ(NewLogMessages(), Lines({"info|.\\Warden|启动服务!", "info|.\\Warden|服务启动成功!",
                                     "info|.\\Warden|服务停止!"}));
}

TEST_F(ServiceRuntimeTest, CloseThrowingAfterStopIsLogged) {
  Prepare("closethrows");
  StartThread();
  ASSERT_TRUE(WaitFor([&] { return TraceHas("start"); }));
  // The stop is sent only after Start has returned true, so the run goes through the message loop.
  ASSERT_TRUE(WaitFor([&] {
    Lines log = NewLogMessages();
    return std::find(log.begin(), log.end(), "info|.\\Warden|服务启动成功!") != log.end();
  }));
  runtime_->Control(scm::SERVICE_CONTROL_STOP);
  thread_.join();
  EXPECT_EQ(Trace(lib_), Concat({kStartup, {"open", "start", "report 3", "stop"}, kStopSequence,
                                 {"close", "unload"}}));
  Lines log = NewLogMessages();
  ASSERT_FALSE(log.empty());
  // Closing happens at loader.reset, after STOPPED and after the stop message, so the close error
  // is the last log line.
  EXPECT_EQ(log.back(), "error|.\\DllLoader|关闭kivoconn出现错误!");
}

}  // namespace
}  // namespace kivo::warden::testing
