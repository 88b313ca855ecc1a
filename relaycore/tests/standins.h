/*
 * Provides endpoints for the service's tests. DeadPort holds a bound loopback socket that never
 * listens, so connects to its port are refused for as long as it lives. GatewayStandIn opens the
 * simulator, runs it on its own thread until an eventfd is signalled, and drives it with one JSON
 * line per request over a control socket it connects on first use. PanelStandIn collects the lines
 * its pipe server delivers, under a mutex, because the server's handler and the test read the same
 * list.
 */
#pragma once
// Stand-ins the service's tests talk to: the SMS gateway simulator's core on a thread of
// the test, the panel's status pipe, and a loopback port where nothing listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/smsgw/gateway_sim.h"
#include "relaycore/pipes/pipes.h"

namespace relaytest {

using Json = nlohmann::json;

// A loopback port on which nothing listens: bound, never listening, held open.
class DeadPort {
 public:
  // Binding to port 0 lets the kernel pick a free port; without listen() a connect to it is
  // refused, and holding the socket keeps the port from being handed out again.
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname reports the port the kernel chose, which bind() alone does not return.
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// smsgw's core served by a thread of the test; driven through its control port.
class GatewayStandIn {
 public:
  explicit GatewayStandIn(std::map<std::string, std::string> accounts, std::int32_t balance = 0,
                          std::string bind = "127.0.0.1", std::uint16_t port = 0) {
    kivo::smsgw::SimOptions options;
    options.bind = std::move(bind);
    options.port = port;
    // Control port 0 leaves the choice to the simulator; Call reads the port back through
    // controlPort().
    options.controlPort = 0;
    options.accounts = std::move(accounts);
    options.balance = balance;
    options.logFrames = false;
    // Kept because Call connects to the control port on this same address.
    bind_ = options.bind;
    sim_ = std::make_unique<kivo::smsgw::GatewaySim>(options);
    // Opened before the thread starts, so Port() and controlPort() are readable as soon as the
    // constructor returns.
    sim_->Open();
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { sim_->Run(stop_); });
  }
  ~GatewayStandIn() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    if (control_ >= 0) ::close(control_);
  }
  std::uint16_t Port() const { return sim_->port(); }

  Json Call(Json request) {
    // The control socket is opened on the first Call and reused by every later one.
    if (control_ < 0) {
      control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(sim_->controlPort());
      ::inet_pton(AF_INET, bind_.c_str(), &addr.sin_addr);
      if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("control connect");
    }
    const std::string line = request.dump() + "\n";
    if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("control send");
    std::string::size_type eol;
    // Answers end with a newline and may arrive split or joined; pending_ keeps any bytes after
    // the first newline for the next Call.
    while ((eol = pending_.find('\n')) == std::string::npos) {
      pollfd p{control_, POLLIN, 0};
      // Each wait for more bytes is capped at 10 s; a timeout, or a close reported by recv,
      // throws.
      if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("control timeout");
      char buffer[65536];
      const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("control closed");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    Json answer = Json::parse(pending_.substr(0, eol));
    pending_.erase(0, eol + 1);
    // An answer without "ok": true is thrown as its full JSON text.
    if (!answer.value("ok", false)) throw std::runtime_error(answer.dump());
    return answer;
  }

  // Frames the gateway received from the client, by name ("SubmitReq", ...).
  std::vector<Json> Received(const std::string& name) {
    std::vector<Json> out;
    const Json frames = Call({{"cmd", "frames"}});
    for (const auto& frame : frames["frames"])
      if (frame.value("dir", "") == "in" && frame.value("name", "") == name) out.push_back(frame);
    return out;
  }
  std::size_t Sessions() { return Call({{"cmd", "status"}})["sessions"].size(); }

 private:
  std::unique_ptr<kivo::smsgw::GatewaySim> sim_;
  std::string bind_;
  int stop_ = -1;
  std::thread thread_;
  int control_ = -1;
  std::string pending_;
};

// The panel's status pipe, served by the test.
class PanelStandIn {
 public:
  PanelStandIn()
      : server_(kivo::pipes::PanelStatusPipe, [this](const std::u16string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }) {}
  std::vector<std::u16string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can iterate it without holding the lock.
    return lines_;
  }
  std::size_t Count(std::u16string_view line) {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> lines_;
  // Declared after mutex_ and lines_, so it is constructed after them and destroyed before them.
  kivo::pipes::TPBPipeServer server_;
};

}  // namespace relaytest
