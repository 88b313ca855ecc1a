// Sample SMS connection library for Warden.
//
// It simulates the connection to the SMS sender; nothing goes over the network. While
// started it keeps the service side of the INI exchange in the "zozidoz361.ini" beside
// the library current, every half second:
//   [smsconn] result/success  "connected" (success 1) while the gateway address in
//                             [appsetting] serveraddress is set, else a "no address"
//                             text with success 0; on stop, "disconnected" and 0.
//   [smsbalance] result       answers each new value of [smsbalance] request with the
//                             balance configured in [smsconnsample] balance (default
//                             1000) and the number of the query.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "build_settings.h"
#include "platform/profile/profile.h"
#include "warden/ismsconn.h"

namespace {

using kivo::warden::ISmsConn;
namespace profile = kivo::profile;

constexpr auto kRefreshInterval = std::chrono::milliseconds(500);
constexpr int kDefaultBalance = 1000;

std::filesystem::path IniBesideLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&IniBesideLibrary), &info) == 0 || info.dli_fname == nullptr)
    return "zozidoz361.ini";
  return std::filesystem::path(info.dli_fname).parent_path() / "zozidoz361.ini";
}

std::u16string Decimal(long long value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

class SampleConn final : public ISmsConn {
 public:
  bool Start() override {
    ini_ = IniBesideLibrary();
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = false;
    }
    worker_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    WriteState(u"已断开短信网关", false);
  }

  ~SampleConn() {
    if (worker_.joinable()) Stop();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      guard.unlock();
      Refresh();
      guard.lock();
      wake_.wait_for(guard, kRefreshInterval, [this] { return stopping_; });
    }
  }

  void Refresh() {
    const std::u16string address =
        profile::GetString(ini_, u"appsetting", u"serveraddress", KIVO_DEFAULT_GATEWAY_HOST);
    if (address.empty())
      WriteState(u"未设置短信网关地址", false);
    else
      WriteState(u"已连接短信网关 " + address + u" (模拟)", true);

    uint32_t request = 0;
    if (profile::GetStruct(ini_, u"smsbalance", u"request", &request, sizeof request) &&
        request != lastRequest_.value_or(request + 1)) {
      lastRequest_ = request;
      ++queries_;
      const int balance = profile::GetInt(ini_, u"smsconnsample", u"balance", kDefaultBalance);
      profile::WriteString(ini_, u"smsbalance", u"result",
                           u"短信余额: " + Decimal(balance) + u" 条 (模拟, 第 " + Decimal(queries_) +
                               u" 次查询)");
    }
  }

  // Written only on a change, so the file is not rewritten twice a second.
  void WriteState(const std::u16string& text, bool connected) {
    if (written_ && text == lastText_ && connected == lastConnected_) return;
    bool ok = profile::WriteString(ini_, u"smsconn", u"result", text);
    ok = profile::WriteString(ini_, u"smsconn", u"success", connected ? u"1" : u"0") && ok;
    written_ = ok;
    lastText_ = text;
    lastConnected_ = connected;
  }

  std::filesystem::path ini_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread worker_;
  // Touched by the worker only, and by Stop after the worker has ended.
  bool written_ = false;
  std::u16string lastText_;
  bool lastConnected_ = false;
  std::optional<uint32_t> lastRequest_;
  long long queries_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ISmsConn* OpenKivoSmsConn() { return new SampleConn; }

extern "C" __attribute__((visibility("default"))) void CloseKivoSmsConn(ISmsConn* conn) {
  delete static_cast<SampleConn*>(conn);
}
