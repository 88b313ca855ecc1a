// The sample connection library: the service side of the INI exchange, in-process and
// as the library that the quota group's service runs.
#include <gtest/gtest.h>

#include <cstdint>

#include "build_settings.h"
#include "platform/dynlib/dynlib.h"
#include "platform/profile/profile.h"
#include "warden/ismsconn.h"
#include "warden/tests/scm_fixture.h"

namespace kivo::warden::testing {
namespace {

using Lines = std::vector<std::string>;

// An absent key reads as empty text, so a wait compares against the expected text rather than
// checking that the key exists.
std::u16string ConnText(const fs::path& ini) { return profile::GetString(ini, u"smsconn", u"result", u""); }
// -1 for an absent key tells "not written yet" apart from 0 (not connected) and 1 (connected).
int ConnSuccess(const fs::path& ini) { return profile::GetInt(ini, u"smsconn", u"success", -1); }
std::u16string Balance(const fs::path& ini) { return profile::GetString(ini, u"smsbalance", u"result", u""); }
// Written as a raw struct value, the form the sample reads with GetStruct. The sample answers only
// when the value differs from the last one it saw, so each call must use a new number.
void Request(const fs::path& ini, uint32_t time) {
  ASSERT_TRUE(profile::WriteStruct(ini, u"smsbalance", u"request", &time, sizeof time));
}

// Each test copies the built library into its own temporary folder, because the sample places its
// INI beside the loaded library; reading and writing ini_ in dir_ then reaches the same file.
class SampleLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(SMSCONN_LIB, dir_.path() / "smsconn.so");
    module_ = dynlib::LoadLibrary((dir_.path() / "smsconn").string());
    // LastError gives the loader's reason when the copy cannot be loaded.
    ASSERT_NE(module_, nullptr) << dynlib::LastError();
    open_ = reinterpret_cast<OpenKivoSmsConnFn>(dynlib::GetProcAddress(module_, kOpenExportName));
    close_ = reinterpret_cast<CloseKivoSmsConnFn>(dynlib::GetProcAddress(module_, kCloseExportName));
    ASSERT_NE(open_, nullptr);
    ASSERT_NE(close_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) dynlib::FreeLibrary(module_);
  }

  TempDir dir_{"smsconn_test_"};
  // Must be the file name the sample builds beside itself.
  fs::path ini_ = dir_.path() / "zozidoz361.ini";
  dynlib::Module module_ = nullptr;
  OpenKivoSmsConnFn open_ = nullptr;
  CloseKivoSmsConnFn close_ = nullptr;
};

TEST_F(SampleLibrary, ReportsTheSimulatedConnectionAndAnswersEachNewRequest) {
  ASSERT_TRUE(profile::WriteString(ini_, u"appsetting", u"serveraddress", u"gw.example.test"));
  ASSERT_TRUE(profile::WriteString(ini_, u"smsconnsample", u"balance", u"250"));
  // The sample's last seen request starts empty, so the first value it reads counts as new even
  // though it was written before Start.
  Request(ini_, 1600000000);  // a request made before the service came up is answered too

  ISmsConn* conn = open_();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Start());
  // The worker refreshes every half second, so the state is polled for instead of read once.
  EXPECT_TRUE(WaitFor([&] { return ConnSuccess(ini_) == 1; }));
  EXPECT_EQ(ConnText(ini_), u"已连接短信网关 gw.example.test (模拟)");
  EXPECT_TRUE(WaitFor([&] { return Balance(ini_) == u"短信余额: 250 条 (模拟, 第 1 次查询)"; }))
      << codepage::Utf16ToUtf8(Balance(ini_));

  // The balance changes and the request gets a new value; the answer reports the new balance and,
  // with the count kept since Start, the second query.
  ASSERT_TRUE(profile::WriteString(ini_, u"smsconnsample", u"balance", u"249"));
  Request(ini_, 1600000001);
  EXPECT_TRUE(WaitFor([&] { return Balance(ini_) == u"短信余额: 249 条 (模拟, 第 2 次查询)"; }))
      << codepage::Utf16ToUtf8(Balance(ini_));

  conn->Stop();
  // Stop writes the disconnected state after joining the worker, so it can be read at once without
  // waiting.
  EXPECT_EQ(ConnSuccess(ini_), 0);
  EXPECT_EQ(ConnText(ini_), u"已断开短信网关");
  close_(conn);
}

