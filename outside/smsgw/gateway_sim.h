#pragma once
// An SMS gateway stand-in: serves the gateway wire (see outside/wirepack/PROTOCOL.md)
// and a line-delimited JSON control port through which tests and smsgw-ctl set its
// behaviour and read what it saw. Single-threaded: Run() polls every socket.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo::smsgw {

struct SimOptions {
  std::string bind = "127.0.0.1";     // address of both ports
  std::uint16_t port = 9899;          // gateway port; 0 picks a free one
  std::uint16_t controlPort = 9898;   // control port; 0 picks a free one
  std::map<std::string, std::string> accounts;  // user -> password
  std::int32_t balance = 0;
  bool logFrames = true;              // one line per frame on standard error
};

class GatewaySim {
 public:
  explicit GatewaySim(SimOptions options);
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Binds and listens on both ports; throws std::runtime_error saying what failed.
  void Open();
  std::uint16_t port() const;
  std::uint16_t controlPort() const;

  // Serves until stopFd (a signalfd, eventfd or pipe) becomes readable or a control
  // client sends "quit".
  void Run(int stopFd);

  // One control command, as received on the control port; always answers with
  // {"ok": true, ...} or {"ok": false, "error": "..."}.
  nlohmann::json Handle(const nlohmann::json& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::smsgw
