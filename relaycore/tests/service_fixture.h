#pragma once
// The service object in the test's process, wired to real stand-ins over loopback: a
// Kivo server simulator, an SMS gateway simulator, the panel's status pipe served by the
// test, and kivodb.dat / setting.dat in a temporary folder. Timers run on a manual
// clock, and the service's "now" in Unix seconds moves with it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/kivoserver/simulator.h"
#include "outside/smsgw/gateway_sim.h"
#include "platform/codepage/codepage.h"
#include "platform/msgloop/msgloop.h"
#include "platform/testing/short_temp.h"
#include "relaycore/kivosmsservice.h"
#include "relaycore/pipes/pipes.h"
#include "relaycore/tests/standins.h"

namespace relaytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using kivo::msgloop::ManualClock;
using kivo::msgloop::MessageQueue;
using kivo::relay::TKivoSMSService;

inline std::string U8(std::u16string_view text) { return kivo::codepage::Utf16ToUtf8(text); }

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` in real time, at most `limit`.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Account {
  std::string user = "ent";
  std::string password = "secret";
  bool valid = true;
};

class ServiceFixture : public ::testing::Test {
 protected:
  // 2026-01-01 00:00:00 as local Unix seconds; the service's "now" starts there.
  static constexpr std::int64_t kEpoch = 1767225600;

  void SetUp() override {
    dir = kivo::testing::MakeShortTempDir("relay-road-");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir / "pipes");
    ::setenv("KIVO_PIPE_DIR", (dir / "pipes").c_str(), 1);
    ::setenv("KIVO_SDK_TIMEOUT_MS", "3000", 1);
    kivo::filelog::Options options;
    options.programPath = dir / "Relaycore";
    log = std::make_unique<kivo::filelog::FileLog>(options);
    start = clock->Now();
    panel = std::make_unique<PanelStandIn>();
  }
  void TearDown() override {
    ::chmod((dir / "setting.dat").c_str(), 0644);
    fs::remove_all(dir);
  }

  // The Kivo server stand-in, with its enterprise data.
  void StartKivo(std::optional<std::string> number = "8001234",
                 std::optional<std::string> shortName = "Brenvale") {
    kivo::kivoserver::SimulatorOptions options;
    options.port = 0;
    options.controlPort = 0;
    options.enterpriseNumber = std::move(number);
    options.shortName = std::move(shortName);
    kivo = std::make_unique<kivo::kivoserver::SimulatorThread>(options);
    kivoCtl = std::make_unique<kivo::kivoserver::ControlClient>(kivo->ControlPort());
  }
  void StartGateway(const Account& account = {}, std::int32_t balance = 0) {
    gateway = std::make_unique<GatewayStandIn>(
        std::map<std::string, std::string>{{account.user, account.password}}, balance);
  }

  // setting.dat pointing at the stand-ins (a dead port for one that is not running).
  void WriteSettings(const Account& account = {}, const std::string& extra = "") {
    std::ofstream out(dir / "setting.dat", std::ios::binary);
    out << "[LOGIN]\r\nSDK_SERVER_ADDR=127.0.0.1\r\nSDK_SERVER_PORT="
        << (kivo ? kivo->Port() : deadKivo.Port()) << "\r\nSMS_SERVER_ADDR=127.0.0.1\r\n"
        << "USERNAME=" << account.user << "\r\nPASSWORD=" << account.password
        << "\r\nVALID=" << (account.valid ? 1 : 0) << "\r\n"
        << extra;
  }

  std::string Setting(const std::string& key) {
    const std::string text = ReadFile(dir / "setting.dat");
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    const auto begin = at + key.size() + 2;
    return text.substr(begin, text.find_first_of("\r\n", begin) - begin);
  }

  // Makes the service, runs `body` on a fresh service thread, destroys the service.
  template <class Body>
  void WithService(Body body) {
    kivo::relay::ServiceSite site;
    site.programFolder = dir;
    site.log = log.get();
    site.codec = codec;
    site.eventLog = eventLog;
    site.tickClock = tickClock;
    site.gatewayConnectedPeriodMs = connectedPeriodMs;
    site.nowUnixSeconds = [this] {
      return kEpoch + std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - start).count();
    };
    auto service = std::make_unique<TKivoSMSService>(site);
    service->_IdTCPClient.Port =
        gatewayPort != 0 ? gatewayPort : gateway ? gateway->Port() : deadGateway.Port();
    service->_IdTCPClient.ConnectTimeout = 5000;
    service->_IdTCPClient.ConnectedReadTimeout = readTimeoutMs;
    kivo::relay::KivoSMSService = service.get();
    service->DoCreate();
    std::exception_ptr failure;
    std::thread thread([&] {
      try {
        auto q = MessageQueue::ForCurrentThread(clock);
        queue = q.get();
        svc = service.get();
        body(*service);
        if (service->_SQLConnection.Connected()) service->DoStop();
      } catch (...) {
        failure = std::current_exception();
      }
      queue = nullptr;
    });
    thread.join();
    service->DoDestroy();
    kivo::relay::KivoSMSService = nullptr;
    svc = nullptr;
    if (failure) std::rethrow_exception(failure);
  }

  // The service's event-log entries from now on, as "source: text".
  const std::vector<std::string>& CaptureEventLog() {
    eventLog = [this](std::u16string_view source, std::u16string_view text) {
      events_.push_back(U8(source) + ": " + U8(text));
    };
    return events_;
  }

  // Moves the manual clock and runs whatever became due.
  void Advance(std::chrono::milliseconds by) {
    clock->Advance(by);
    queue->RunUntilIdle();
  }
  // Runs posted messages (SDK events) in real time until `condition` holds.
  bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] {
      queue->RunUntilIdle();
      return condition();
    }, limit);
  }
  // Reader ticks, 100 ms of the manual clock each, until `condition` holds.
  bool TickUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] {
      Advance(100ms);
      return condition();
    }, limit);
  }

  // Start, then the first watchdog ticks: the Kivo link and the gateway login.
  void StartAndConnect() {
    ASSERT_FALSE(svc->DoStart());
    Advance(100ms);
    ASSERT_TRUE(svc->KivoConnected()) << LogText();
    ASSERT_TRUE(svc->SMSGatewayConnected()) << LogText();
    ASSERT_TRUE(TickUntil([&] { return svc->SMSGatewayLoggedIn(); })) << LogText();
  }

  // Both stand-ins, the Kivo server's port closed until the test starts it again.
  void StandInsWithTheKivoServerGone() {
    StartKivo();
    kivoCtl->Call({{"cmd", "stop"}});
    StartGateway();
    WriteSettings();
  }
  // Start with the Kivo server gone: the gateway login only.
  void StartWithoutKivo() {
    ASSERT_FALSE(svc->DoStart());
    Advance(100ms);
    ASSERT_FALSE(svc->KivoConnected()) << LogText();
    ASSERT_TRUE(TickUntil([&] { return svc->SMSGatewayLoggedIn(); })) << LogText();
  }

  // An outgoing SMS raised by the Kivo server, handled by the service.
  void SendSms(const std::string& sender, const std::string& mobiles, const std::string& msg,
               const std::string& cookie, const std::string& smsSender = "8001") {
    const std::string before = Db("select count(*) from t_history");
    kivoCtl->Call({{"cmd", "send"}, {"sender", sender}, {"smsSender", smsSender},
                   {"mobiles", mobiles}, {"msg", msg}, {"cookie", cookie}});
    ASSERT_TRUE(PumpUntil([&] { return Db("select count(*) from t_history") != before; }));
  }

  Json KivoResults() { return kivoCtl->Call({{"cmd", "results"}})["results"]; }
  // The incoming SMS the Kivo server stand-in took.
  Json KivoMo() { return kivoCtl->Call({{"cmd", "mo"}})["mo"]; }

  std::string LogText() {
    std::string all;
    if (!fs::exists(dir / "LOG")) return all;
    for (const auto& entry : fs::directory_iterator(dir / "LOG")) all += ReadFile(entry.path());
    return all;
  }
  bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }
  std::size_t LoggedCount(const std::string& text) {
    const std::string all = LogText();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // The first column of the first row, as text; "<none>" without a row.
  std::string Db(const std::string& query) {
    sqlite3* db = nullptr;
    std::string out = "<error>";
    if (sqlite3_open_v2((dir / "kivodb.dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
          const auto* text = sqlite3_column_text(stmt, 0);
          out = text ? reinterpret_cast<const char*>(text) : "<null>";
        } else if (rc == SQLITE_DONE) {
          out = "<none>";
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }
  std::int64_t Now() const {
    return kEpoch + std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - start).count();
  }

  fs::path dir;
  std::unique_ptr<kivo::filelog::FileLog> log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  kivo::msgloop::TimePoint start;
  std::int32_t readTimeoutMs = 150;
  std::uint16_t gatewayPort = 0;  // a hand-driven peer's, when set
  std::int32_t connectedPeriodMs = 60000;
  DeadPort deadKivo, deadGateway;
  std::unique_ptr<kivo::kivoserver::SimulatorThread> kivo;
  std::unique_ptr<kivo::kivoserver::ControlClient> kivoCtl;
  std::unique_ptr<GatewayStandIn> gateway;
  std::unique_ptr<PanelStandIn> panel;
  kivo::relay::WirepackBuilders codec;
  kivo::svcapp::EventLogFn eventLog = [](std::u16string_view, std::u16string_view) {};
  std::function<std::chrono::steady_clock::time_point()> tickClock;
  MessageQueue* queue = nullptr;
  TKivoSMSService* svc = nullptr;

 private:
  std::vector<std::string> events_;
};

}  // namespace relaytest
