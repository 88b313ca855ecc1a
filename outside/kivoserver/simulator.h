#pragma once
// A stand-in for the Kivo server's SDK service: it answers the SDK's calls, records what
// SMS applications register, report and hand in, raises outgoing SMS to a started
// application (delivered once the client acknowledges that its handler returned,
// undelivered when its connection closes first), and obeys a control port (status,
// send, records, failure injection, dropping connections, stop and start listening).
// Single-threaded, poll()-based.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kivo::kivoserver {

using Json = nlohmann::json;

struct SimulatorOptions {
  std::string bindAddress = "127.0.0.1";  // both ports; loopback unless asked otherwise
  std::uint16_t port = 8006;              // SDK port; 0 picks a free one
  std::uint16_t controlPort = 8007;       // 0 picks a free one
  std::string serverVersion = "3.0.0.1";
  // Attributes of the enterprise document; a missing one is left out.
  std::optional<std::string> enterpriseNumber;
  std::optional<std::string> shortName;
  // When set, answered verbatim in place of the built document.
  std::optional<std::string> enterpriseXml;
  // When set, told one line per call answered and per control command.
  std::function<void(const std::string&)> log;
};

// The enterprise document for these options.
std::string EnterpriseXml(const SimulatorOptions& options);

class Simulator {
 public:
  // Binds and listens on both ports; std::runtime_error when either cannot be had.
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::uint16_t Port() const;
  std::uint16_t ControlPort() const;

  // Serves on the calling thread until RequestStop, the control command "quit", or
  // `stopFd` (a signalfd, say) becoming readable.
  void Run(int stopFd = -1);
  // From any thread.
  void RequestStop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A simulator served by a thread of its own, stopped and joined on destruction.
class SimulatorThread {
 public:
  explicit SimulatorThread(SimulatorOptions options);
  ~SimulatorThread();
  SimulatorThread(const SimulatorThread&) = delete;
  SimulatorThread& operator=(const SimulatorThread&) = delete;

  std::uint16_t Port() const { return simulator_.Port(); }
  std::uint16_t ControlPort() const { return simulator_.ControlPort(); }

 private:
  Simulator simulator_;
  std::thread thread_;
};

// Client of the control port: one command, one reply.
class ControlClient {
 public:
  explicit ControlClient(std::uint16_t port, std::string host = "127.0.0.1",
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The reply of a command with "ok" true; std::runtime_error with the simulator's error
  // text when it is false, or when the simulator cannot be reached or does not answer.
  Json Call(const Json& command) const;
  // The reply of "results" with every result after the first `since` and every
  // undelivered event, gathered page by page (one reply holds what fits in a frame).
  Json Results(std::size_t since = 0) const;

 private:
  std::uint16_t port_;
  std::string host_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kivo::kivoserver
