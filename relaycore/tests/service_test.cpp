// The service object driven in the test's process on a manual clock: start, the first
// watchdog ticks, stop, shutdown and the failure paths, with files in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/msgloop/msgloop.h"
#include "relaycore/kivosmsservice.h"
#ifdef KIVO_HAVE_PIPES
#include "relaycore/pipes/pipes.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::msgloop::ManualClock;
using kivo::msgloop::MessageQueue;
using kivo::relay::TKivoSMSService;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own folder, named by process id and test name, with the pipe folder and
    // the file log pointed into it.
    dir = fs::temp_directory_path() /
          ("relay-service-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes whatever an earlier run with the same name left behind.
    fs::remove_all(dir);
    fs::create_directories(dir / "pipes");
    ::setenv("KIVO_PIPE_DIR", (dir / "pipes").c_str(), 1);
    kivo::filelog::Options options;
    options.programPath = dir / "Relaycore";
    log = std::make_unique<kivo::filelog::FileLog>(options);
  }
  // setting.dat gets its write permission back, which one test takes away, before the folder is
  // removed.
  void TearDown() override {
    ::chmod((dir / "setting.dat").c_str(), 0644);
    fs::remove_all(dir);
  }

  // Makes the service, runs `body` on a fresh service thread, destroys the service.
  template <class Body>
  void WithService(Body body) {
    kivo::relay::ServiceSite site;
    site.programFolder = dir;
    site.log = log.get();
    auto service = std::make_unique<TKivoSMSService>(site);
    service->DoCreate();
    std::exception_ptr failure;
    // The body runs on a thread of its own that owns the message queue. An exception from the body
    // is kept and rethrown only after the thread is joined and DoDestroy has run, so the service
    // is torn down either way.
    std::thread thread([&] {
      try {
        // The queue runs on the manual clock, so timers fire only when the body advances the clock
        // and calls RunUntilIdle.
        auto queue = MessageQueue::ForCurrentThread(clock);
        body(*service, *queue);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    thread.join();
    service->DoDestroy();
    if (failure) std::rethrow_exception(failure);
  }

  // Joins every file in the LOG folder, so a phrase is found whichever file holds it; the result
  // is empty when the folder does not exist.
  std::string LogText() {
    std::string all;
    if (!fs::exists(dir / "LOG")) return all;
    for (const auto& entry : fs::directory_iterator(dir / "LOG")) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }

  fs::path dir;
  std::unique_ptr<kivo::filelog::FileLog> log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(ServiceTest, StartLoadsSettingsOpensTheHistoryAndArmsBothWatchdogs) {
  WithService([&](TKivoSMSService& s, MessageQueue& queue) {
    ASSERT_FALSE(s.DoStart());
    EXPECT_TRUE(Logged("prepare to start service"));
    EXPECT_TRUE(Logged("service was started"));
    EXPECT_TRUE(s._SQLConnection.Connected());
    EXPECT_TRUE(fs::exists(dir / "kivodb.dat"));

    // No setting.dat: the defaults.
    EXPECT_EQ(s.LoginInfo().SdkServerAddr, u"127.0.0.1");
    EXPECT_EQ(s.LoginInfo().SdkServerPort, 8006);
    EXPECT_EQ(s.LoginInfo().SmsServerAddr, kivo::relay::DefaultGatewayHost());
    EXPECT_TRUE(s.LoginInfo().UserName.empty());
    EXPECT_TRUE(s.LoginInfo().Valid);

    EXPECT_TRUE(s._svConnectKivoTimer.Counting());
    EXPECT_TRUE(s._svConnectSMSGatewayTimer.Counting());
    EXPECT_FALSE(s._svReadDataTimer.Counting());

    // At 99 ms neither watchdog has fired, so both still hold their first 100 ms interval; one
    // more millisecond makes them due.
    clock->Advance(99ms);
    queue.RunUntilIdle();
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 100u);
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 100u);
    clock->Advance(1ms);
    queue.RunUntilIdle();
    // Both watchdogs ticked once and re-armed themselves on their long periods.
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), 60000u);
    EXPECT_FALSE(s._svReadDataTimer.Counting());

    ASSERT_TRUE(s.DoStop());
    EXPECT_FALSE(s._SQLConnection.Connected());
    EXPECT_FALSE(s._svConnectKivoTimer.Counting());
  });
  const std::string text = LogText();
  const auto stop = text.find("prepare to stop service");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_NE(text.find("service was stopped", stop), std::string::npos);
  // A clean run logs no exception at all.
  EXPECT_EQ(text.find("exception happened:"), std::string::npos);
  // The service wrote its share of setting.dat at stop.
  std::ifstream settings(dir / "setting.dat");
  std::stringstream content;
  content << settings.rdbuf();
  // With no setting.dat at start, the save at stop is what creates the file with VALID=1.
  EXPECT_NE(content.str().find("VALID=1"), std::string::npos) << content.str();
}

// A directory at kivodb.dat's path keeps the history from being created, so DoStart returns a
// non-empty failure text.
TEST_F(ServiceTest, StartWhereTheHistoryCannotBeCreatedFails) {
  fs::create_directories(dir / "kivodb.dat");
  WithService([&](TKivoSMSService& s, MessageQueue& queue) {
    const auto failure = s.DoStart();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->empty());
    EXPECT_TRUE(Logged("prepare to start service"));
    EXPECT_FALSE(Logged("service was started"));
    EXPECT_FALSE(s._svConnectKivoTimer.HandleAllocated());
    // A very long advance shows that no timer was scheduled: neither handle exists, and both
    // intervals keep their default.
    clock->Advance(1000000ms);
    queue.RunUntilIdle();
    // Never armed, never ticked.
    EXPECT_FALSE(s._svConnectSMSGatewayTimer.HandleAllocated());
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), kivo::svcapp::TsvTimer::kDefaultInterval);
    EXPECT_EQ(s._svConnectSMSGatewayTimer.Interval(), kivo::svcapp::TsvTimer::kDefaultInterval);
  });
}

