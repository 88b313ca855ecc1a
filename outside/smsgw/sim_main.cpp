// smsgw-sim: an SMS gateway stand-in on loopback, for tests and demonstrations.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "outside/smsgw/gateway_sim.h"

namespace {

constexpr const char* kUsage = R"(Usage: smsgw-sim [options]

A stand-in for the operator's SMS gateway. It speaks the gateway wire (Wirepack):
answers logins per its accounts, heartbeats, submits (with a SubmitAck whose code,
delay or absence is configurable per message and per mobile) and balance queries;
sends incoming SMS (DeliverReq) and faulty frames on command; records every frame
and every DeliverAck. Drive it with smsgw-ctl through the control port.

Options:
  --port N                 gateway port (default 9899; 0 picks a free port)
  --control-port N         control port (default 9898; 0 picks a free port)
  --bind ADDR              IPv4 address of both ports (default 127.0.0.1)
  --account USER:PASSWORD  accept this login (repeatable; the password may hold ':')
  --balance N              balance answered to balance queries (default 0)
  --quiet                  do not write the frame log to standard error
  --help                   this text

The first line on standard output is "listening <port> control <control port>".
SIGTERM or SIGINT ends it cleanly (exit status 0).
)";

// Writes the message and a pointer to --help on standard error, then returns 2; main returns this
// for every bad argument, which keeps it apart from 1 for a failed start.
int Usage(const std::string& error) {
  std::cerr << "smsgw-sim: " << error << "\nTry 'smsgw-sim --help'.\n";
  return 2;
}

// Accepts only a whole base-10 number within [lo, hi]. errno is cleared first so that an earlier
// ERANGE is not read as this call's overflow. end == start catches empty or non-numeric text, and
// *end != '\0' rejects trailing text such as "80x". With lo 0 and hi 65535, "70000" fails the
// range check.
bool ParseLong(const std::string& text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::smsgw::SimOptions options;
  // Every option except --help/-h and --quiet takes the next argument as its value. A later --port
  // or --balance overwrites an earlier one, and --account entries collect per user.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--quiet") {
      options.logFrames = false;
      continue;
    }
    // This check runs before the option name is compared, so an unknown option in last position is
    // reported as a missing value instead of an unknown option.
    if (i + 1 >= argc) return Usage("missing value after " + arg);
    const std::string value = argv[++i];
    long long n = 0;
    if (arg == "--port" || arg == "--control-port") {
      if (!ParseLong(value, 0, 65535, n)) return Usage("bad port: " + value);
      (arg == "--port" ? options.port : options.controlPort) = static_cast<std::uint16_t>(n);
    } else if (arg == "--bind") {
      options.bind = value;
    } else if (arg == "--account") {
      // Splits at the first colon, so "u1:p1:x" gives user "u1" and password "p1:x". A leading
      // colon (empty user) is refused, while "u:" gives an empty password.
      const auto colon = value.find(':');
      if (colon == std::string::npos || colon == 0)
        return Usage("--account wants USER:PASSWORD, got " + value);
      options.accounts[value.substr(0, colon)] = value.substr(colon + 1);
    } else if (arg == "--balance") {
      // Checking the int32 range first keeps the narrowing cast below from truncating.
      if (!ParseLong(value, INT32_MIN, INT32_MAX, n)) return Usage("bad balance: " + value);
      options.balance = static_cast<std::int32_t>(n);
    } else {
      return Usage("unknown option " + arg);
    }
  }

  // SIGTERM and SIGINT arrive as a readable signalfd in the poll loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The stop signals must be blocked before signalfd. Otherwise their default action ends the
  // process, and the descriptor never becomes readable.
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::perror("smsgw-sim: sigprocmask");
    return 1;
  }
  const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("smsgw-sim: signalfd");
    return 1;
  }

  try {
    kivo::smsgw::GatewaySim sim(options);
    sim.Open();
    // This line is the start handshake that callers parse to learn the real ports when 0 was asked
    // for. stdout on a pipe is fully buffered, so the flush is needed for the reader to see the
    // line now.
    std::printf("listening %u control %u\n", static_cast<unsigned>(sim.port()),
                static_cast<unsigned>(sim.controlPort()));
    std::fflush(stdout);
    sim.Run(stopFd);
  } catch (const std::exception& e) {
    // Failures in construction, Open or Run all end here with status 1, and the signal descriptor
    // is closed on both paths.
    std::cerr << "smsgw-sim: " << e.what() << "\n";
    ::close(stopFd);
    return 1;
  }
  ::close(stopFd);
  return 0;
}
