// smsgw-ctl: sends one command to a running smsgw-sim and prints its JSON answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Printed on stdout for --help; the exit statuses it names are the ones Usage (2) and Fail (1)
// return, and main's last line returns.
constexpr const char* kUsage = R"(Usage: smsgw-ctl [--control-port N] [--host ADDR] [--timeout MS] COMMAND [options]

Commands:
  status                          ports, balance, connected clients
  accounts [list]                 the users whose login is accepted
  accounts add --user U --password P
  accounts remove --user U
  ack-mode [--code N] [--delay-ms N] [--none] [--mobile M | --msg T | --next]
                                  how submits are answered: code (default 0), delay,
                                  or no answer; for every submit, for one mobile, for
                                  one message text, or for the next submit only
  ack-mode --clear [--mobile M | --msg T | --next]
                                  drop that rule (alone: back to code 0 for all)
  ack-modes                       the rules in force
  balance [--set N]               the balance answered to balance queries
  deliver --mobile M --msg T [--to R] [--seq-id S]
                                  send a DeliverReq to every logged-in client
  delivers                        the DeliverAcks received
  frames [--since N]              the frame log (frames and connection events)
  inject split [--pieces N] [--pause-ms N] [--mobile M] [--to R] [--msg T]
                                  a DeliverReq written in pieces, the first ending
                                  inside the header (default 3 pieces, 500 ms apart)
  inject unknown-id [--id N]      a frame with a command id the client does not know
                                  (default 99; negative ids too)
  inject negative-length [--length N] [--id N]
                                  a header with a negative body length (default -1)
  inject garbage [--id N]         a frame whose body is no message (default id 5)
  inject close                    close every client connection
  clear                           forget the frame log and the DeliverAcks
  quit                            end the simulator
  raw JSON                        send JSON as it stands

Defaults: --control-port $SMSGW_CONTROL_PORT or 9898, --host 127.0.0.1, --timeout 5000.
The answer is printed as JSON; exit status 0 on success, 1 when the simulator refuses
or cannot be reached, 2 for a bad command line.
)";

// Exit status 2: the command line itself was wrong.
int Usage(const std::string& error) {
  std::cerr << "smsgw-ctl: " << error << "\nTry 'smsgw-ctl --help'.\n";
  return 2;
}

// Exit status 1: the simulator could not be reached, gave no usable answer, or refused.
int Fail(const std::string& error) {
  std::cerr << "smsgw-ctl: " << error << "\n";
  return 1;
}