// setting.dat is made read-only, so the save at stop is refused. The log must show that failure
// naming setting.dat, followed by the stop.
TEST_F(ServiceTest, StopWithAReadOnlySettingsFileLogsTheFailureAndStillStops) {
  std::ofstream(dir / "setting.dat") << "[LOGIN]\r\nUSERNAME=ent\r\n";
  ::chmod((dir / "setting.dat").c_str(), 0444);
  WithService([&](TKivoSMSService& s, MessageQueue&) {
    ASSERT_FALSE(s.DoStart());
    EXPECT_EQ(s.LoginInfo().UserName, u"ent");
    EXPECT_TRUE(s.DoStop());
    // The block ended at the settings write: the history stays open to the end.
    EXPECT_TRUE(s._SQLConnection.Connected());
  });
  const std::string text = LogText();
  const auto failure = text.find("exception happened:");
  ASSERT_NE(failure, std::string::npos) << text;
  EXPECT_NE(text.find("setting.dat", failure), std::string::npos);
  EXPECT_NE(text.find("service was stopped", failure), std::string::npos);
}

TEST_F(ServiceTest, ShutdownDoesNotRunTheStopHandler) {
  WithService([&](TKivoSMSService& s, MessageQueue& queue) {
    ASSERT_FALSE(s.DoStart());
    s.DoShutdown();
    clock->Advance(1000ms);
    queue.RunUntilIdle();
    // The interval is still 100 ms after a full second, so the Kivo watchdog never ticked; a tick
    // re-arms it at 120000 ms, as the first test shows.
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 100u);
  });
  EXPECT_TRUE(Logged("service was started"));
  EXPECT_FALSE(Logged("prepare to stop service"));
}

TEST_F(ServiceTest, RestartArmsTheKivoWatchdogTenSecondsOn) {
  WithService([&](TKivoSMSService& s, MessageQueue& queue) {
    ASSERT_FALSE(s.DoStart());
    clock->Advance(100ms);
    queue.RunUntilIdle();
    s.Restart();
    // The first tick set 120000 ms; Restart replaces it with 10000 ms and keeps the timer
    // counting.
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 10000u);
    EXPECT_TRUE(s._svConnectKivoTimer.Counting());
    s.DoStop();
  });
}

TEST_F(ServiceTest, FailingTickGoesToTheExceptionLogAndTheThreadGoesOn) {
  WithService([&](TKivoSMSService& s, MessageQueue& queue) {
    ASSERT_FALSE(s.DoStart());
    // The read timer's handler is swapped for one that throws. The failure must be logged under
    // the timer's name, while the same 100 ms pass still fires the watchdogs.
    s._svReadDataTimer.SetOnTimer([](kivo::svcapp::TsvTimer&) {
      throw kivo::filelog::NamedFailure("EIdSocketError", "Socket Error # 10054");
    });
    s._svReadDataTimer.SetEnabled(true);
    clock->Advance(100ms);
    queue.RunUntilIdle();
    // The watchdogs ticked in the same pass.
    EXPECT_EQ(s._svConnectKivoTimer.Interval(), 120000u);
    s.DoStop();
  });
  const std::string exceptions = [&] {
    // Only LOG/Relaycore.log is read, so the exception entry must land in that one file.
    std::ifstream in(dir / "LOG" / "Relaycore.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  EXPECT_NE(exceptions.find("_svReadDataTimer"), std::string::npos) << exceptions;
  EXPECT_NE(exceptions.find(" Exception! EIdSocketError: Socket Error # 10054"),
            std::string::npos)
      << exceptions;
}

#ifdef KIVO_HAVE_PIPES
// Sockets of the panel's request pipe that a server holds now.
int RequestPipeSockets() {
  // Each .sock file in the request pipe's folder is counted as one server holding the pipe.
  const fs::path folder = kivo::pipes::PipeFolder(kivo::pipes::ServiceRequestPipe);
  int count = 0;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".sock") ++count;
  return count;
}
#endif

// No thread or queue is used here: only construction, DoCreate and DoDestroy are checked, against
// the log's enabled state and the request pipe.
TEST_F(ServiceTest, LogAndRequestPipeLiveFromCreationToDestruction) {
  kivo::relay::ServiceSite site;
  site.programFolder = dir;
  site.log = log.get();
  {
    TKivoSMSService service(site);
    // The file log starts disabled, DoCreate enables it, and it is off again once the service
    // object is gone.
    EXPECT_FALSE(log->Enabled());
    service.DoCreate();
    EXPECT_TRUE(log->Enabled());
#ifdef KIVO_HAVE_PIPES
    // Served before any start.
    EXPECT_EQ(RequestPipeSockets(), 1);
#endif
    service.DoDestroy();
#ifdef KIVO_HAVE_PIPES
    EXPECT_EQ(RequestPipeSockets(), 0);
#endif
  }
  EXPECT_FALSE(log->Enabled());
  // Creation logs nothing.
  EXPECT_EQ(LogText(), "");
}

}  // namespace
