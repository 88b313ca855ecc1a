/*
 * Simulates the SMS gateway on one thread: one listening port speaks the wirepack framing to
 * clients, and a control port takes one JSON command per line and answers with one JSON line. Open
 * must run before Run, since it creates both listening sockets that Run polls together with a stop
 * descriptor, every client session and every control connection. Client bytes are cut into frames
 * by Drain and answered by OnFrame through Send and Queue, which put timed chunks on a per-session
 * queue that OnWritable flushes in order. Control lines go through GatewaySim::Handle to Dispatch,
 * which changes the ack rules, accounts or balance, reads the logs, or queues deliveries and
 * deliberately broken frames. All state sits in Impl, and the shown code takes no locks around it.
 */
#include "outside/smsgw/gateway_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "outside/wirepack/wire.h"

namespace kivo::smsgw {
namespace {

namespace wp = kivo::wirepack;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Drain checks this against the header's length before any body bytes arrive, so a frame
// announcing more than 1 MiB closes the session instead of being buffered.
constexpr std::int32_t kMaxBody = 1 << 20;  // a client body larger than this is refused
// A control connection that has buffered more than this without a newline gets an error line and
// is closed once that line is sent.
constexpr std::size_t kMaxControlLine = 1 << 20;
// Log drops the oldest entry beyond this count; frame numbers keep rising, so a "since" query
// still works after entries are dropped.
constexpr std::size_t kMaxLoggedFrames = 10000;
// Upper bound, in milliseconds, for the delay_ms that ack-mode accepts (ten minutes).
constexpr int kMaxDelayMs = 600000;

// Move-only owner of a descriptor; a moved-from object holds -1, so only one owner ever closes a
// given descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The self-move check keeps Reset from closing the very descriptor that is about to be taken
  // over.
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A control request the simulator refuses; the text goes back to the client.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw std::runtime_error(Errno("fcntl"));
}

// With port 0 the kernel picks a free port, and bound reports the port actually bound (read back
// with getsockname). The socket is made non-blocking so the accept loops can take connections
// until accept4 fails.
UniqueFd Listen(const std::string& bind, std::uint16_t port, std::uint16_t& bound) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + bind);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error(Errno("socket"));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    throw std::runtime_error(Errno("bind " + bind + ":" + std::to_string(port)));
  if (::listen(fd.get(), 16) < 0) throw std::runtime_error(Errno("listen"));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    throw std::runtime_error(Errno("getsockname"));
  bound = ntohs(addr.sin_port);
  SetNonBlocking(fd.get());
  return fd;
}

// Gives "?" when the peer address cannot be read.
std::string Peer(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Local wall-clock time as HH:MM:SS.mmm; the milliseconds are the epoch milliseconds mod 1000,
// e.g. 12:00:05.250 for a quarter second past.
std::string LocalTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

// Two lowercase digits per byte for at most max bytes, then "..." if there were more; e.g. the
// bytes 0x0a 0xff give "0aff".
std::string Hex(std::string_view bytes, std::size_t max = 64) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// The body's fields as JSON; absent optional fields are left out, passwords masked.
Json BodyToJson(const google::protobuf::Message& m) {
  // Only singular int32 and string fields are copied; repeated fields and every other type are
  // skipped, as is any field with presence that is unset. A field named "password" shows as "***".
  Json j = Json::object();
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (f->is_repeated() || (f->has_presence() && !r->HasField(m, f))) continue;
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32)
      j[f->name()] = r->GetInt32(m, f);
    else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING)
      j[f->name()] = f->name() == "password" ? std::string("***") : r->GetString(m, f);
  }
  return j;
}

// How one SubmitAck is answered; the default value means an immediate answer with code 0.
struct AckRule {
  std::int32_t code = 0;
  int delayMs = 0;
  bool none = false;  // no SubmitAck at all
  bool operator==(const AckRule&) const = default;
};

// Same keys as the ack-mode request, so a listed rule can be sent back as a command.
Json RuleJson(const AckRule& r) {
  return Json{{"code", r.code}, {"delay_ms", r.delayMs}, {"none", r.none}};
}