// The whole text must be one decimal number within [lo, hi]: "80x" fails because end stops before
// the terminator, "" because end equals the start, and an out-of-range value because strtoll sets
// ERANGE.
bool ParseInt(const std::string& text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Options each command takes: value options (true = integer) and flags.
struct CommandOptions {
  // Option key (underscore form, as Key produces it) mapped to whether its value must be a whole
  // number.
  std::map<std::string, bool> values;
  std::set<std::string> flags;
};

// Used both to reject unknown commands and to check each option against the command; built once on
// first use.
const std::map<std::string, CommandOptions>& Commands() {
  static const std::map<std::string, CommandOptions> commands = {
      {"status", {}},
      {"accounts", {{{"user", false}, {"password", false}}, {}}},
      {"ack-mode",
       {{{"code", true}, {"delay_ms", true}, {"mobile", false}, {"msg", false}},
        {"none", "next", "clear"}}},
      {"ack-modes", {}},
      {"balance", {{{"set", true}}, {}}},
      {"deliver", {{{"mobile", false}, {"msg", false}, {"to", false}, {"seq_id", false}}, {}}},
      {"delivers", {}},
      {"frames", {{{"since", true}}, {}}},
      {"inject",
       {{{"pieces", true}, {"pause_ms", true}, {"mobile", false}, {"to", false}, {"msg", false},
         {"seq_id", false}, {"id", true}, {"length", true}},
        {}}},
      {"clear", {}},
      {"quit", {}},
  };
  return commands;
}

// --delay-ms -> delay_ms
std::string Key(const std::string& option) {
  // Callers pass only text that starts with "--" and has at least three characters.
  std::string key = option.substr(2);
  for (char& c : key)
    if (c == '-') c = '_';
  return key;
}

// Sends one line, reads one line; empty on failure with the reason in error.
std::string Exchange(const std::string& host, std::uint16_t port, int timeoutMs,
                     const std::string& line, std::string& error) {
  // Only numeric IPv4 addresses are accepted; host names are rejected here.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return {};
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    error = "cannot reach smsgw-sim at " + host + ":" + std::to_string(port) + ": " +
            std::strerror(errno);
    return {};
  }
  const std::string out = line + "\n";
  for (std::size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a signal;
    // partial sends continue from where they stopped.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("send: ") + std::strerror(errno);
      return {};
    }
    sent += static_cast<std::size_t>(n);
  }
  // The time-out counts from the end of sending; time left is recomputed each round, so retries
  // never extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string in;
  char buf[65536];
  for (;;) {
    const std::size_t nl = in.find('\n');
    // Only the first line is returned; any bytes after it are dropped.
    if (nl != std::string::npos) return in.substr(0, nl);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      error = "no answer within " + std::to_string(timeoutMs) + " ms";
      return {};
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll time-out goes back to the top, where the expired deadline is reported.
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "connection closed before an answer";
      return {};
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long long controlPort = 9898;
  // The environment is read first, so --control-port on the command line overrides it.
  if (const char* env = std::getenv("SMSGW_CONTROL_PORT"); env && *env) {
    if (!ParseInt(env, 1, 65535, controlPort)) return Usage(std::string("bad SMSGW_CONTROL_PORT: ") + env);
  }
  long long timeoutMs = 5000;
  std::string host = "127.0.0.1";
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> values;  // option, value
  std::set<std::string> flags;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Anything not starting with "--", and "--" by itself, is a word: the command and, for raw,
    // accounts and inject, its argument.
    if (arg.rfind("--", 0) != 0 || arg.size() < 3) {
      words.push_back(arg);
      continue;
    }
    // Only these three options take no value; every other option takes the next argument as it
    // stands, so "--user --none" gives the user the name "--none".
    if (arg == "--none" || arg == "--next" || arg == "--clear") {
      flags.insert(Key(arg));
      continue;
    }
    if (i + 1 >= argc) return Usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--control-port") {
      if (!ParseInt(value, 1, 65535, controlPort)) return Usage("bad port: " + value);
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--timeout") {
      if (!ParseInt(value, 1, 3600000, timeoutMs)) return Usage("bad time-out: " + value);
    } else {
      // Command options are kept in order and checked only once the command is known; a repeated
      // option overwrites the earlier value in the request.
      values.emplace_back(arg, value);
    }
  }
  if (words.empty()) return Usage("no command");

  Json request;
  const std::string& cmd = words[0];
  if (cmd == "raw") {
    // Raw sends the JSON unchanged, so no options may go with it.
    if (words.size() != 2 || !values.empty() || !flags.empty())
      return Usage("raw takes one JSON argument");
    try {
      request = Json::parse(words[1]);
    } catch (const Json::parse_error& e) {
      return Usage(std::string("raw: not JSON: ") + e.what());
    }
  } else {
    const auto known = Commands().find(cmd);
    if (known == Commands().end()) return Usage("unknown command " + cmd);
    request = Json{{"cmd", cmd}};
    // Accounts takes an optional action word (the simulator lists when none is given); inject
    // requires its kind.
    if (cmd == "accounts" || cmd == "inject") {
      if (words.size() > 2) return Usage("unexpected argument " + words[2]);
      if (cmd == "inject" && words.size() < 2) return Usage("inject needs a kind");
      if (words.size() == 2) request[cmd == "inject" ? "kind" : "action"] = words[1];
    } else if (words.size() > 1) {
      return Usage("unexpected argument " + words[1]);
    }
    for (const auto& [option, value] : values) {
      const std::string key = Key(option);
      const auto v = known->second.values.find(key);
      if (v == known->second.values.end()) return Usage(cmd + " takes no option " + option);
      if (v->second) {
        long long n = 0;
        // Integers are checked here only against the 64-bit range; the simulator applies each
        // option's narrower range.
        if (!ParseInt(value, INT64_MIN, INT64_MAX, n))
          return Usage(option + " wants a whole number, got " + value);
        request[key] = n;
      } else {
        request[key] = value;
      }
    }
    for (const std::string& flag : flags) {
      // Flags are checked against the command as well, e.g. "balance --next" is refused before
      // anything is sent.
      if (!known->second.flags.count(flag)) return Usage(cmd + " takes no option --" + flag);
      request[flag] = true;
    }
  }

  std::string error;
  const std::string line =
      Exchange(host, static_cast<std::uint16_t>(controlPort), static_cast<int>(timeoutMs),
               request.dump(), error);
  // An empty answer line is reported as a failure too.
  if (line.empty()) return Fail(error);
  Json answer;
  try {
    answer = Json::parse(line);
  } catch (const Json::parse_error&) {
    return Fail("answer is not JSON: " + line);
  }
  // The replace handler keeps invalid UTF-8 in the answer from throwing while it is printed.
  std::cout << answer.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  // A missing or false "ok" gives exit status 1.
  return answer.value("ok", false) ? 0 : 1;
}
