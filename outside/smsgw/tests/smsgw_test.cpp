// Drives smsgw-sim, started as a child process on free ports, with a small client built
// on the Wirepack exports (the client side of the wire) and with its control port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/wirepack/wirepack.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough for a loaded CI machine; each wait ends as soon as its condition holds.
constexpr auto kWait = 10s;

int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// Reads into buf until pred(buf) holds, the peer closes or the wait ends.
bool ReadUntil(int fd, std::string& buf, const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds wait = kWait, bool* closed = nullptr) {
  // The deadline is fixed once, so several short reads together still wait at most `wait`. If pred
  // already holds for buf, the function returns true without reading.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!pred(buf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout, or an error such as EINTR, just loops back to recompute the time left. Only
    // the deadline or a read ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    // A read of 0 (peer closed) or an error marks the line closed. Bytes past what pred needed
    // stay in buf for the next call.
    if (n <= 0) {
      if (closed) *closed = true;
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

// The simulator as a child process on free ports.
class Sim {
 public:
  // Both ports are passed as 0 so the simulator picks free ones, which lets tests run side by
  // side. The extra arguments follow and can override them.
  explicit Sim(std::vector<std::string> extra = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {SMSGW_SIM_PATH, "--port", "0", "--control-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    // In the child, standard output is redirected to the pipe's write end so the parent can read
    // the "listening" line.
    if (pid_ == 0) {
      // A test that dies must not leave the simulator holding the test runner's output.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // execv needs mutable char*. data() on a non-const std::string provides it, and the strings
      // in args outlive the call.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Closing the parent's write end lets ReadUntil see end-of-file if the child exits or fails to
    // exec before printing.
    outFd_ = out[0];
    std::string line;
    unsigned p = 0, c = 0;
    // Waits up to kWait for the first line, and both numbers must parse. On failure the child is
    // reaped here, because a throwing constructor never reaches the destructor.
    if (!ReadUntil(outFd_, line, [](const std::string& b) { return b.find('\n') != std::string::npos; }) ||
        std::sscanf(line.c_str(), "listening %u control %u", &p, &c) != 2) {
      Terminate();
      ::close(outFd_);
      throw std::runtime_error("simulator did not start: " + line);
    }
    port = static_cast<std::uint16_t>(p);
    controlPort = static_cast<std::uint16_t>(c);
  }
  ~Sim() {
    // pid_ is -1 after an explicit Terminate, so a simulator is never signalled or waited for
    // twice.
    if (pid_ > 0) Terminate();
    if (outFd_ >= 0) ::close(outFd_);
  }
  // SIGTERM and the exit status.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Uses the shell convention: the exit code if the process exited, otherwise 128 + signal
    // number (death by SIGKILL gives 137). Tests expect 0, meaning the simulator handled SIGTERM
    // and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Each request uses its own connection and is sent as a single JSON line. Only the text up to
  // the first newline of the answer is parsed, and no answer within kWait throws.
  Json Control(const Json& request) const {
    const int fd = ConnectTo(controlPort);
    const std::string line = request.dump() + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string in;
    const bool got = ReadUntil(fd, in, [](const std::string& b) { return b.find('\n') != std::string::npos; });
    ::close(fd);
    if (!got) throw std::runtime_error("no control answer");
    return Json::parse(in.substr(0, in.find('\n')));
  }

  std::uint16_t port = 0, controlPort = 0;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// What the exports' callbacks hand over; they carry no context.
std::string g_packet;
// The frame is copied so that Client::Write(int32_t) can send it after the export has returned.
void OnPacket(const uint8_t* b, int32_t n) { g_packet.assign(reinterpret_cast<const char*>(b), n); }
// -100 is a sentinel that no test expects, so a parse that never calls back shows up as a wrong
// result.
int32_t g_loginResult = -100;
void OnLoginAck(int32_t r, int32_t, int32_t) { g_loginResult = r; }
struct SubmitAckSeen {
  std::u16string seq;
  int32_t code;
  std::u16string mobiles;
};
SubmitAckSeen g_submit;
void OnSubmitAck(const WpChar16* s, int32_t c, const WpChar16* m) { g_submit = {s, c, m}; }
// Holds the arguments in callback order: [0] seq id, [1] mobile, [2] receiver, [3] message text.
std::u16string g_deliver[4];
void OnDeliver(const WpChar16* s, const WpChar16* m, const WpChar16* r, const WpChar16* t) {
  g_deliver[0] = s;
  g_deliver[1] = m;
  g_deliver[2] = r;
  g_deliver[3] = t;
}
int32_t g_balance = 0;
void OnBalance(int32_t, int32_t b) { g_balance = b; }

// length is the header's value as received. When it is negative, body stays empty.
struct Frame {
  int32_t command = 0;
  int32_t length = 0;
  std::string body;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(body.data()); }
  int32_t size() const { return static_cast<int32_t>(body.size()); }
};

// A gateway client as the service would be: frames built and parsed by the codec.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(ConnectTo(port)) {}
  ~Client() { ::close(fd_); }

  // ASSERT in a void member returns only from Write, not from the test. MSG_NOSIGNAL makes a
  // closed peer show up as a short send instead of SIGPIPE.
  void Write(const std::string& frame) {
    ASSERT_EQ(static_cast<ssize_t>(frame.size()),
              ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL));
  }
  // rc must be WP_OK, because a failed encode leaves g_packet holding the previous frame.
  void Write(int32_t rc) {
    ASSERT_EQ(WP_OK, rc);
    Write(g_packet);
  }

  // The next frame; nullopt when none comes within the wait or the line closes.
  std::optional<Frame> Read(std::chrono::milliseconds wait = kWait) {
    // Waits for the 10-byte header first. buf_ keeps leftover bytes between calls, so frames that
    // arrive together in one read are not lost.
    if (!ReadUntil(fd_, buf_, [](const std::string& b) { return b.size() >= 10; }, wait, &closed_))
      return std::nullopt;
    Frame f;
    EXPECT_EQ(WP_OK, PbParseHeader(reinterpret_cast<const uint8_t*>(buf_.data()), 10, &f.command,
                                   &f.length));
    // A negative length cannot be skipped, so only the header is consumed and the Frame carries
    // the length as sent.
    if (f.length < 0) {  // only the header can be taken
      buf_.erase(0, 10);
      return f;
    }
    // For a header with length 258, this waits until buf_ holds 268 bytes, then cuts exactly that
    // frame off the front.
    const std::size_t total = 10 + static_cast<std::size_t>(f.length);
    if (!ReadUntil(fd_, buf_, [&](const std::string& b) { return b.size() >= total; }, wait, &closed_))
      return std::nullopt;
    f.body = buf_.substr(10, f.length);
    buf_.erase(0, total);
    return f;
  }

  // Reads the next frame and checks its command id.
  Frame Expect(int32_t command) {
    // Returns a default Frame (command 0, empty body) when nothing arrives. The caller keeps going
    // and then fails on the parse.
    std::optional<Frame> f = Read();
    if (!f) {
      ADD_FAILURE() << "no frame, expected command " << command;
      return {};
    }
    EXPECT_EQ(command, f->command);
    return *f;
  }

  // The third login field is fixed. The sentinel is reset after the frame arrives, so a parse
  // without a callback returns -100.
  int32_t Login(const char16_t* user, const char16_t* password) {
    Write(PbToLoginReq(user, password, u"800123", OnPacket));
    const Frame f = Expect(2);
    g_loginResult = -100;
    EXPECT_EQ(WP_OK, PbParseLoginAck(f.data(), f.size(), OnLoginAck));
    return g_loginResult;
  }

  // A heartbeat round trip: everything the simulator sent before its answer is read
  // first, and everything sent before it has been handled by the simulator.
  std::vector<Frame> Sync() {
    // The "{SYNC}" heartbeat is answered with command 10. Every frame read before that answer is
    // returned, so an empty result means the simulator sent nothing else in between.
    Write(PbToActiveReq(u"{SYNC}", OnPacket));
    std::vector<Frame> before;
    for (;;) {
      std::optional<Frame> f = Read();
      if (!f) {
        ADD_FAILURE() << "no ActiveAck";
        return before;
      }
      if (f->command == 10) return before;
      before.push_back(*f);
    }
  }

  // The predicate is always false, so only the peer closing or kWait ends the read, and the data
  // read is discarded. closed_ may already be set by an earlier Read.
  bool WaitClosed() {
    std::string rest;
    ReadUntil(fd_, rest, [](const std::string&) { return false; }, kWait, &closed_);
    return closed_;
  }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

SubmitAckSeen ParseSubmitAck(const Frame& f) {
  // The sentinel values make a parse that never calls back visible in the returned fields.
  g_submit = {u"?", -100, u"?"};
  EXPECT_EQ(WP_OK, PbParseSubmitAck(f.data(), f.size(), OnSubmitAck));
  return g_submit;
}

// Sender "alice" and short name "ACME" are fixed. The return code goes straight to Client::Write.
int32_t Submit(const char16_t* id, const char16_t* mobiles, const char16_t* msg = u"hello") {
  return PbToSubmitReq(id, u"alice", mobiles, msg, u"ACME", OnPacket);
}

// Runs smsgw-ctl with the arguments; exit status and standard output.
std::pair<int, std::string> RunCtl(const Sim& sim, const std::string& args) {
  // args is spliced into a shell command as written, so it splits on spaces. 2>&1 puts the error
  // messages into the captured output.
  const std::string cmd = std::string(SMSGW_CTL_PATH) + " --control-port " +
                          std::to_string(sim.controlPort) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // pclose gives a wait status. Anything other than a normal exit becomes -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(SmsgwSim, HelpDescribesBothPrograms) {
  // Each program must exit 0 on --help and mention --control-port in its text.
  for (const char* program : {SMSGW_SIM_PATH, SMSGW_CTL_PATH}) {
    FILE* p = ::popen((std::string(program) + " --help").c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(0, ::pclose(p));
    EXPECT_NE(std::string::npos, out.find("--control-port")) << program;
  }
}

TEST(SmsgwSim, LoginAcceptedOnlyForConfiguredAccounts) {
  // Login result 0 means accepted and 1 means refused. The account "u1:p1:x" checks that a colon
  // may appear in the password; "p1" alone, an unknown user and an empty user are all refused.
  // Each case uses a new connection.
  Sim sim({"--account", "u1:p1:x"});
  ASSERT_TRUE(sim.Control({{"cmd", "accounts"}, {"action", "add"}, {"user", "u2"}, {"password", "密码"}})["ok"]);
  struct Case {
    const char16_t* user;
    const char16_t* password;
    int32_t expected;
  };
  const Case cases[] = {{u"u1", u"p1:x", 0}, {u"u1", u"p1", 1}, {u"u2", u"密码", 0}, {u"nobody", u"p1:x", 1},
                        {u"", u"", 1}};
  for (const Case& c : cases) {
    Client client(sim.port);
    EXPECT_EQ(c.expected, client.Login(c.user, c.password));
  }
  // The frame log masks the password.
  const Json frames = sim.Control({{"cmd", "frames"}})["frames"];
  bool sawLogin = false;
  for (const Json& f : frames) {
    if (f.value("name", "") != "LoginReq") continue;
    sawLogin = true;
    EXPECT_EQ("***", f["body"]["password"]);
  }
  EXPECT_TRUE(sawLogin);
}

TEST(SmsgwSim, RequestsBeforeLoginAreNotAnswered) {
  Sim sim({"--account", "u:p"});
  Client client(sim.port);
  // The submit and the balance query are sent before login. Login's Expect(2) would fail if either
  // had been answered, and the empty Sync shows that they were not queued for later either.
  client.Write(Submit(u"{S0}", u"13800000001"));
  client.Write(PbToQueryBalanceReq(u"{B0}", u"800123", OnPacket));
  EXPECT_EQ(0, client.Login(u"u", u"p"));  // the login answer is the first frame
  EXPECT_TRUE(client.Sync().empty());
}

TEST(SmsgwSim, HeartbeatAndBalance) {
  Sim sim({"--account", "u:p", "--balance", "42"});
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  EXPECT_TRUE(client.Sync().empty());

  // 42 comes from the command line. 0 and -3 are then set through the control port and must reach
  // the client unchanged.
  for (int32_t balance : {42, 0, -3}) {
    if (balance != 42) {
      ASSERT_TRUE(sim.Control({{"cmd", "balance"}, {"set", balance}})["ok"]);
    }
    client.Write(PbToQueryBalanceReq(u"{B}", u"800123", OnPacket));
    const Frame f = client.Expect(8);
    g_balance = -100;
    ASSERT_EQ(WP_OK, PbParseQueryBalanceAck(f.data(), f.size(), OnBalance));
    EXPECT_EQ(balance, g_balance);
  }
}

TEST(SmsgwSim, SubmitIsAnsweredWithItsSeqIdAndMobiles) {
  Sim sim({"--account", "u:p"});
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  // The mobiles text is echoed exactly, including a trailing ";" and an empty list, which is still
  // answered.
  for (const char16_t* mobiles : {u"13800000001", u"13800000001;13800000002;", u""}) {
    client.Write(Submit(u"{S1}", mobiles, u"你好"));
    const SubmitAckSeen ack = ParseSubmitAck(client.Expect(4));
    EXPECT_EQ(u"{S1}", ack.seq);
    EXPECT_EQ(0, ack.code);
    EXPECT_EQ(mobiles, ack.mobiles);
  }
}

// The default code is 2 and mobile B gets 7, so one submit to "A;B;C" gets two acks. The default
// group "A;C" comes first and "B" second, both with the same seq id.
TEST(SmsgwSim, AckCodePerMobileSplitsTheAnswer) {
  Sim sim({"--account", "u:p"});
  ASSERT_TRUE(sim.Control({{"cmd", "ack-mode"}, {"code", 2}})["ok"]);
  ASSERT_TRUE(sim.Control({{"cmd", "ack-mode"}, {"code", 7}, {"mobile", "B"}})["ok"]);
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  client.Write(Submit(u"{S2}", u"A;B;C"));
  const std::vector<Frame> acks = client.Sync();
  ASSERT_EQ(2u, acks.size());
  const SubmitAckSeen first = ParseSubmitAck(acks[0]);
  EXPECT_EQ(2, first.code);
  EXPECT_EQ(u"A;C", first.mobiles);
  const SubmitAckSeen second = ParseSubmitAck(acks[1]);
  EXPECT_EQ(7, second.code);
  EXPECT_EQ(u"B", second.mobiles);
  EXPECT_EQ(u"{S2}", second.seq);
}

// The one-shot "next" rule takes precedence over the per-mobile "none" rule. After it is used, N2
// is withheld by the mobile rule and N3 by the message rule. N4 then falls back to the default
// code 0.
TEST(SmsgwSim, NoAckForAMobileOrAMessageOrTheNextSubmit) {
  Sim sim({"--account", "u:p"});
  ASSERT_TRUE(sim.Control({{"cmd", "ack-mode"}, {"none", true}, {"mobile", "M"}})["ok"]);
  ASSERT_TRUE(sim.Control({{"cmd", "ack-mode"}, {"none", true}, {"msg", "silent"}})["ok"]);
  ASSERT_TRUE(sim.Control({{"cmd", "ack-mode"}, {"code", 9}, {"next", true}})["ok"]);
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));

  client.Write(Submit(u"{N1}", u"M"));  // the one-shot rule comes first
  std::vector<Frame> got = client.Sync();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(9, ParseSubmitAck(got[0]).code);

  client.Write(Submit(u"{N2}", u"M"));
  client.Write(Submit(u"{N3}", u"X", u"silent"));
  EXPECT_TRUE(client.Sync().empty());

  client.Write(Submit(u"{N4}", u"X"));  // back to the default
  got = client.Sync();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, ParseSubmitAck(got[0]).code);

  bool withheld = false;
  const Json frames = sim.Control({{"cmd", "frames"}})["frames"];
  // A withheld ack appears in the frame log as an event carrying the submit's seq id.
  for (const Json& f : frames)
    withheld |= f.value("event", "") == "ack withheld" && f.value("seq_id", "") == "{N3}";
  EXPECT_TRUE(withheld);
}

// Only "SLOW" is delayed by 800 ms, so the ack for D2, sent later, arrives first. The elapsed time
// shows the delay was actually applied.
TEST(SmsgwSim, DelayedAckComesAfterLaterImmediateOnes) {
  Sim sim({"--account", "u:p"});
  ASSERT_TRUE(sim.Control({{"cmd", "ack-mode"}, {"delay_ms", 800}, {"mobile", "SLOW"}})["ok"]);
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  const auto start = std::chrono::steady_clock::now();
  client.Write(Submit(u"{D1}", u"SLOW"));
  client.Write(Submit(u"{D2}", u"FAST"));
  EXPECT_EQ(u"{D2}", ParseSubmitAck(client.Expect(4)).seq);
  EXPECT_EQ(u"{D1}", ParseSubmitAck(client.Expect(4)).seq);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

TEST(SmsgwSim, AckModeRefusesBadRequests) {
  Sim sim;
  // Each request must get ok false together with an error string. This covers a wrong type, a
  // negative delay, "next" combined with a mobile, an unknown or missing cmd, an unknown inject
  // kind, and an inject while no client is connected.
  const Json bad[] = {
      {{"cmd", "ack-mode"}, {"code", "two"}},
      {{"cmd", "ack-mode"}, {"delay_ms", -1}},
      {{"cmd", "ack-mode"}, {"mobile", "A"}, {"next", true}},
      {{"cmd", "nonsense"}},
      {{"nocmd", 1}},
      {{"cmd", "inject"}, {"kind", "split"}},  // nobody connected
      {{"cmd", "inject"}, {"kind", "teleport"}},
  };
  for (const Json& req : bad) {
    const Json answer = sim.Control(req);
    EXPECT_FALSE(answer["ok"]) << req.dump();
    EXPECT_TRUE(answer["error"].is_string()) << req.dump();
  }
}

TEST(SmsgwSim, DeliverIsSentAndItsAckRecorded) {
  Sim sim({"--account", "u:p"});
  // A deliver is refused until a client has logged in.
  EXPECT_EQ("no logged-in client", sim.Control({{"cmd", "deliver"}, {"mobile", "1"}, {"msg", "x"}})["error"]);
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  const Json sent = sim.Control(
      {{"cmd", "deliver"}, {"mobile", "13900000000"}, {"to", "10690001"}, {"msg", "来信 \U0001F600"}});
  ASSERT_TRUE(sent["ok"]);
  const Frame f = client.Expect(5);
  ASSERT_EQ(WP_OK, PbParseDeliverReq(f.data(), f.size(), OnDeliver));
  EXPECT_EQ(u"13900000000", g_deliver[1]);
  EXPECT_EQ(u"10690001", g_deliver[2]);
  EXPECT_EQ(u"来信 \U0001F600", g_deliver[3]);
  // The DeliverAck echoes the seq id the simulator chose. Sync makes sure the ack has been handled
  // before the "delivers" record is read.
  client.Write(PbToDeliverAck(g_deliver[0].c_str(), 0, OnPacket));
  client.Sync();
  const Json delivers = sim.Control({{"cmd", "delivers"}})["delivers"];
  ASSERT_EQ(1u, delivers.size());
  EXPECT_EQ(sent["seq_id"], delivers[0]["seq_id"]);
  EXPECT_EQ(0, delivers[0]["result"]);
}

TEST(SmsgwSim, SplitFrameArrivesWhole) {
  Sim sim({"--account", "u:p"});
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  // The frame is written in 4 pieces 50 ms apart. Client::Read must reassemble it, and the empty
  // Sync shows that no stray bytes were left.
  const Json answer = sim.Control({{"cmd", "inject"}, {"kind", "split"}, {"pieces", 4},
                                   {"pause_ms", 50}, {"msg", "in pieces"}});
  ASSERT_TRUE(answer["ok"]);
  EXPECT_EQ(4, answer["writes"]);
  const Frame f = client.Expect(5);
  ASSERT_EQ(WP_OK, PbParseDeliverReq(f.data(), f.size(), OnDeliver));
  EXPECT_EQ(u"in pieces", g_deliver[3]);
  EXPECT_TRUE(client.Sync().empty());  // nothing left over from the pieces
}

TEST(SmsgwSim, FaultyFramesAreSentAsAsked) {
  Sim sim({"--account", "u:p"});
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));

  // Unknown command ids, including a negative one, still arrive with a non-negative body length,
  // so the stream stays in step.
  for (int32_t id : {99, -5}) {
    ASSERT_TRUE(sim.Control({{"cmd", "inject"}, {"kind", "unknown-id"}, {"id", id}})["ok"]);
    const Frame f = client.Expect(id);
    EXPECT_GT(f.length, 0);
  }
  ASSERT_TRUE(sim.Control({{"cmd", "inject"}, {"kind", "garbage"}})["ok"]);
  // The garbage is framed as a DeliverReq with a body that does not parse. The later Sync shows
  // the framing itself was intact.
  const Frame garbage = client.Expect(5);
  EXPECT_EQ(WP_E_MALFORMED, PbParseDeliverReq(garbage.data(), garbage.size(), OnDeliver));
  EXPECT_TRUE(client.Sync().empty());  // the stream is still in step

  ASSERT_TRUE(sim.Control({{"cmd", "inject"}, {"kind", "negative-length"}})["ok"]);
  const Frame negative = client.Expect(5);
  EXPECT_EQ(-1, negative.length);

  ASSERT_TRUE(sim.Control({{"cmd", "inject"}, {"kind", "close"}})["ok"]);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(SmsgwSim, BadClientInputIsLoggedAndHandled) {
  Sim sim({"--account", "u:p"});
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  // A SubmitReq whose body is no message: no answer, the session stays.
  std::string garbage = {0, 1, 0, 0, 0, 3, 0, 0, 0, 4};
  garbage += std::string(4, '\xff');
  client.Write(garbage);
  EXPECT_TRUE(client.Sync().empty());
  // A negative body length cannot be skipped: the simulator closes the connection.
  client.Write(std::string{0, 1, 0, 0, 0, 3, '\xff', '\xff', '\xff', '\xff'});
  EXPECT_TRUE(client.WaitClosed());

  std::vector<std::string> errors;
  const Json frames = sim.Control({{"cmd", "frames"}})["frames"];
  for (const Json& f : frames)
    if (f.contains("error")) errors.push_back(f["error"]);
  // Exactly these two errors are logged, in the order they were sent.
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ("malformed body, dropped", errors[0]);
  EXPECT_EQ("negative body length, closing", errors[1]);
}

TEST(SmsgwSim, FrameLogRecordsBothDirections) {
  Sim sim({"--account", "u:p"});
  {
    // The client is scoped so that its connection closes before the log is read. The closing event
    // may or may not appear yet.
    Client client(sim.port);
    ASSERT_EQ(0, client.Login(u"u", u"p"));
    client.Write(Submit(u"{F1}", u"13800000001", u"短信"));
    client.Expect(4);
  }
  const Json frames = sim.Control({{"cmd", "frames"}})["frames"];
  std::vector<std::string> seen;
  for (const Json& f : frames)
    seen.push_back(f.contains("dir") ? f["dir"].get<std::string>() + " " + f["name"].get<std::string>()
                                     : f["event"].get<std::string>());
  // The closing event races the control request, so only the frames are checked in full.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{"connected", "in LoginReq", "out LoginAck", "in SubmitReq",
                                      "out SubmitAck"}),
            std::vector<std::string>(seen.begin(), seen.begin() + 5));
  EXPECT_EQ("短信", frames[3]["body"]["msg"]);
  EXPECT_EQ("{F1}", frames[4]["body"]["seq_id"]);
  // "since" returns only later entries.
  const Json later = sim.Control({{"cmd", "frames"}, {"since", frames[3]["n"]}})["frames"];
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(frames[4]["n"], later[0]["n"]);
}

