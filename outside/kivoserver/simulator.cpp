/*
 * Serves two TCP listeners from one poll loop: SDK sessions that send framed calls and event
 * acknowledgements, and control peers whose commands inspect or steer the recorded state. Each SDK
 * call is appended to a call history, checked against injected failure rules, and otherwise
 * executed. Setters fill a per-connection draft, which RegisterApp copies into a record shared
 * with the apps list. "send" raises OnSendSmsMessage on every started session and tracks each
 * event until an acknowledgement or the session's end settles it as delivered or undelivered.
 * Peers are only marked closing during a round and are closed by a sweep at its end. ControlClient
 * opens one connection per command.
 */
#include "outside/kivoserver/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "outside/kivosdk/wire.h"

namespace kivo::kivoserver {

namespace {

using kivowire::FrameDecoder;

constexpr std::int32_t kSOk = 0;
constexpr std::int32_t kENotImpl = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t kENotRegistered = static_cast<std::int32_t>(0x80040205u);

// What the lists of one "results" reply may take, well inside a frame.
constexpr std::size_t kResultsReplyBudget = kivowire::kMaxFrameBody / 4 * 3;

// A peer that reads nothing while we queue this much is dropped.
constexpr std::size_t kMaxQueuedOut = 16u << 20;

// Escapes the characters that could end or break a double-quoted attribute, for example A&"B
// becomes A&amp;&quot;B. Single quotes pass through because EnterpriseXml always quotes with
// double quotes.
std::string XmlAttribute(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Opens a nonblocking listener and stores the port actually bound in *bound, so a request for port
// 0 reports the kernel's choice. A bad address or a failed bind or listen throws; in the latter
// case the socket is closed first.
int Listen(const std::string& address, std::uint16_t port, std::uint16_t* bound) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// One connection. Frames arrive through the decoder, out holds encoded bytes the socket has not
// yet taken, and closing defers the close to the sweep at the end of the round.
struct Peer {
  int fd = -1;
  FrameDecoder in;
  std::string out;
  bool closing = false;
};

// A registration as the control port reports it. When its session ends, connected and started turn
// false while registered keeps its last value.
struct AppRecord {
  std::uint64_t session = 0;
  std::string appGuid;
  std::string appName;
  std::int32_t appPriority = 0;
  std::int32_t appAction = 0;
  std::int32_t smsWordLimit = 0;
  bool registered = false;
  bool started = false;
  std::string password;
  std::int32_t threadCount = 0;
  bool connected = true;

  Json ToJson() const {
    return Json{{"session", session},        {"appGuid", appGuid},
                {"appName", appName},        {"appPriority", appPriority},
                {"appAction", appAction},    {"smsWordLimit", smsWordLimit},
                {"registered", registered},  {"started", started},
                {"password", password},      {"threadCount", threadCount},
                {"connected", connected}};
  }
};

// record is shared with the apps list, so StartApp, StopApp and EndSession changes show up in the
// "apps" reply.
struct Session : Peer {
  std::uint64_t id = 0;
  AppRecord current;                  // what the setters have set so far
  std::shared_ptr<AppRecord> record;  // the registration of this connection
  std::set<std::uint64_t> unacknowledged;  // events raised here whose handler has not returned
};

// An OnSendSmsMessage raised on one connection. It counts as delivered only when the
// client acknowledges that its handler has returned.
struct RaisedEvent {
  std::uint64_t session = 0;
  Json args;
};

// count is decremented on each matching call and the rule is erased when it reaches zero. noAnswer
// records the call but sends no reply.
struct FailRule {
  std::int64_t count = 1;  // -1: every call
  std::int32_t hr = kEFail;
  bool noAnswer = false;
};

bool GetText(const Json& args, const char* key, std::string& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Takes only JSON integers that fit in 32 bits. A value such as 3000000000 or 1.5 returns false
// and leaves out unchanged, which Execute reports as kEInvalidArg.
bool GetInt32(const Json& args, const char* key, std::int32_t& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return false;
  auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// A missing or non-string key reads as empty. So a command without "cmd" falls through Control to
// the unknown-command error.
std::string TextOr(const Json& command, const char* key) {
  auto it = command.find(key);
  return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// --enterprise-xml is returned as given. Otherwise the function builds an empty EnterpriseInfo
// element carrying only the attributes supplied; a number of 12 alone gives <EnterpriseInfo
// EnterpriseNumber="12"/>.
std::string EnterpriseXml(const SimulatorOptions& options) {
  if (options.enterpriseXml) return *options.enterpriseXml;
  std::string xml = "<EnterpriseInfo";
  if (options.enterpriseNumber)
    xml += " EnterpriseNumber=\"" + XmlAttribute(*options.enterpriseNumber) + "\"";
  if (options.shortName) xml += " EnterpriseShortName=\"" + XmlAttribute(*options.shortName) + "\"";
  xml += "/>";
  return xml;
}

struct Simulator::Impl {
  SimulatorOptions options;
  int listenFd = -1;
  int controlFd = -1;
  std::uint16_t port = 0;
  std::uint16_t controlPort = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  // Atomic because RequestStop may set it from a thread other than the one in Run. The wake pipe
  // then makes a blocked poll return so the loop sees the flag.
  std::atomic<bool> stopRequested{false};

  std::uint64_t nextSession = 1;
  std::list<Session> sessions;
  std::list<Peer> controls;

  std::vector<std::shared_ptr<AppRecord>> apps;
  Json calls = Json::array();
  Json results = Json::array();
  Json mo = Json::array();
  std::map<std::string, FailRule> failRules;
  std::uint64_t nextEvent = 1;
  std::map<std::uint64_t, RaisedEvent> pendingEvents;  // raised, not acknowledged yet
  std::uint64_t deliveredEvents = 0;
  Json undeliveredEvents = Json::array();

  // The pipe is made first, then both listeners. If a listener fails, CloseAll releases whatever
  // was already opened, because the destructor does not run for a constructor that throws.
  explicit Impl(SimulatorOptions opts) : options(std::move(opts)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) < 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    try {
      listenFd = Listen(options.bindAddress, options.port, &port);
      controlFd = Listen(options.bindAddress, options.controlPort, &controlPort);
    } catch (...) {
      CloseAll();
      throw;
    }
  }

  ~Impl() { CloseAll(); }

  // Each descriptor is reset to -1 after closing, so a later call skips it rather than closing the
  // number twice.
  void CloseAll() {
    for (auto& s : sessions) ::close(s.fd);
    sessions.clear();
    for (auto& c : controls) ::close(c.fd);
    controls.clear();
    for (int* fd : {&listenFd, &controlFd, &wakeRead, &wakeWrite}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Prints the code as unsigned 32-bit hex; kEFail, for example, prints as 0x80004005.
  static std::string HrText(std::int32_t hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
  }

  // ---- output ----

  static void Queue(Peer& peer, const Json& message) {
    // Nothing is queued to a peer already closing. After an immediate send attempt, a peer still
    // holding more than kMaxQueuedOut bytes is marked closing.
    if (peer.closing) return;
    peer.out += kivowire::EncodeFrame(message);
    Flush(peer);
    if (peer.out.size() > kMaxQueuedOut) peer.closing = true;
  }

  // Sends until the socket would block and leaves the rest for a later POLLOUT round. Any other
  // failure marks the peer closing and stops.
  static void Flush(Peer& peer) {
    while (!peer.out.empty() && !peer.closing) {
      ssize_t n = ::send(peer.fd, peer.out.data(), peer.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        peer.out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        peer.closing = true;
      }
    }
  }

  // Reads what is there; false when the peer is gone.
  static bool ReadSome(Peer& peer) {
    // Drains the socket into the decoder until it would block. recv returning 0 (the peer shut
    // down) or a real error yields false.
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        peer.in.Append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  // ---- SDK sessions ----

  void Accept(int fd, bool control) {
    // Accepts until the backlog is empty. Session ids start at 1 and are never reused within a
    // run. The log line uses nextSession before it is incremented, so it matches the id assigned
    // below. TCP_NODELAY sends small frames without waiting to batch them.
    for (;;) {
      int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (peer < 0) return;
      if (!control) Log("session " + std::to_string(nextSession) + " connected");
      int one = 1;
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (control) {
        controls.emplace_back();
        controls.back().fd = peer;
      } else {
        sessions.emplace_back();
        sessions.back().fd = peer;
        sessions.back().id = nextSession++;
      }
    }
  }

  // The record keeps its registered flag, so "apps" still lists it and "clear" drops it. Every
  // event still awaiting an acknowledgement on this session is moved to the undelivered list.
  void EndSession(Session& s) {
    Log("session " + std::to_string(s.id) + " closed");
    if (s.record) {
      s.record->connected = false;
      s.record->started = false;
    }
    // The client crashed or lost the connection before its handler returned.
    for (std::uint64_t seq : s.unacknowledged) Undelivered(seq, "connection closed");
    s.unacknowledged.clear();
    ::close(s.fd);
  }

  void HandleSession(Session& s) {
    // Messages carrying an "ack" key are acknowledgements and all others are calls. Processing
    // stops at the first message that marks the session closing, and a framing error from the
    // decoder closes the session.
    if (!ReadSome(s)) s.closing = true;
    try {
      Json message;
      while (!s.closing && s.in.Next(message)) {
        if (message.contains("ack")) {
          HandleAck(s, message);
        } else {
          HandleCall(s, message);
        }
      }
    } catch (const kivowire::ProtocolError&) {
      s.closing = true;
    }
  }

  // The client's handler of an event has returned; "handled" false when it had none.
  void HandleAck(Session& s, const Json& ack) {
    // Reading through operator[] relies on HandleSession having checked that the key exists.
    const Json& seqValue = ack["ack"];
    if (!seqValue.is_number_unsigned()) {
      s.closing = true;
      return;
    }
    // "handled" is a boolean when given; anything else is as malformed as a bad "ack".
    auto handledValue = ack.find("handled");
    if (handledValue != ack.end() && !handledValue->is_boolean()) {
      s.closing = true;
      return;
    }
    // A missing "handled" counts as handled: {"ack":3} delivers event 3, while
    // {"ack":3,"handled":false} records it with reason "no sink".
    const bool handled = handledValue == ack.end() || handledValue->get<bool>();
    const std::uint64_t seq = seqValue.get<std::uint64_t>();
    // A repeated acknowledgement, or one for an event raised on another connection, finds nothing
    // here and is ignored.
    if (s.unacknowledged.erase(seq) == 0) return;  // not raised on this connection
    Log("session " + std::to_string(s.id) + " event " + std::to_string(seq) +
        (handled ? " handled" : " not handled"));
    if (handled) {
      pendingEvents.erase(seq);
      ++deliveredEvents;
    } else {
      Undelivered(seq, "no sink");
    }
  }

  // Moves a pending event into the undelivered list together with its reason. The five argument
  // keys are always present because Send builds every event with all of them. An unknown seq does
  // nothing, so each event is reported at most once.
  void Undelivered(std::uint64_t seq, const char* reason) {
    auto it = pendingEvents.find(seq);
    if (it == pendingEvents.end()) return;
    const Json& args = it->second.args;
    undeliveredEvents.push_back(Json{{"event", seq},
                                     {"session", it->second.session},
                                     {"sender", args["szSender"]},
                                     {"smsSender", args["szSmsSender"]},
                                     {"mobiles", args["szRecvMobiles"]},
                                     {"msg", args["szMsg"]},
                                     {"cookie", args["szCookie"]},
                                     {"reason", reason}});
    pendingEvents.erase(it);
  }

  // A request needs an unsigned "id" and a string "call"; otherwise the session is closed without
  // an answer. Missing or non-object "args" read as an empty object. Every accepted call, injected
  // or executed, lands in calls with its hr and whether it was answered.
  void HandleCall(Session& s, const Json& request) {
    auto id = request.find("id");
    auto call = request.find("call");
    if (id == request.end() || !id->is_number_unsigned() || call == request.end() || !call->is_string()) {
      s.closing = true;
      return;
    }
    const std::string name = call->get<std::string>();
    static const Json kNoArgs = Json::object();
    auto argsIt = request.find("args");
    const Json& args = argsIt != request.end() && argsIt->is_object() ? *argsIt : kNoArgs;

    Json entry{{"session", s.id}, {"call", name}, {"args", args}};
    auto rule = failRules.find(name);
    if (rule != failRules.end()) {
      // The rule is copied before the count changes. With count 2, the first call leaves 1 and the
      // second erases the rule; a count of -1 is never decremented, so that rule stays.
      FailRule applied = rule->second;
      if (rule->second.count > 0 && --rule->second.count == 0) failRules.erase(rule);
      entry["hr"] = applied.hr;
      entry["answered"] = !applied.noAnswer;
      calls.push_back(std::move(entry));
      Log("session " + std::to_string(s.id) + " " + name + " -> " +
          (applied.noAnswer ? std::string("no answer (injected)") : HrText(applied.hr) + " (injected)"));
      if (!applied.noAnswer) Queue(s, Json{{"id", *id}, {"hr", applied.hr}});
      return;
    }
    Json result = Json::object();
    std::int32_t hr = Execute(s, name, args, result);
    entry["hr"] = hr;
    entry["answered"] = true;
    calls.push_back(std::move(entry));
    Log("session " + std::to_string(s.id) + " " + name + " " + args.dump(-1, ' ', false, Json::error_handler_t::replace) +
        " -> " + HrText(hr));
    Json answer{{"id", *id}, {"hr", hr}};
    // "result" appears only when Execute filled something in, as for GetServerVersion or
    // GetEnterpriseInfo.
    if (!result.empty()) answer["result"] = std::move(result);
    Queue(s, answer);
  }

  std::int32_t Execute(Session& s, const std::string& name, const Json& args, Json& result) {
    // Setters write only to the session's draft. RegisterApp snapshots that draft, so setters
    // called after registration change nothing registered until the next RegisterApp. Names not
    // listed here answer kENotImpl.
    AppRecord& app = s.current;
    if (name == "GetServerVersion") {
      result["version"] = options.serverVersion;
      return kSOk;
    }
    if (name == "GetEnterpriseInfo") {
      result["xml"] = EnterpriseXml(options);
      return kSOk;
    }
    if (name == "GetSmsObj") return kSOk;
    if (name == "AppGUID") return GetText(args, "value", app.appGuid) ? kSOk : kEInvalidArg;
    if (name == "AppName") return GetText(args, "value", app.appName) ? kSOk : kEInvalidArg;
    if (name == "AppPriority") return GetInt32(args, "value", app.appPriority) ? kSOk : kEInvalidArg;
    if (name == "AppAction") return GetInt32(args, "value", app.appAction) ? kSOk : kEInvalidArg;
    if (name == "SmsWordLimit") return GetInt32(args, "value", app.smsWordLimit) ? kSOk : kEInvalidArg;
    if (name == "RegisterApp") {
      // A second registration on one connection replaces the first.
      if (s.record) s.record->registered = s.record->started = false;
      // The replaced record stays in apps, marked neither registered nor started.
      s.record = std::make_shared<AppRecord>(app);
      s.record->session = s.id;
      s.record->registered = true;
      apps.push_back(s.record);
      return kSOk;
    }
    if (name == "UnRegisterApp") {
      if (s.record) s.record->registered = false;
      return kSOk;
    }
    if (name == "StartApp") {
      std::string password;
      std::int32_t threads = 0;
      // Arguments are checked before registration, so a malformed StartApp on an unregistered
      // session gets kEInvalidArg rather than kENotRegistered.
      if (!GetText(args, "pPwd", password) || !GetInt32(args, "nThdCount", threads)) return kEInvalidArg;
      if (!s.record || !s.record->registered) return kENotRegistered;
      s.record->started = true;
      s.record->password = std::move(password);
      s.record->threadCount = threads;
      return kSOk;
    }
    if (name == "StopApp") {
      if (s.record) s.record->started = false;
      return kSOk;
    }
    if (name == "SendMoSmsMessage") {
      Json item{{"session", s.id}};
      // All four arguments are required. If one is missing, nothing is added to mo, although the
      // call itself is still recorded in calls.
      for (auto [arg, key] : {std::pair{"szMobile", "mobile"}, std::pair{"szReceiver", "receiver"},
                              std::pair{"szMsg", "msg"}, std::pair{"szRecvID", "recvId"}}) {
        std::string value;
        if (!GetText(args, arg, value)) return kEInvalidArg;
        item[key] = std::move(value);
      }
      mo.push_back(std::move(item));
      return kSOk;
    }
    if (name == "ReSendSmsMessage") {
      Json item{{"session", s.id}};
      for (auto [arg, key] : {std::pair{"szSmsSender", "smsSender"}, std::pair{"szCookie", "cookie"},
                              std::pair{"szXmlResult", "xml"}}) {
        std::string value;
        if (!GetText(args, arg, value)) return kEInvalidArg;
        item[key] = std::move(value);
      }
      results.push_back(std::move(item));
      return kSOk;
    }
    return kENotImpl;
  }

  // ---- control ----

  void HandleControl(Peer& c) {
    // Each command gets exactly one reply. Any exception from Control, including a failed rebind
    // in "start", becomes ok false with its message.
    if (!ReadSome(c)) c.closing = true;
    try {
      Json command;
      while (!c.closing && c.in.Next(command)) {
        Json reply;
        Log("control " + TextOr(command, "cmd"));
        try {
          reply = Control(command);
          reply["ok"] = true;
        } catch (const std::exception& e) {
          reply = Json{{"ok", false}, {"error", e.what()}};
        }
        Queue(c, reply);
      }
    } catch (const kivowire::ProtocolError&) {
      c.closing = true;
    }
  }

  Json Control(const Json& command) {
    const std::string cmd = TextOr(command, "cmd");
    if (cmd == "status") {
      return Json{{"listening", listenFd >= 0}, {"port", port}, {"controlPort", controlPort},
                  {"connections", sessions.size()}};
    }
    if (cmd == "send") return Send(command);
    if (cmd == "results") {
      // "since" and "undeliveredSince": only what comes after the first N of each list, so
      // that a watcher polling a long run does not make the simulator copy every earlier
      // one again. A reply carries as many as fit in one frame; "total" and
      // "undeliveredTotal" tell the caller to ask again from where it ends.
      const std::size_t since = SinceField(command, "since", results.size());
      const std::size_t undeliveredSince =
          SinceField(command, "undeliveredSince", undeliveredEvents.size());
      // Both pages draw on the same room. A results page that uses it all leaves the undelivered
      // page only its one guaranteed item.
      std::size_t room = kResultsReplyBudget;
      Json tail = Page(results, since, room);
      Json lost = Page(undeliveredEvents, undeliveredSince, room);
      return Json{{"results", std::move(tail)},
                  {"total", results.size()},
                  {"delivered", deliveredEvents},
                  {"pending", pendingEvents.size()},
                  {"undelivered", std::move(lost)},
                  {"undeliveredTotal", undeliveredEvents.size()}};
    }
    // These lists are returned whole, without paging.
    if (cmd == "mo") return Json{{"mo", mo}};
    if (cmd == "calls") return Json{{"calls", calls}};
    if (cmd == "apps") {
      Json list = Json::array();
      for (const auto& a : apps) list.push_back(a->ToJson());
      return Json{{"apps", list}};
    }
    if (cmd == "fail") return Fail(command);
    if (cmd == "drop") {
      std::size_t n = DropSessions();
      return Json{{"dropped", n}};
    }
    // Only the SDK listener closes; the control port stays open so that "start" can follow.
    if (cmd == "stop") {
      if (listenFd >= 0) ::close(listenFd);
      listenFd = -1;
      std::size_t n = DropSessions();
      return Json{{"dropped", n}};
    }
    // Rebinds to port, the number first bound. A simulator started with --port 0 therefore comes
    // back on the same port it reported.
    if (cmd == "start") {
      if (listenFd < 0) {
        std::uint16_t bound = 0;
        listenFd = Listen(options.bindAddress, port, &bound);
      }
      return Json{{"port", port}};
    }
    // Pending events and fail rules are left as they are. apps keeps only records that are
    // connected and registered.
    if (cmd == "clear") {
      calls = Json::array();
      results = Json::array();
      mo = Json::array();
      deliveredEvents = 0;
      undeliveredEvents = Json::array();
      std::vector<std::shared_ptr<AppRecord>> live;
      for (const auto& a : apps)
        if (a->connected && a->registered) live.push_back(a);
      apps.swap(live);
      return Json::object();
    }
    if (cmd == "quit") {
      stopRequested = true;
      return Json::object();
    }
    throw std::runtime_error("unknown command: " + cmd);
  }

  // The value is clamped to the list size, so a since past the end gives an empty page. A negative
  // or non-integer value throws, which the caller receives as ok false.
  static std::size_t SinceField(const Json& command, const char* key, std::size_t size) {
    if (!command.contains(key)) return 0;
    if (!command[key].is_number_unsigned())
      throw std::invalid_argument(std::string(key) + ": a whole number of 0 or more");
    return std::min(command[key].get<std::size_t>(), size);
  }

  // The items of `list` from `from` on while they fit in `room` bytes (which shrinks by
  // what they take); always at least one, so that a caller paging through gets on.
  static Json Page(const Json& list, std::size_t from, std::size_t& room) {
    Json page = Json::array();
    for (std::size_t i = from; i < list.size(); ++i) {
      const std::size_t size = list[i].dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
      if (size > room && !page.empty()) break;
      room -= std::min(size, room);
      page.push_back(list[i]);
    }
    return page;
  }

  // Missing fields become empty strings. Each started session gets its own seq from the one
  // counter shared across sessions. When no session qualifies, the throw turns into an ok false
  // reply.
  Json Send(const Json& command) {
    Json args{{"szSender", TextOr(command, "sender")},
              {"szSmsSender", TextOr(command, "smsSender")},
              {"szRecvMobiles", TextOr(command, "mobiles")},
              {"szMsg", TextOr(command, "msg")},
              {"szCookie", TextOr(command, "cookie")}};
    std::size_t raised = 0;
    for (auto& s : sessions) {
      if (s.closing || !s.record || !s.record->registered || !s.record->started) continue;
      const std::uint64_t seq = nextEvent++;
      pendingEvents[seq] = RaisedEvent{s.id, args};
      s.unacknowledged.insert(seq);
      Queue(s, Json{{"event", "OnSendSmsMessage"}, {"seq", seq}, {"args", args}});
      ++raised;
    }
    if (raised == 0) throw std::runtime_error("no started application");
    return Json{{"raised", raised}};
  }

  // {"clear":true} removes every rule. A count of 0 removes the rule for that call. hr must be a
  // negative 32-bit integer; without it the rule uses kEFail with a count of 1.
  Json Fail(const Json& command) {
    if (command.value("clear", false)) {
      failRules.clear();
      return Json::object();
    }
    const std::string call = TextOr(command, "call");
    if (call.empty()) throw std::runtime_error("fail: no call named");
    FailRule rule;
    if (auto it = command.find("count"); it != command.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < -1)
        throw std::runtime_error("fail: count must be -1 (always), 0 (clear) or more");
      rule.count = it->get<std::int64_t>();
    }
    if (auto it = command.find("hr"); it != command.end()) {
      std::int32_t hr = 0;
      if (!GetInt32(command, "hr", hr) || hr >= 0) throw std::runtime_error("fail: hr must be a failure code");
      rule.hr = hr;
    }
    rule.noAnswer = command.value("noAnswer", false);
    if (rule.count == 0) {
      failRules.erase(call);
    } else {
      failRules[call] = rule;
    }
    return Json::object();
  }

  // Counts only sessions not already closing, then ends them all before the command's reply is
  // queued.
  std::size_t DropSessions() {
    std::size_t n = 0;
    for (auto& s : sessions) {
      if (!s.closing) ++n;
      s.closing = true;
    }
    SweepSessions();
    return n;
  }

  void SweepSessions() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->closing) {
        EndSession(*it);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Sweep() {
    SweepSessions();
    for (auto it = controls.begin(); it != controls.end();) {
      // A control peer that asked to close gets its replies first.
      if (it->closing) {
        ::close(it->fd);
        it = controls.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- loop ----

  void Run(int stopFd) {
    // Each round polls, in a fixed order, the wake pipe, the stop descriptor, both listeners, then
    // the sessions and controls. Entries from index 4 therefore match the two lists in order.
    // Handlers only mark peers closing, so the lists keep those positions until Sweep.
    std::vector<pollfd> fds;
    while (!stopRequested) {
      fds.clear();
      fds.push_back({wakeRead, POLLIN, 0});
      fds.push_back({stopFd, POLLIN, 0});  // poll ignores a negative fd
      fds.push_back({listenFd, POLLIN, 0});
      fds.push_back({controlFd, POLLIN, 0});
      for (auto& s : sessions) fds.push_back({s.fd, static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
      for (auto& c : controls) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[0].revents) {
        char drain[64];
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
      }
      // A stop signal ends the loop before any peer of this round is served.
      if (fds[1].revents) break;
      std::size_t i = 4;
      // Peers accepted below are polled from the next round on.
      for (auto& s : sessions) {
        short ev = fds[i++].revents;
        if (ev & POLLOUT) Flush(s);
        if (ev & (POLLIN | POLLHUP | POLLERR)) HandleSession(s);
      }
      for (auto& c : controls) {
        short ev = fds[i++].revents;
        if (ev & POLLOUT) Flush(c);
        if (ev & (POLLIN | POLLHUP | POLLERR)) HandleControl(c);
      }
      // The listeners may have been closed by a control command in this round.
      if (fds[2].revents && listenFd >= 0 && fds[2].fd == listenFd) Accept(listenFd, false);
      if (fds[3].revents) Accept(controlFd, true);
      Sweep();
    }
    // Replies already queued (the answer to "quit") get a last chance to leave.
    for (auto& c : controls) Flush(c);
  }
};

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Simulator::~Simulator() = default;

std::uint16_t Simulator::Port() const { return impl_->port; }
std::uint16_t Simulator::ControlPort() const { return impl_->controlPort; }

void Simulator::Run(int stopFd) { impl_->Run(stopFd); }

// The byte only wakes poll, so a failed write is ignored: a full pipe already holds a pending
// wakeup.
void Simulator::RequestStop() {
  impl_->stopRequested = true;
  char one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wakeWrite, &one, 1);
}

SimulatorThread::SimulatorThread(SimulatorOptions options)
    : simulator_(std::move(options)), thread_([this] { simulator_.Run(); }) {}

// The request wakes the loop, and the join waits for Run to return before the simulator's sockets
// are closed.
SimulatorThread::~SimulatorThread() {
  simulator_.RequestStop();
  thread_.join();
}

ControlClient::ControlClient(std::uint16_t port, std::string host, std::chrono::milliseconds timeout)
    : port_(port), host_(std::move(host)), timeout_(timeout) {}

// One connection per command, with a single deadline covering connect, write and read. The socket
// is closed on every path. A reply without ok true throws with the simulator's error text, and ok
// is stripped from a successful reply.
Json ControlClient::Call(const Json& command) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string error;
  int fd = kivowire::ConnectTcp(host_, port_, deadline, &error);
  if (fd < 0)
    throw std::runtime_error("cannot reach the simulator's control port " + std::to_string(port_) + ": " + error);
  Json reply;
  kivowire::IoResult io = kivowire::WriteAll(fd, kivowire::EncodeFrame(command), deadline);
  try {
    if (io == kivowire::IoResult::kOk) io = kivowire::ReadFrame(fd, reply, deadline);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (io == kivowire::IoResult::kTimeout) throw std::runtime_error("the simulator did not answer in time");
  if (io == kivowire::IoResult::kClosed) throw std::runtime_error("the simulator closed the control connection");
  if (!reply.value("ok", false)) throw std::runtime_error(reply.value("error", std::string("command failed")));
  reply.erase("ok");
  return reply;
}

// Pages until both cursors reach the totals of the latest page. An empty page also ends the loop
// so it cannot spin. Undelivered events are always read from the start, and the counts in the
// result come from the last page.
Json ControlClient::Results(std::size_t since) const {
  Json all;
  std::size_t next = since;
  std::size_t nextLost = 0;
  for (;;) {
    Json page = Call(Json{{"cmd", "results"}, {"since", next}, {"undeliveredSince", nextLost}});
    const std::size_t got = page["results"].size();
    const std::size_t gotLost = page["undelivered"].size();
    next += got;
    nextLost += gotLost;
    if (all.is_null()) {
      all = std::move(page);
    } else {
      for (auto& r : page["results"]) all["results"].push_back(std::move(r));
      for (auto& u : page["undelivered"]) all["undelivered"].push_back(std::move(u));
      // The counts of the latest page.
      for (const char* key : {"total", "delivered", "pending", "undeliveredTotal"}) all[key] = page[key];
    }
    const bool done = next >= all.value("total", std::size_t{0}) &&
                      nextLost >= all.value("undeliveredTotal", std::size_t{0});
    if (done || (got == 0 && gotLost == 0)) return all;
  }
}

}  // namespace kivo::kivoserver
