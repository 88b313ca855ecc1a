// kivo-server-sim: serves the Kivo server's SDK wire on loopback for tests and demos.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "outside/kivoserver/simulator.h"

namespace {

// Text printed by --help. Exit statuses follow the same pattern throughout: 0 for help or a clean
// stop, 2 for a bad command line, and 1 for a runtime failure.
constexpr const char* kUsage = R"(Usage: kivo-server-sim [options]

A stand-in for the Kivo server's SDK service. It answers the SDK's calls, records
application registrations, results (ReSendSmsMessage) and incoming SMS
(SendMoSmsMessage), and raises OnSendSmsMessage on request. Drive it with
kivo-server-ctl through the control port.

Options:
  --port N                 SDK port (default 8006; 0 picks a free port)
  --control-port N         control port (default 8007; 0 picks a free port)
  --bind ADDR              IPv4 address of both ports (default 127.0.0.1)
  --enterprise-number T    EnterpriseNumber of the enterprise data (left out if not given)
  --short-name T           EnterpriseShortName of the enterprise data (left out if not given)
  --enterprise-xml T       answer this text verbatim as the enterprise data
  --server-version T       version text (default 3.0.0.1)
  --log                    write one line per call and control command to standard error
  --help                   this text

The first line on standard output is "listening <port> control <control port>".
SIGTERM or SIGINT ends it cleanly (exit status 0).
)";

// Prints the complaint and a hint on standard error, then returns 2 so that main can hand it
// straight back as the exit status.
int Usage(const std::string& error) {
  std::cerr << "kivo-server-sim: " << error << "\nTry 'kivo-server-sim --help'.\n";
  return 2;
}

// Accepts only a whole decimal string in 0..65535. For example, "8006" passes, "80x" fails on its
// trailing character, "-1" and "70000" fail the range check, and an empty string fails because
// strtol consumed nothing. On failure, out is left as it was.
bool ParsePort(const char* text, std::uint16_t& out) {
  char* end = nullptr;
  // strtol reports overflow only through errno, so errno has to be cleared before the call.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::kivoserver::SimulatorOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // --log is the only option that takes no value. Its callback writes each line to standard
    // error and flushes it.
    if (arg == "--log") {
      options.log = [](const std::string& line) { std::cerr << line << std::endl; };
      continue;
    }
    // Every other option consumes the next argument. So a flag given last ends here whether it is
    // known or not, and an unknown flag given earlier swallows its follower before being reported.
    if (i + 1 >= argc) return Usage("missing value or unknown option: " + arg);
    const char* value = argv[++i];
    if (arg == "--port") {
      if (!ParsePort(value, options.port)) return Usage(std::string("bad port: ") + value);
    } else if (arg == "--control-port") {
      if (!ParsePort(value, options.controlPort)) return Usage(std::string("bad control port: ") + value);
    } else if (arg == "--bind") {
      options.bindAddress = value;
    } else if (arg == "--enterprise-number") {
      options.enterpriseNumber = value;
    } else if (arg == "--short-name") {
      options.shortName = value;
    } else if (arg == "--enterprise-xml") {
      options.enterpriseXml = value;
    } else if (arg == "--server-version") {
      options.serverVersion = value;
    } else {
      return Usage("unknown option: " + arg);
    }
  }

  // Signals are taken through a descriptor the loop polls.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Both stop signals are blocked before signalfd so that they queue on the descriptor instead of
  // ending the process. Run can then return and the destructors close every socket. SIGPIPE is
  // ignored so that writing to a vanished peer yields an error instead of a signal.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::cerr << "kivo-server-sim: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }
  try {
    kivo::kivoserver::Simulator simulator(options);
    // These are the ports actually bound, so --port 0 prints the port that was chosen. endl
    // flushes the line, so a reader waiting for it sees it at once.
    std::cout << "listening " << simulator.Port() << " control " << simulator.ControlPort() << std::endl;
    simulator.Run(stopFd);
  } catch (const std::exception& e) {
    std::cerr << "kivo-server-sim: " << e.what() << "\n";
    close(stopFd);
    return 1;
  }
  close(stopFd);
  return 0;
}