// smsgw-ctl exit codes: 0 for success, 1 when the simulator refuses a request, 2 for bad arguments
// such as "many" or an option the command does not take. "quit" is accepted, and SIGTERM
// afterwards still ends with status 0.
TEST(SmsgwSim, CtlSendsCommandsAndReportsFailures) {
  Sim sim;
  auto [rc, out] = RunCtl(sim, "balance --set 77");
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ(77, Json::parse(out)["balance"]);
  std::tie(rc, out) = RunCtl(sim, "ack-mode --code -1 --delay-ms 20 --mobile 139");
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ(-1, Json::parse(out)["rules"]["mobiles"]["139"]["code"]);
  std::tie(rc, out) = RunCtl(sim, "accounts add --user bob --password secret");
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ(Json::array({"bob"}), Json::parse(out)["users"]);
  std::tie(rc, out) = RunCtl(sim, "deliver --mobile 1 --msg x");
  EXPECT_EQ(1, rc) << out;  // refused: nobody logged in
  EXPECT_NE(std::string::npos, out.find("no logged-in client"));
  std::tie(rc, out) = RunCtl(sim, "balance --set many");
  EXPECT_EQ(2, rc) << out;
  std::tie(rc, out) = RunCtl(sim, "frames --code 1");
  EXPECT_EQ(2, rc) << out;
  std::tie(rc, out) = RunCtl(sim, "quit");
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ(0, sim.Terminate());
}

// SIGTERM with a logged-in client must end with status 0 and close that client's connection.
TEST(SmsgwSim, TermSignalEndsCleanly) {
  Sim sim({"--account", "u:p"});
  Client client(sim.port);
  ASSERT_EQ(0, client.Login(u"u", u"p"));
  EXPECT_EQ(0, sim.Terminate());
  EXPECT_TRUE(client.WaitClosed());
}