TEST_F(SampleLibrary, WithoutAGatewayAddressItIsNotConnected) {
  // An explicit empty address overrides the built-in default and gives the not-configured text
  // with success 0.
  ASSERT_TRUE(profile::WriteString(ini_, u"appsetting", u"serveraddress", u""));
  ISmsConn* conn = open_();
  ASSERT_TRUE(conn->Start());
  EXPECT_TRUE(WaitFor([&] { return ConnText(ini_) == u"未设置短信网关地址" && ConnSuccess(ini_) == 0; }));
  EXPECT_EQ(Balance(ini_), u"");  // no request, no answer
  // The object is deleted while started; its destructor calls Stop when the worker thread is still
  // joinable.
  close_(conn);                   // closing a started object stops it
  EXPECT_EQ(ConnText(ini_), u"已断开短信网关");
}

// With no serveraddress key, GetString falls back to KIVO_DEFAULT_GATEWAY_HOST.
TEST_F(SampleLibrary, DefaultGatewayAddressWhenNoneIsConfigured) {
  ISmsConn* conn = open_();
  ASSERT_TRUE(conn->Start());
  EXPECT_TRUE(WaitFor([&] { return ConnSuccess(ini_) == 1; }));
  EXPECT_EQ(ConnText(ini_), std::u16string(u"已连接短信网关 ") + KIVO_DEFAULT_GATEWAY_HOST + u" (模拟)");
  conn->Stop();
  close_(conn);
}

// Installed, started and stopped as the quota group's service.
class SampleUnderWarden : public ScmFixture {};

// The same library run as a service: no smsconnsample key is written, so the answer carries the
// default balance of 1000.
TEST_F(SampleUnderWarden, InstallStartRequestStop) {
  fs::copy_file(SMSCONN_LIB, app_ / "smsconn.so");
  const fs::path ini = app_ / "zozidoz361.ini";
  ASSERT_TRUE(profile::WriteString(ini, u"appsetting", u"serveraddress", u"gw.example.test"));

  ProcessResult r = RunWarden({"-i", "smsconn"});
  ASSERT_EQ(r.exitCode, 0);
  {
    scm::ServiceHandle service = OpenQuotadesk();
    ASSERT_TRUE(scm::StartService(service, 0, nullptr)) << scm::GetLastError();
  }
  ASSERT_TRUE(WaitFor([&] { return ConnSuccess(ini) == 1; }));
  // A connected state in the INI shows the library was started, so the service is expected to
  // report running by then.
  EXPECT_EQ(State(), scm::SERVICE_RUNNING);
  Request(ini, 1700000000);
  EXPECT_TRUE(WaitFor([&] { return Balance(ini) == u"短信余额: 1000 条 (模拟, 第 1 次查询)"; }));

  {
    scm::ServiceHandle service = OpenQuotadesk();
    scm::SERVICE_STATUS status;
    ASSERT_TRUE(scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status));
  }
  ASSERT_TRUE(WaitFor([&] { return State() == scm::SERVICE_STOPPED; }));
  // After the service stops, the library's Stop has written success 0.
  EXPECT_EQ(ConnSuccess(ini), 0);
  EXPECT_EQ(Log(), Lines({"info|.\\Warden|开始安装服务!", "info|.\\Warden|安装服务成功!",
                          "info|.\\Warden|启动服务!", "info|.\\Warden|服务启动成功!",
                          "info|.\\Warden|服务停止!"}));
}

}  // namespace
}  // namespace kivo::warden::testing