// Splits on ';'. Empty text gives no pieces, but "a;" gives "a" and an empty piece; "a;b" traces
// as find at 1, piece "a", start 2, find npos, piece "b".
std::vector<std::string> SplitMobiles(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = text.find(';', start);
    pieces.push_back(text.substr(start, sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return pieces;
}

// Typed access to control request fields.
std::optional<std::int64_t> OptInt(const Json& req, const char* key, std::int64_t lo,
                                   std::int64_t hi) {
  // Absent gives nullopt; a present value that is not an integer (1.0 included) or lies outside
  // [lo, hi] throws BadRequest, which Handle turns into an ok:false answer.
  if (!req.contains(key)) return std::nullopt;
  const Json& v = req.at(key);
  if (!v.is_number_integer()) throw BadRequest(std::string(key) + " must be an integer");
  const auto n = v.get<std::int64_t>();
  if (n < lo || n > hi)
    throw BadRequest(std::string(key) + " must lie between " + std::to_string(lo) + " and " +
                     std::to_string(hi));
  return n;
}

// Absent gives nullopt; a present non-string throws BadRequest.
std::optional<std::string> OptString(const Json& req, const char* key) {
  if (!req.contains(key)) return std::nullopt;
  const Json& v = req.at(key);
  if (!v.is_string()) throw BadRequest(std::string(key) + " must be a text");
  return v.get<std::string>();
}

// Like OptString, but absence is an error too.
std::string NeedString(const Json& req, const char* key) {
  auto v = OptString(req, key);
  if (!v) throw BadRequest(std::string("missing ") + key);
  return *v;
}

// Absent counts as false; only a JSON boolean is accepted.
bool OptBool(const Json& req, const char* key) {
  if (!req.contains(key)) return false;
  const Json& v = req.at(key);
  if (!v.is_boolean()) throw BadRequest(std::string(key) + " must be true or false");
  return v.get<bool>();
}

// Range for values that end up in int32 protocol fields or in the balance.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

struct GatewaySim::Impl {
  // A queued piece of output and the earliest time it may be written; only split injections queue
  // chunks with a time in the future.
  struct Chunk {
    std::string bytes;
    Clock::time_point notBefore;
  };
  struct Session {
    int id = 0;
    UniqueFd fd;
    std::string peer;
    std::string in;
    // Once set, a later rejected login clears loggedIn again, so a session can log out by failing
    // a login.
    std::deque<Chunk> out;  // written strictly in order, none before its time
    bool loggedIn = false;
    std::string user;
  };
  // Line buffers of one control connection; closeWhenFlushed is set on end of input from the
  // client or on an overlong line.
  struct ControlConn {
    UniqueFd fd;
    std::string in;
    std::string out;
    bool closeWhenFlushed = false;
  };
  // A delayed SubmitAck: the built frame, the session id rather than a reference (the session may
  // be gone when it is due), and the log entry, which is written only when the frame is queued.
  struct Delayed {
    int session;
    std::string frame;
    Json entry;
  };

  SimOptions options;
  UniqueFd listenFd, controlFd;
  std::uint16_t port = 0, controlPort = 0;
  // Keyed by session id in ascending order; erasing one session leaves references to the others
  // valid.
  std::map<int, Session> sessions;
  std::vector<ControlConn> controls;
  // Ordered by due time; begin() is always the earliest, and acks due at the same time keep the
  // order they were added in.
  std::multimap<Clock::time_point, Delayed> delayed;
  bool stop = false;
  // Session ids start at 1 and are never reused, so a stale id in delayed or sessionIds finds
  // nothing.
  int nextSession = 1;
  // Number for the next generated DeliverReq seq id; it advances only when a seq id is generated.
  int nextDeliver = 1;

  // Precedence when answering a submit: a queued next rule, then a message rule, then per-mobile
  // rules, then this default.
  AckRule defaultRule;
  std::map<std::string, AckRule> mobileRules;
  std::map<std::string, AckRule> messageRules;
  std::deque<AckRule> nextRules;

  // The frame log, which also holds connection and withheld-ack events; each entry carries its
  // number "n" and time.
  std::deque<Json> frames;
  std::uint64_t frameNo = 0;
  // DeliverAcks received, kept until the clear command.
  std::vector<Json> delivers;

  explicit Impl(SimOptions o) : options(std::move(o)) {}

  // ---- frame log -------------------------------------------------------------------

  void Log(Json entry) {
    // Numbering is pre-increment, so the first entry is 1 and "since 0" lists everything.
    entry["n"] = ++frameNo;
    entry["time"] = LocalTime();
    if (options.logFrames) {
      std::fprintf(stderr, "smsgw-sim: %s\n",
                   entry.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
      std::fflush(stderr);
    }
    frames.push_back(std::move(entry));
    if (frames.size() > kMaxLoggedFrames) frames.pop_front();
  }

  // Builds the common log fields; commands that wirepack gives no name for are logged as
  // "unknown".
  static Json FrameEntry(int session, const char* dir, std::int32_t command, std::int32_t length) {
    Json e{{"session", session}, {"dir", dir}, {"cmd", command}, {"length", length}};
    const std::string_view name = wp::CommandName(command);
    e["name"] = name.empty() ? std::string("unknown") : std::string(name);
    return e;
  }

  // ---- sending ---------------------------------------------------------------------

  void Queue(Session& s, std::string bytes, Clock::time_point when) {
    // Appended behind everything already queued; since OnWritable looks only at the front, a chunk
    // waits for earlier chunks even if its own time has passed.
    s.out.push_back(Chunk{std::move(bytes), when});
  }

  // When BuildFrame fails nothing is logged or queued. The logged length is the frame size minus
  // the header, i.e. the body length.
  void Send(Session& s, wp::Command command, const google::protobuf::Message& body) {
    std::optional<std::string> frame = wp::BuildFrame(static_cast<std::int32_t>(command), body);
    if (!frame) return;
    Json e = FrameEntry(s.id, "out", static_cast<std::int32_t>(command),
                        static_cast<std::int32_t>(frame->size() - wp::kHeaderSize));
    e["body"] = BodyToJson(body);
    Log(std::move(e));
    Queue(s, std::move(*frame), Clock::now());
  }

  // ---- incoming frames -------------------------------------------------------------

  void OnFrame(Session& s, std::int32_t command, const std::string& body) {
    // Checks run in order: unknown command id, then malformed body, then login state; each failure
    // is logged and the frame dropped without an answer.
    Json e = FrameEntry(s.id, "in", command, static_cast<std::int32_t>(body.size()));
    std::unique_ptr<google::protobuf::Message> msg = wp::NewBodyFor(command);
    if (!msg) {
      e["note"] = "unknown command, dropped";
      e["raw"] = Hex(body);
      Log(std::move(e));
      return;
    }
    if (!wp::ParseBody(reinterpret_cast<const std::uint8_t*>(body.data()),
                       static_cast<std::int32_t>(body.size()), *msg)) {
      e["error"] = "malformed body, dropped";
      e["raw"] = Hex(body);
      Log(std::move(e));
      return;
    }
    e["body"] = BodyToJson(*msg);
    const auto cmd = static_cast<wp::Command>(command);
    // Before a successful login every request except LoginReq is logged and ignored.
    if (cmd != wp::Command::kLoginReq && !s.loggedIn) {
      e["note"] = "not logged in, no answer";
      Log(std::move(e));
      return;
    }
    switch (cmd) {
      case wp::Command::kLoginReq: {
        const auto& req = static_cast<const wp::LoginReq&>(*msg);
        const auto it = options.accounts.find(req.user_name());
        // Accepted only for a known user with an exactly matching password; the ack carries result
        // 0 on success, 1 otherwise.
        s.loggedIn = it != options.accounts.end() && it->second == req.password();
        s.user = s.loggedIn ? req.user_name() : std::string();
        e["note"] = s.loggedIn ? "login accepted" : "login rejected";
        Log(std::move(e));
        wp::LoginAck ack;
        ack.set_result(s.loggedIn ? 0 : 1);
        Send(s, wp::Command::kLoginAck, ack);
        return;
      }
      case wp::Command::kSubmitReq:
        Log(std::move(e));
        AnswerSubmit(s, static_cast<const wp::SubmitReq&>(*msg));
        return;
      case wp::Command::kActiveReq: {
        Log(std::move(e));
        wp::ActiveAck ack;
        // The ActiveAck echoes the request's msg_id.
        ack.set_msg_id(static_cast<const wp::ActiveReq&>(*msg).msg_id());
        Send(s, wp::Command::kActiveAck, ack);
        return;
      }
      case wp::Command::kQueryBalanceReq: {
        Log(std::move(e));
        wp::QueryBalanceAck ack;
        ack.set_result(0);
        // The balance the control command "balance --set" last set; result is always 0.
        ack.set_balance(options.balance);
        Send(s, wp::Command::kQueryBalanceAck, ack);
        return;
      }
      case wp::Command::kDeliverAck: {
        const auto& ack = static_cast<const wp::DeliverAck&>(*msg);
        // The DeliverAck is recorded for the "delivers" command and never answered.
        delivers.push_back(Json{{"seq_id", ack.seq_id()},
                                {"result", ack.result()},
                                {"session", s.id},
                                {"time", LocalTime()}});
        Log(std::move(e));
        return;
      }
      default:
        // Known commands that are answers, not requests, are logged and otherwise ignored.
        e["note"] = "not a request, dropped";
        Log(std::move(e));
        return;
    }
  }

  // E.g. mobiles "a;b;c" with a rule only for b: a and c fall into the default group (key "\n")
  // and b into its own, so two acks go out, "a;c" first, then "b", each with the submit's seq_id.
  void AnswerSubmit(Session& s, const wp::SubmitReq& req) {
    // One answer per group of mobiles that share a rule, in order of first appearance;
    // a rule for the whole message wins over the mobiles' rules.
    struct Group {
      AckRule rule;
      std::string key;
      std::string mobiles;
    };
    std::vector<Group> groups;
    std::optional<AckRule> whole;
    // A queued next rule is used up by this submit whatever the message or mobiles.
    if (!nextRules.empty()) {
      whole = nextRules.front();
      nextRules.pop_front();
    } else if (auto it = messageRules.find(req.msg()); it != messageRules.end()) {
      whole = it->second;
    }
    const std::vector<std::string> pieces = SplitMobiles(req.mobiles());
    if (!whole) {
      for (const std::string& m : pieces) {
        const auto it = mobileRules.find(m);
        // The key "\n" stands for every mobile without its own rule, so all of them share one
        // group.
        const std::string key = it == mobileRules.end() ? std::string("\n") : m;
        const AckRule rule = it == mobileRules.end() ? defaultRule : it->second;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& x) { return x.key == key; });
        if (g == groups.end()) {
          groups.push_back(Group{rule, key, m});
        } else {
          g->mobiles += ";" + m;
        }
      }
    }
    // Also covers an empty mobile list (no groups: default rule) and the case where every mobile
    // shares one rule; the ack then carries the submitted text unchanged, e.g. "a;a" stays "a;a".
    if (whole || groups.size() <= 1) {
      // The whole list in one answer, exactly as submitted.
      groups.assign(1, Group{whole ? *whole : (groups.empty() ? defaultRule : groups[0].rule),
                             "", req.mobiles()});
    }
    for (const Group& g : groups) {
      wp::SubmitAck ack;
      ack.set_seq_id(req.seq_id());
      ack.set_error_code(g.rule.code);
      ack.set_mobiles(g.mobiles);
      // A withheld ack is only logged as an event; nothing is queued for the client.
      if (g.rule.none) {
        Log(Json{{"session", s.id},
                 {"event", "ack withheld"},
                 {"seq_id", req.seq_id()},
                 {"mobiles", g.mobiles}});
        continue;
      }
      // The frame is built now but queued, and logged, only when MoveDueDelayed finds it due.
      if (g.rule.delayMs > 0) {
        std::optional<std::string> frame =
            wp::BuildFrame(static_cast<std::int32_t>(wp::Command::kSubmitAck), ack);
        if (!frame) continue;
        Json e = FrameEntry(s.id, "out", static_cast<std::int32_t>(wp::Command::kSubmitAck),
                            static_cast<std::int32_t>(frame->size() - wp::kHeaderSize));
        e["body"] = BodyToJson(ack);
        e["note"] = "delayed " + std::to_string(g.rule.delayMs) + " ms";
        delayed.emplace(Clock::now() + std::chrono::milliseconds(g.rule.delayMs),
                        Delayed{s.id, std::move(*frame), std::move(e)});
        continue;
      }
      Send(s, wp::Command::kSubmitAck, ack);
    }
  }

  // Takes every whole frame from the session's input. False: the session must close.
  bool Drain(Session& s) {
    // E.g. a header announcing 10 body bytes with only 6 buffered returns true and leaves all
    // bytes in s.in for the next read.
    while (s.in.size() >= wp::kHeaderSize) {
      const wp::Header h = wp::DecodeHeader(reinterpret_cast<const std::uint8_t*>(s.in.data()));
      const char* problem = nullptr;
      // The header is checked before the body has arrived, so a bad version or length closes the
      // session at once.
      if (h.version != wp::kVersion)
        problem = "unknown wire version";
      else if (h.bodyLength < 0)
        problem = "negative body length";
      else if (h.bodyLength > kMaxBody)
        problem = "body too large";
      if (problem) {
        Json e = FrameEntry(s.id, "in", h.command, h.bodyLength);
        e["error"] = std::string(problem) + ", closing";
        e["raw"] = Hex(std::string_view(s.in).substr(0, wp::kHeaderSize));
        Log(std::move(e));
        return false;
      }
      const std::size_t total = wp::kHeaderSize + static_cast<std::size_t>(h.bodyLength);
      if (s.in.size() < total) return true;
      // Body copied and the frame erased before OnFrame, so s.in holds only unprocessed bytes
      // while the frame is answered.
      const std::string body = s.in.substr(wp::kHeaderSize, total - wp::kHeaderSize);
      s.in.erase(0, total);
      OnFrame(s, h.command, body);
    }
    return true;
  }

  // Erasing the session closes its socket and drops its queued output; the Session reference a
  // caller holds is dangling afterwards, so callers return right after this.
  void CloseSession(int id, const std::string& reason) {
    const auto it = sessions.find(id);
    if (it == sessions.end()) return;
    Log(Json{{"session", id}, {"event", "closed"}, {"reason", reason}});
    sessions.erase(it);
  }

  void OnReadable(Session& s) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        s.in.append(buf, static_cast<std::size_t>(n));
        // A read shorter than the buffer means the socket is drained, which saves a further recv
        // that would only return EAGAIN.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n == 0) return CloseSession(s.id, "closed by client");
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      // Other receive errors close the session with the errno text as the reason.
      return CloseSession(s.id, Errno("recv"));
    }
    if (!Drain(s)) CloseSession(s.id, "bad header");
  }

  // True only when the front chunk is due; Run asks for POLLOUT only then, so a writable socket
  // with nothing due does not make poll spin.
  static bool Ready(const Session& s, Clock::time_point now) {
    return !s.out.empty() && s.out.front().notBefore <= now;
  }

  // Writes due chunks in order; a partial write trims the front chunk and stops, and EAGAIN waits
  // for the next POLLOUT.
  void OnWritable(Session& s) {
    const Clock::time_point now = Clock::now();
    while (Ready(s, now)) {
      Chunk& c = s.out.front();
      const ssize_t n = ::send(s.fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        return CloseSession(s.id, Errno("send"));
      }
      if (static_cast<std::size_t>(n) < c.bytes.size()) {
        c.bytes.erase(0, static_cast<std::size_t>(n));
        return;
      }
      s.out.pop_front();
    }
  }

  // Accepts until accept4 fails, which on the non-blocking listener is EAGAIN once the backlog is
  // empty. TCP_NODELAY keeps small frames and split pieces from being held back by the kernel.
  void Accept() {
    for (;;) {
      UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd.get() < 0) return;
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Session s;
      s.id = nextSession++;
      s.peer = Peer(fd.get());
      s.fd = std::move(fd);
      Log(Json{{"session", s.id}, {"event", "connected"}, {"peer", s.peer}});
      sessions.emplace(s.id, std::move(s));
    }
  }

  // Due acks go behind whatever the session has queued; acks for sessions that have closed are
  // dropped without a log entry.
  void MoveDueDelayed(Clock::time_point now) {
    while (!delayed.empty() && delayed.begin()->first <= now) {
      Delayed d = std::move(delayed.begin()->second);
      delayed.erase(delayed.begin());
      const auto it = sessions.find(d.session);
      if (it == sessions.end()) continue;  // the client went away meanwhile
      Log(std::move(d.entry));
      Queue(it->second, std::move(d.frame), now);
    }
  }

  // ---- control port ----------------------------------------------------------------

  void AcceptControl() {
    // Control connections get no session id and no log entry.
    for (;;) {
      UniqueFd fd(::accept4(controlFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd.get() < 0) return;
      controls.push_back(ControlConn{std::move(fd), {}, {}, false});
    }
  }

  // False: the connection is finished and can go.
  bool OnControlReadable(GatewaySim& owner, ControlConn& c) {
    // Reads everything available, then answers each complete line in order: a trailing CR is
    // stripped, blank lines are skipped, and each answer is one JSON line. JSON that fails to
    // parse is answered here; other errors are caught in Handle.
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // End of input still lets the lines already received be answered; the connection closes
        // once their answers are sent.
        c.closeWhenFlushed = true;
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      Json answer;
      try {
        answer = owner.Handle(Json::parse(line));
      } catch (const Json::parse_error& e) {
        answer = Json{{"ok", false}, {"error", std::string("not JSON: ") + e.what()}};
      }
      c.out += answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    // Only the unfinished remainder is measured, since complete lines were removed above.
    if (c.in.size() > kMaxControlLine) {
      c.out += Json{{"ok", false}, {"error", "line too long"}}.dump() + "\n";
      c.in.clear();
      c.closeWhenFlushed = true;
    }
    return true;
  }

  // False: the connection is finished and can go.
  static bool OnControlWritable(ControlConn& c) {
    // Returns true to keep the connection while output is pending; a send error other than EAGAIN
    // or EINTR drops it.
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        return false;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    // Everything is sent, so a pending close can now happen.
    return !c.closeWhenFlushed;
  }

  // ---- control commands ------------------------------------------------------------

  Json RulesJson() const {
    // The same shape that ack-mode and ack-modes answer with.
    Json mobiles = Json::object(), messages = Json::object(), next = Json::array();
    for (const auto& [m, r] : mobileRules) mobiles[m] = RuleJson(r);
    for (const auto& [t, r] : messageRules) messages[t] = RuleJson(r);
    for (const AckRule& r : nextRules) next.push_back(RuleJson(r));
    return Json{{"default", RuleJson(defaultRule)},
                {"mobiles", mobiles},
                {"messages", messages},
                {"next", next}};
  }

  Json SessionsJson() const {
    Json list = Json::array();
    for (const auto& [id, s] : sessions)
      list.push_back(
          Json{{"id", id}, {"peer", s.peer}, {"logged_in", s.loggedIn}, {"user", s.user}});
    return list;
  }

  // At most one of mobile, msg or next may be given (the booleans add up as 0 or 1). The key's
  // presence picks the target, so a non-string mobile or msg fails in NeedString with "must be a
  // text".
  Json AckMode(const Json& req) {
    const bool hasMobile = req.contains("mobile"), hasMsg = req.contains("msg");
    const bool next = OptBool(req, "next");
    if (hasMobile + hasMsg + next > 1) throw BadRequest("give only one of mobile, msg, next");
    // Clear with a target drops only that rule, or every queued next rule; clear alone restores
    // code 0 for all and drops every other rule.
    if (OptBool(req, "clear")) {
      if (hasMobile)
        mobileRules.erase(NeedString(req, "mobile"));
      else if (hasMsg)
        messageRules.erase(NeedString(req, "msg"));
      else if (next)
        nextRules.clear();
      else {
        defaultRule = AckRule{};
        mobileRules.clear();
        messageRules.clear();
        nextRules.clear();
      }
      return Json{{"ok", true}, {"rules", RulesJson()}};
    }
    // Omitted fields take their defaults and the new rule replaces any earlier one for the same
    // target, e.g. {"cmd":"ack-mode","delay_ms":200} sets the default rule to code 0 after 200 ms.
    AckRule rule;
    rule.code = static_cast<std::int32_t>(OptInt(req, "code", kI32Min, kI32Max).value_or(0));
    rule.delayMs = static_cast<int>(OptInt(req, "delay_ms", 0, kMaxDelayMs).value_or(0));
    rule.none = OptBool(req, "none");
    if (hasMobile)
      mobileRules[NeedString(req, "mobile")] = rule;
    else if (hasMsg)
      messageRules[NeedString(req, "msg")] = rule;
    else if (next)
      nextRules.push_back(rule);
    else
      defaultRule = rule;
    return Json{{"ok", true}, {"rules", RulesJson()}};
  }

  // Without an action the users are listed; add replaces the password of an existing user. Every
  // answer lists all users, sorted by name.
  Json Accounts(const Json& req) {
    const std::string action = OptString(req, "action").value_or("list");
    if (action == "add") {
      const std::string user = NeedString(req, "user");
      if (user.empty()) throw BadRequest("user must not be empty");
      options.accounts[user] = NeedString(req, "password");
    } else if (action == "remove") {
      if (options.accounts.erase(NeedString(req, "user")) == 0)
        throw BadRequest("no such user");
    } else if (action != "list") {
      throw BadRequest("unknown accounts action: " + action);
    }
    Json users = Json::array();
    for (const auto& [u, p] : options.accounts) users.push_back(u);
    return Json{{"ok", true}, {"users", users}};
  }

  // Throws when no session qualifies, so deliver or inject with no client answers ok:false and
  // logs nothing.
  std::vector<Session*> Targets(bool loggedInOnly) {
    std::vector<Session*> list;
    for (auto& [id, s] : sessions)
      if (!loggedInOnly || s.loggedIn) list.push_back(&s);
    if (list.empty())
      throw BadRequest(loggedInOnly ? "no logged-in client" : "no client connected");
    return list;
  }

  // A null default makes that field required. Without a seq_id one is generated, e.g. nextDeliver
  // 1 gives "D000001"; "to" falls back to defTo.
  wp::DeliverReq MakeDeliver(const Json& req, const char* defMobile, const char* defTo,
                             const char* defMsg) {
    wp::DeliverReq d;
    if (auto seq = OptString(req, "seq_id")) {
      d.set_seq_id(*seq);
    } else {
      char text[16];
      std::snprintf(text, sizeof text, "D%06d", nextDeliver++);
      d.set_seq_id(text);
    }
    d.set_mobile(defMobile ? OptString(req, "mobile").value_or(defMobile) : NeedString(req, "mobile"));
    d.set_receiver(OptString(req, "to").value_or(defTo));
    d.set_msg(defMsg ? OptString(req, "msg").value_or(defMsg) : NeedString(req, "msg"));
    return d;
  }

  Json Deliver(const Json& req) {
    // Targets is called first, so without a logged-in client no seq id is used up.
    const std::vector<Session*> targets = Targets(true);
    const wp::DeliverReq d = MakeDeliver(req, nullptr, "", nullptr);
    for (Session* s : targets) Send(*s, wp::Command::kDeliverReq, d);
    return Json{{"ok", true}, {"seq_id", d.seq_id()}, {"sessions", targets.size()}};
  }

  // Each kind is logged and queued per target session; all chunks are timed from one "now".
  Json Inject(const Json& req) {
    const std::string kind = NeedString(req, "kind");
    const std::vector<Session*> targets = Targets(false);
    Json answer{{"ok", true}, {"kind", kind}, {"sessions", targets.size()}};
    const Clock::time_point now = Clock::now();
    if (kind == "split") {
      // Pieces range from 2 to 64 (default 3); the pause from 0 to 60000 ms (default 500).
      const auto pieces = static_cast<std::size_t>(OptInt(req, "pieces", 2, 64).value_or(3));
      const auto pause = std::chrono::milliseconds(OptInt(req, "pause_ms", 0, 60000).value_or(500));
      const wp::DeliverReq d = MakeDeliver(req, "13800000000", "10690000", "split frame");
      const std::string frame =
          *wp::BuildFrame(static_cast<std::int32_t>(wp::Command::kDeliverReq), d);
      // The first write stops in the middle of the header; the rest is cut evenly.
      std::vector<std::string> parts{frame.substr(0, 5)};
      // E.g. a 40-byte frame in 3 pieces: the first write is 5 bytes, the other 35 are cut into 2
      // parts of 18 and 17, queued at now, now+pause and now+2*pause.
      const std::size_t rest = frame.size() - 5;
      // Never more pieces than bytes, so no part is empty.
      const std::size_t restPieces = std::min(pieces - 1, rest);
      for (std::size_t k = 0, at = 5; k < restPieces; ++k) {
        const std::size_t len = rest / restPieces + (k < rest % restPieces ? 1 : 0);
        parts.push_back(frame.substr(at, len));
        at += len;
      }
      for (Session* s : targets) {
        Json e = FrameEntry(s->id, "out", static_cast<std::int32_t>(wp::Command::kDeliverReq),
                            static_cast<std::int32_t>(frame.size() - wp::kHeaderSize));
        e["body"] = BodyToJson(d);
        e["note"] = "split into " + std::to_string(parts.size()) + " writes, " +
                    std::to_string(pause.count()) + " ms apart";
        Log(std::move(e));
        for (std::size_t k = 0; k < parts.size(); ++k) Queue(*s, parts[k], now + k * pause);
      }
      answer["seq_id"] = d.seq_id();
      answer["writes"] = parts.size();
    } else if (kind == "unknown-id") {
      const auto id = static_cast<std::int32_t>(OptInt(req, "id", kI32Min, kI32Max).value_or(99));
      // Under an arbitrary command id the frame still carries a well-formed body, taken from an
      // ActiveAck.
      wp::ActiveAck filler;
      filler.set_msg_id("unknown command");
      const std::string frame = *wp::BuildFrame(id, filler);
      for (Session* s : targets) {
        Json e = FrameEntry(s->id, "out", id, static_cast<std::int32_t>(frame.size() - wp::kHeaderSize));
        e["note"] = "injected command id";
        e["raw"] = Hex(std::string_view(frame).substr(wp::kHeaderSize));
        Log(std::move(e));
        Queue(*s, frame, now);
      }
      answer["id"] = id;
    } else if (kind == "negative-length") {
      // Only negative lengths are accepted (default -1); the id defaults to DeliverReq.
      const auto length = static_cast<std::int32_t>(OptInt(req, "length", kI32Min, -1).value_or(-1));
      const auto id = static_cast<std::int32_t>(
          OptInt(req, "id", kI32Min, kI32Max).value_or(static_cast<std::int32_t>(wp::Command::kDeliverReq)));
      // Only the header is sent; no body follows it.
      std::string header(wp::kHeaderSize, '\0');
      wp::EncodeHeader(wp::Header{wp::kVersion, id, length},
                       reinterpret_cast<std::uint8_t*>(header.data()));
      for (Session* s : targets) {
        Json e = FrameEntry(s->id, "out", id, length);
        e["note"] = "injected header only, negative body length";
        Log(std::move(e));
        Queue(*s, header, now);
      }
      answer["length"] = length;
    } else if (kind == "garbage") {
      const auto id = static_cast<std::int32_t>(
          OptInt(req, "id", kI32Min, kI32Max).value_or(static_cast<std::int32_t>(wp::Command::kDeliverReq)));
      const std::string body(16, '\xff');  // an over-long varint: no valid message
      // The header announces exactly the 16 garbage bytes, so the framing itself stays intact.
      std::string frame(wp::kHeaderSize, '\0');
      wp::EncodeHeader(wp::Header{wp::kVersion, id, static_cast<std::int32_t>(body.size())},
                       reinterpret_cast<std::uint8_t*>(frame.data()));
      frame += body;
      for (Session* s : targets) {
        Json e = FrameEntry(s->id, "out", id, static_cast<std::int32_t>(body.size()));
        e["note"] = "injected garbage body";
        e["raw"] = Hex(body);
        Log(std::move(e));
        Queue(*s, frame, now);
      }
      answer["id"] = id;
    } else if (kind == "close") {
      // Ids are taken first because CloseSession erases the sessions the target pointers point
      // into.
      std::vector<int> ids;
      for (Session* s : targets) ids.push_back(s->id);
      for (int id : ids) CloseSession(id, "closed on command");
    } else {
      throw BadRequest("unknown inject kind: " + kind +
                       " (split, unknown-id, negative-length, garbage, close)");
    }
    return answer;
  }

  // A missing or non-text "cmd" gives ok:false through BadRequest.
  Json Dispatch(const Json& req) {
    if (!req.is_object()) throw BadRequest("a command is a JSON object");
    const std::string cmd = NeedString(req, "cmd");
    if (cmd == "status")
      return Json{{"ok", true},
                  {"port", port},
                  {"control_port", controlPort},
                  {"balance", options.balance},
                  {"sessions", SessionsJson()},
                  {"frames", frameNo},
                  {"delivers", delivers.size()}};
    if (cmd == "accounts") return Accounts(req);
    if (cmd == "ack-mode") return AckMode(req);
    if (cmd == "ack-modes") return Json{{"ok", true}, {"rules", RulesJson()}};
    if (cmd == "balance") {
      // Without "set" the balance is only reported.
      if (auto v = OptInt(req, "set", kI32Min, kI32Max)) options.balance = static_cast<std::int32_t>(*v);
      return Json{{"ok", true}, {"balance", options.balance}};
    }
    if (cmd == "deliver") return Deliver(req);
    if (cmd == "delivers") return Json{{"ok", true}, {"delivers", delivers}};
    if (cmd == "frames") {
      // Returns the entries numbered above since, e.g. since 5 returns entry 6 onward; numbering
      // is not reset by "clear".
      const auto since = static_cast<std::uint64_t>(
          OptInt(req, "since", 0, std::numeric_limits<std::int64_t>::max()).value_or(0));
      Json list = Json::array();
      for (const Json& f : frames)
        if (f.at("n").get<std::uint64_t>() > since) list.push_back(f);
      return Json{{"ok", true}, {"frames", list}};
    }
    if (cmd == "inject") return Inject(req);
    if (cmd == "clear") {
      // frameNo is left as it is, so numbers stay unique across a clear.
      frames.clear();
      delivers.clear();
      return Json{{"ok", true}};
    }
    if (cmd == "quit") {
      // The loop ends at its next check; the answer is still buffered and is sent after the loop.
      stop = true;
      return Json{{"ok", true}};
    }
    throw BadRequest("unknown command: " + cmd);
  }

  // ---- loop ------------------------------------------------------------------------

  void Run(GatewaySim& owner, int stopFd) {
    std::vector<pollfd> fds;
    std::vector<int> sessionIds;
    while (!stop) {
      Clock::time_point now = Clock::now();
      // Due acks are moved first so their sessions ask for POLLOUT in this round.
      MoveDueDelayed(now);

      // wake becomes the earliest of the next delayed ack and the next chunk not yet due; without
      // either, poll waits with no time limit.
      std::optional<Clock::time_point> wake;
      if (!delayed.empty()) wake = delayed.begin()->first;
      fds.clear();
      sessionIds.clear();
      // Fixed layout: index 0 stop descriptor, 1 gateway listener, 2 control listener, then the
      // sessions in sessionIds order, then the control connections.
      fds.push_back(pollfd{stopFd, POLLIN, 0});
      fds.push_back(pollfd{listenFd.get(), POLLIN, 0});
      fds.push_back(pollfd{controlFd.get(), POLLIN, 0});
      for (auto& [id, s] : sessions) {
        short events = POLLIN;
        if (Ready(s, now))
          events |= POLLOUT;
        else if (!s.out.empty() && (!wake || s.out.front().notBefore < *wake))
          wake = s.out.front().notBefore;
        fds.push_back(pollfd{s.fd.get(), events, 0});
        sessionIds.push_back(id);
      }
      for (ControlConn& c : controls)
        fds.push_back(pollfd{c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});

      int timeout = -1;
      if (wake) {
        // Rounded up so poll does not return just before the time is due, e.g. 2.3 ms becomes 3;
        // capped at 60 s.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(Errno("poll"));
      }
      // A negative stopFd is ignored by poll, so without one only "quit" ends the loop.
      if (stopFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
      if (fds[1].revents & POLLIN) Accept();
      if (fds[2].revents & POLLIN) AcceptControl();

      // The session is looked up again after each step because OnWritable or OnReadable may have
      // erased it.
      for (std::size_t k = 0; k < sessionIds.size(); ++k) {
        const short rev = fds[3 + k].revents;
        if (!rev) continue;
        auto it = sessions.find(sessionIds[k]);
        if (it == sessions.end()) continue;
        if (rev & POLLOUT) OnWritable(it->second);
        it = sessions.find(sessionIds[k]);
        if (it == sessions.end()) continue;
        if (rev & (POLLIN | POLLHUP | POLLERR)) OnReadable(it->second);
      }

      // Controls accepted during this round have no poll entry yet.
      const std::size_t polled = fds.size() - 3 - sessionIds.size();
      // Connections left out of kept are destroyed here, which closes their sockets.
      std::vector<ControlConn> kept;
      for (std::size_t k = 0; k < controls.size(); ++k) {
        ControlConn& c = controls[k];
        bool alive = true;
        if (k < polled) {
          const short rev = fds[3 + sessionIds.size() + k].revents;
          if (rev & (POLLIN | POLLHUP | POLLERR)) alive = OnControlReadable(owner, c);
          // The answers produced by a read are sent in the same round, without waiting for
          // POLLOUT.
          if (alive && !c.out.empty()) alive = OnControlWritable(c);
          else if (alive && c.closeWhenFlushed) alive = false;
        }
        if (alive) kept.push_back(std::move(c));
      }
      controls = std::move(kept);
    }
    // A "quit" answer is still owed; it is short, so one send normally carries it.
    for (ControlConn& c : controls)
      if (!c.out.empty()) ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
  }
};

// Only stores the options; no socket exists until Open.
GatewaySim::GatewaySim(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
GatewaySim::~GatewaySim() = default;

// Throws std::runtime_error when either address cannot be bound; the port getters are meaningful
// only after this succeeds.
void GatewaySim::Open() {
  impl_->listenFd = Listen(impl_->options.bind, impl_->options.port, impl_->port);
  impl_->controlFd = Listen(impl_->options.bind, impl_->options.controlPort, impl_->controlPort);
}

std::uint16_t GatewaySim::port() const { return impl_->port; }
std::uint16_t GatewaySim::controlPort() const { return impl_->controlPort; }

// Blocks until "quit" or until stopFd becomes readable, hangs up or errors; a poll failure other
// than EINTR throws.
void GatewaySim::Run(int stopFd) { impl_->Run(*this, stopFd); }

// BadRequest and JSON type or access errors become an ok:false answer with the error text; any
// other exception passes on to the caller.
nlohmann::json GatewaySim::Handle(const nlohmann::json& request) {
  try {
    return impl_->Dispatch(request);
  } catch (const BadRequest& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  } catch (const Json::exception& e) {
    return Json{{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
  }
}

}  // namespace kivo::smsgw
