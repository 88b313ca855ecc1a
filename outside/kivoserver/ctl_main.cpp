// kivo-server-ctl: sends one command to a running kivo-server-sim and prints its reply.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "outside/kivoserver/simulator.h"

namespace {

using kivo::kivoserver::Json;

// Printed for --help or -h, which exit 0 before any other argument is checked.
constexpr const char* kUsage = R"(Usage: kivo-server-ctl [--control-port N] [--host ADDR] [--timeout MS] COMMAND [options]

Commands:
  status                         listening state, ports, open SDK connections
  send --sender S --sms-sender S --mobiles M --msg T --cookie C
                                 raise OnSendSmsMessage to every started application
  results [--since N]            every ReSendSmsMessage (smsSender, cookie, xml), or those
                                 after the first N; the events delivered (handled by the
                                 client), pending, and undelivered (connection closed
                                 first, or no sink). Fetched in pages of what fits in one
                                 reply, printed as one
  mo                             every SendMoSmsMessage (mobile, receiver, msg, recvId)
  apps                           registration records (identity, password, threads, state)
  calls                          every SDK call received, with its answer code
  fail CALL [--count N] [--hr CODE] [--no-answer]
                                 fail the next N calls named CALL (default 1; -1 every
                                 one; 0 clears) with CODE (default 0x80004005), or leave
                                 them unanswered
  fail --clear                   clear every failure rule
  drop                           close every SDK connection
  stop                           stop listening and close every SDK connection
  start                          listen again on the same port
  clear                          forget the records (live registrations stay)
  quit                           end the simulator

Defaults: --control-port 8007, --host 127.0.0.1, --timeout 5000.
The reply is printed as JSON; exit status 0 on success, 1 when the simulator refuses
or cannot be reached, 2 for a bad command line.
)";

// Returns the exit status for a bad command line, so callers can write return Usage(...).
int Usage(const std::string& error) {
  std::cerr << "kivo-server-ctl: " << error << "\nTry 'kivo-server-ctl --help'.\n";
  return 2;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010" gives 8. An
// empty string, trailing text, overflow or a value outside lo..hi fails and leaves out unchanged.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// Sorts arguments into command words, valued options and bare flags, then checks them against the
// command. It builds the JSON command and sends it through a ControlClient, printing the reply.
int main(int argc, char** argv) {
  long long controlPort = 8007;
  long long timeoutMs = 5000;
  std::string host = "127.0.0.1";
  std::vector<std::string> words;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // These two take no value; every other "--" option consumes the next argument.
  const std::set<std::string> kFlags = {"--no-answer", "--clear"};

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Anything not starting with "--" is a command word, including "-5".
    if (arg.rfind("--", 0) != 0) {
      words.push_back(arg);
      continue;
    }
    if (kFlags.count(arg)) {
      flags.insert(arg);
      continue;
    }
    // The next argument is taken as the value even if it starts with "--", so "--count -1" works.
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--control-port") {
      if (!ParseInt(value, 1, 65535, controlPort)) return Usage("bad control port: " + value);
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--timeout") {
      if (!ParseInt(value, 1, 3'600'000, timeoutMs)) return Usage("bad time-out: " + value);
    } else {
      // Unknown options are kept for now and checked against the command below; a repeated option
      // keeps its last value.
      values[arg] = value;
    }
  }
  if (words.empty()) return Usage("no command");
  const std::string cmd = words[0];
  Json command{{"cmd", cmd}};
  std::set<std::string> allowed;
  // Number of positional words the command consumes; any extra is rejected below.
  std::size_t wordCount = 1;

  if (cmd == "send") {
    const std::map<std::string, std::string> keys = {{"--sender", "sender"}, {"--sms-sender", "smsSender"},
                                                     {"--mobiles", "mobiles"}, {"--msg", "msg"},
                                                     {"--cookie", "cookie"}};
    for (const auto& [option, key] : keys) {
      allowed.insert(option);
      // A send option left out is sent as an empty string.
      command[key] = values.count(option) ? values[option] : std::string();
    }
  } else if (cmd == "fail") {
    // With --clear, --count and --hr are accepted but not sent.
    allowed = {"--count", "--hr"};
    if (flags.count("--clear")) {
      command["clear"] = true;
    } else {
      if (words.size() < 2) return Usage("fail: name the call, or give --clear");
      command["call"] = words[1];
      wordCount = 2;
      long long v = 0;
      if (values.count("--count")) {
        if (!ParseInt(values["--count"], -1, 1'000'000'000, v)) return Usage("bad count: " + values["--count"]);
        command["count"] = v;
      }
      if (values.count("--hr")) {
        // Hex as written for HRESULTs (0x80004005) or a negative decimal.
        if (!ParseInt(values["--hr"], INT32_MIN, UINT32_MAX, v)) return Usage("bad code: " + values["--hr"]);
        // Takes the low 32 bits as signed, so 0xFFFFFFFF and -1 both send -1.
        command["hr"] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      }
      if (flags.count("--no-answer")) command["noAnswer"] = true;
    }
  } else if (cmd == "results") {
    allowed = {"--since"};
  } else if (cmd != "status" && cmd != "mo" && cmd != "apps" && cmd != "calls" &&
             cmd != "drop" && cmd != "stop" && cmd != "start" && cmd != "clear" && cmd != "quit") {
    return Usage("unknown command: " + cmd);
  }
  // Only fail takes a second word, the call name.
  if (words.size() > wordCount) return Usage("unexpected argument: " + words[wordCount]);
  for (const auto& [option, value] : values)
    if (!allowed.count(option)) return Usage("option " + option + " does not apply to " + cmd);
  // Flags are accepted for fail only; --no-answer given with --clear is ignored.
  for (const auto& flag : flags)
    if (cmd != "fail") return Usage("option " + flag + " does not apply to " + cmd);

  // Any exception from connecting or calling, including a refused command, exits with status 1.
  try {
    kivo::kivoserver::ControlClient client(static_cast<std::uint16_t>(controlPort), host,
                                           std::chrono::milliseconds(timeoutMs));
    Json reply;
    // --since is only parsed here, after the client is constructed. Results fetches in pages and
    // returns one reply.
    if (cmd == "results") {
      long long since = 0;
      if (values.count("--since") && !ParseInt(values["--since"], 0, INT64_MAX, since))
        return Usage("bad since: " + values["--since"]);
      reply = client.Results(static_cast<std::size_t>(since));
    } else {
      reply = client.Call(command);
    }
    // Indented two spaces; invalid UTF-8 is replaced rather than throwing.
    std::cout << reply.dump(2, ' ', false, Json::error_handler_t::replace) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "kivo-server-ctl: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
