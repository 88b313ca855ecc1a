// relay-pipe-probe: stands in for the control panel's side of the two pipes. It serves
// PanelStatusPipe and prints every status line the service sends, and sends requests
// to the service's ServiceRequestPipe.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/codepage/codepage.h"
#include "relaycore/pipes/pipes.h"

namespace {

constexpr const char* kUsage = R"(Usage:
  relay-pipe-probe send TEXT
      sends TEXT to ServiceRequestPipe (lost without notice when no service serves it)
  relay-pipe-probe listen [--send TEXT] [--until PREFIX] [--timeout-ms N]
      serves PanelStatusPipe and prints each status line as "HH:MM:SS.mmm status: LINE";
      --send sends TEXT to ServiceRequestPipe once the pipe is served; ends with 0 on
      SIGTERM/SIGINT or at the first line that begins with PREFIX, with 3 when
      --timeout-ms (default 60000) passes first
  relay-pipe-probe query [--timeout-ms N]
      listen --send QUERY_BALANCE --until "短信余额:"
The pipes live in $KIVO_PIPE_DIR (default /run/kivo/pipes).
)";

int Usage(const std::string& error) {
  std::cerr << "relay-pipe-probe: " << error << "\n" << kUsage;
  return 2;
}

// Formats the local time of day with milliseconds; the milliseconds come from the epoch count
// modulo 1000, so a count ending in …123456789 ms prints ".789". localtime_r fills a local struct,
// so no shared static buffer is involved.
std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "send") {
    if (argc != 3) return Usage("send takes one TEXT");
    pipes::TPBPipeClient::SendData(pipes::ServiceRequestPipe, codepage::Utf8ToUtf16(argv[2]));
    return 0;
  }
  if (command != "listen" && command != "query") return Usage("unknown command: " + command);

  std::u16string send, until;
  long timeoutMs = 60000;
  if (command == "query") {
    send = u"QUERY_BALANCE";
    until = u"短信余额:";
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a bare word or an option left without a value at the end of
    // the line is refused here.
    if (i + 1 >= argc) return Usage("missing value or unknown option: " + arg);
    const std::string value = argv[++i];
    // For query, --send and --until fall through to the unknown-option branch, so its preset text
    // and prefix cannot be changed; only --timeout-ms applies to both commands.
    if (arg == "--send" && command == "listen") {
      send = codepage::Utf8ToUtf16(value);
    } else if (arg == "--until" && command == "listen") {
      until = codepage::Utf8ToUtf16(value);
    } else if (arg == "--timeout-ms") {
      try {
        timeoutMs = std::stol(value);
      } catch (...) {
        return Usage("bad time-out: " + value);
      }
      // Zero and negative time-outs are refused because wait_for would end at once.
      if (timeoutMs <= 0) return Usage("bad time-out: " + value);
    } else {
      return Usage("unknown option: " + arg);
    }
  }

  // Stop signals are taken by a thread of their own so the wait below can end on them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The mask is set before any thread starts, so every later thread inherits it and the signals
  // reach only the sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  // Starts as the time-out code; only the signal thread or a line matching the prefix sets 0, and
  // each checks done first, so the first outcome wins.
  int exitCode = 3;

  std::thread signals([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::lock_guard<std::mutex> guard(lock);
    if (!done) exitCode = 0;
    done = true;
    changed.notify_all();
  });
  // Detached because it may never return from sigwait; returning from main ends it along with the
  // process.
  signals.detach();

  std::unique_ptr<pipes::TPBPipeServer> server;
  try {
    server = std::make_unique<pipes::TPBPipeServer>(
        pipes::PanelStatusPipe, [&](const std::u16string& line) {
          // The lock serialises output and the done/exitCode update with the signal thread and the
          // wait below.
          std::lock_guard<std::mutex> guard(lock);
          std::cout << Stamp() << " status: " << codepage::Utf16ToUtf8(line) << std::endl;
          // rfind(until, 0) == 0 is a prefix test; with an empty prefix no line ends the program.
          if (!done && !until.empty() && line.rfind(until, 0) == 0) {
            exitCode = 0;
            done = true;
            changed.notify_all();
          }
        });
  } catch (const std::exception& e) {
    std::cerr << "relay-pipe-probe: cannot serve PanelStatusPipe: " << e.what() << "\n";
    return 1;
  }
  std::cout << Stamp() << " listening on PanelStatusPipe" << std::endl;
  // The request is sent only after the status pipe is served, so a status line sent in reply
  // cannot arrive before anyone listens.
  if (!send.empty()) {
    pipes::TPBPipeClient::SendData(pipes::ServiceRequestPipe, send);
    std::cout << Stamp() << " sent to ServiceRequestPipe: " << codepage::Utf16ToUtf8(send)
              << std::endl;
  }

  {
    std::unique_lock<std::mutex> guard(lock);
    // With a predicate, wait_for returns false only when done is still false at the deadline; a
    // signal or a matching line makes it return true early.
    if (!changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
      done = true;
      exitCode = 3;
      std::cout << Stamp() << " time-out after " << timeoutMs << " ms" << std::endl;
    }
  }
  // The server is destroyed while main is still running, before the exit code is returned.
  server.reset();
  return exitCode;
}
