// smsgw-probe: a small gateway client for demonstrations. Logs in, sends the requests
// given on the command line and prints every frame the gateway sends back, answering
// each DeliverReq with a DeliverAck, until the line has been quiet for --wait-ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "outside/wirepack/wirepack.h"
#include "platform/codepage/codepage.h"

namespace {

using kivo::codepage::Utf16ToUtf8;
using kivo::codepage::Utf8ToUtf16;

constexpr const char* kUsage = R"(Usage: smsgw-probe --user U --password P [options]

Connects to an SMS gateway (smsgw-sim), logs in, sends the requests below in order and
prints every frame it receives, answering each DeliverReq with a DeliverAck. Ends when
nothing has arrived for --wait-ms, or when the gateway closes the connection.

Options:
  --host ADDR            gateway IPv4 address (default 127.0.0.1)
  --port N               gateway port (default 9899)
  --user U, --password P the account
  --kivo-number N        enterprise number sent with the login (default empty)
  --submit ID:MOBILES:TEXT
                         send a SubmitReq (repeatable)
  --balance              send a QueryBalanceReq
  --active               send an ActiveReq
  --wait-ms N            quiet time before ending (default 1000)
  --help                 this text
)";

// The codec's encode functions hand their output to a callback with no user context, so OnPacket
// parks each encoded frame here. Each PbTo* call overwrites it, and Link::Send transmits whatever
// the last encode left, so every encode must be followed by its own Send before the next encode.
std::string g_frame;  // the codec's callbacks carry no context
void OnPacket(const uint8_t* b, int32_t n) { g_frame.assign(reinterpret_cast<const char*>(b), n); }

std::string U8(const WpChar16* t) { return Utf16ToUtf8(t); }

void OnLoginAck(int32_t r, int32_t phs, int32_t normal) {
  std::cout << "recv LoginAck result=" << r << " phs_limit=" << phs << " normal_limit=" << normal << "\n";
}
void OnSubmitAck(const WpChar16* s, int32_t c, const WpChar16* m) {
  std::cout << "recv SubmitAck seq=" << U8(s) << " code=" << c << " mobiles=" << U8(m) << "\n";
}
// OnDeliver saves the sequence here so main can echo it in the DeliverAck after the parse returns;
// it holds only the most recent DeliverReq.
std::u16string g_deliverSeq;
void OnDeliver(const WpChar16* s, const WpChar16* m, const WpChar16* r, const WpChar16* t) {
  g_deliverSeq = s;
  std::cout << "recv DeliverReq seq=" << U8(s) << " mobile=" << U8(m) << " receiver=" << U8(r)
            << " msg=" << U8(t) << "\n";
}
void OnActive() { std::cout << "recv ActiveAck\n"; }
void OnBalance(int32_t r, int32_t b) { std::cout << "recv QueryBalanceAck result=" << r << " balance=" << b << "\n"; }

// Owns the connected socket and closes it on destruction. It also buffers received bytes so whole
// frames can be cut out of the TCP byte stream with Fill and Take.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link() { ::close(fd_); }
  // rc is the result of the encode that filled g_frame. Nothing is sent unless it is WP_OK. A
  // short write counts as failure, and MSG_NOSIGNAL turns a write to a closed peer into an error
  // return instead of a SIGPIPE.
  bool Send(int32_t rc, const std::string& what) {
    if (rc != WP_OK) {
      std::cout << "codec refused " << what << " (" << rc << ")\n";
      return false;
    }
    if (::send(fd_, g_frame.data(), g_frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(g_frame.size())) {
      std::cout << "write failed: " << std::strerror(errno) << "\n";
      return false;
    }
    std::cout << "sent " << what << "\n";
    return true;
  }
  // Reads until n bytes are buffered; false on close or quiet time.
  bool Fill(std::size_t n, int waitMs) {
    // Each poll waits up to waitMs afresh, so the quiet time restarts after every chunk that
    // arrives; it bounds the gap between reads, not the total wait.
    while (buf_.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, waitMs);
      if (r < 0 && errno == EINTR) continue;
      // A timeout returns false but keeps any partial bytes in buf_.
      if (r == 0) return false;
      char tmp[4096];
      const ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      // Zero means the gateway closed in order; a negative result is treated the same way.
      if (got <= 0) {
        std::cout << "connection closed by the gateway\n";
        closed_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Callers Fill(n) first. If fewer bytes are buffered, substr and erase clamp and return what is
  // there.
  std::string Take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace

// Requests go out in a fixed order: LoginReq, every --submit in command-line order,
// QueryBalanceReq, then ActiveReq. None of them waits for a reply; all answers are read afterwards
// in one receive loop.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", user, password, kivoNumber;
  long port = 9899, waitMs = 1000;
  bool balance = false, active = false, haveUser = false, havePassword = false;
  std::vector<std::string> submits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--balance") { balance = true; continue; }
    if (arg == "--active") { active = true; continue; }
    // Every remaining option takes a value, so an unknown last argument is reported as a missing
    // value rather than as unknown.
    if (i + 1 >= argc) {
      std::cerr << "smsgw-probe: missing value after " << arg << "\n";
      return 2;
    }
    const std::string v = argv[++i];
    // strtol yields 0 for non-numeric text, which the port check below rejects; a --wait-ms of 0
    // makes each poll return at once.
    if (arg == "--host") host = v;
    else if (arg == "--port") port = std::strtol(v.c_str(), nullptr, 10);
    else if (arg == "--user") { user = v; haveUser = true; }
    else if (arg == "--password") { password = v; havePassword = true; }
    else if (arg == "--kivo-number") kivoNumber = v;
    else if (arg == "--submit") submits.push_back(v);
    else if (arg == "--wait-ms") waitMs = std::strtol(v.c_str(), nullptr, 10);
    else {
      std::cerr << "smsgw-probe: unknown option " << arg << "\n";
      return 2;
    }
  }
  if (!haveUser || !havePassword || port <= 0 || port > 65535 || waitMs < 0) {
    std::cerr << "smsgw-probe: --user and --password are needed; see --help\n";
    return 2;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // inet_pton accepts only a dotted IPv4 address, so host names fail here as a connect error.
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::cerr << "smsgw-probe: cannot connect to " << host << ":" << port << "\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  Link link(fd);
  std::cout << "connected " << host << ":" << port << "\n";

  const std::u16string u = Utf8ToUtf16(user), p = Utf8ToUtf16(password), k = Utf8ToUtf16(kivoNumber);
  link.Send(PbToLoginReq(u.c_str(), p.c_str(), k.c_str(), OnPacket), "LoginReq user=" + user);
  for (const std::string& s : submits) {
    // The first colon ends ID and the second ends MOBILES; TEXT is the rest and may contain
    // colons. For example, "7:555:a:b" gives id "7", mobiles "555" and text "a:b". With no colon
    // at all, the second find starts at npos and also returns npos.
    const auto a = s.find(':'), b = s.find(':', a == std::string::npos ? a : a + 1);
    // By this point the LoginReq and any earlier submits have already been sent.
    if (a == std::string::npos || b == std::string::npos) {
      std::cerr << "smsgw-probe: --submit wants ID:MOBILES:TEXT, got " << s << "\n";
      return 2;
    }
    const std::u16string id = Utf8ToUtf16(s.substr(0, a)), mobiles = Utf8ToUtf16(s.substr(a + 1, b - a - 1)),
                         text = Utf8ToUtf16(s.substr(b + 1));
    link.Send(PbToSubmitReq(id.c_str(), u.c_str(), mobiles.c_str(), text.c_str(), u"", OnPacket),
              "SubmitReq seq=" + s.substr(0, a) + " mobiles=" + s.substr(a + 1, b - a - 1));
  }
  if (balance) link.Send(PbToQueryBalanceReq(u"{BALANCE}", k.c_str(), OnPacket), "QueryBalanceReq");
  if (active) link.Send(PbToActiveReq(u"{ACTIVE}", OnPacket), "ActiveReq");

  const int wait = static_cast<int>(waitMs);
  // Each frame is a 10-byte header followed by a body of the length it declares. The loop ends
  // cleanly only when quiet time or a close happens before a header is complete.
  while (link.Fill(10, wait)) {
    const std::string header = link.Take(10);
    int32_t command = 0, length = 0;
    if (PbParseHeader(reinterpret_cast<const uint8_t*>(header.data()), 10, &command, &length) != WP_OK) {
      std::cout << "recv unreadable header; closing\n";
      return 1;
    }
    if (length < 0) {
      std::cout << "recv header command=" << command << " with negative length " << length << "; closing\n";
      return 1;
    }
    // A zero length returns true at once, so empty bodies reach the parsers.
    if (!link.Fill(static_cast<std::size_t>(length), wait)) {
      std::cout << "body of command " << command << " incomplete\n";
      return 1;
    }
    const std::string body = link.Take(static_cast<std::size_t>(length));
    const auto* data = reinterpret_cast<const uint8_t*>(body.data());
    int32_t rc = WP_OK;
    // The command numbers map to the parsers as follows: 2 is LoginAck, 4 SubmitAck, 5 DeliverReq,
    // 8 QueryBalanceAck and 10 ActiveAck.
    switch (command) {
      case 2: rc = PbParseLoginAck(data, length, OnLoginAck); break;
      case 4: rc = PbParseSubmitAck(data, length, OnSubmitAck); break;
      case 5:
        rc = PbParseDeliverReq(data, length, OnDeliver);
        // The DeliverAck, with code 0, goes out only after a successful parse, because only then
        // has OnDeliver stored the sequence it echoes.
        if (rc == WP_OK)
          link.Send(PbToDeliverAck(g_deliverSeq.c_str(), 0, OnPacket), "DeliverAck seq=" + U8(g_deliverSeq.c_str()));
        break;
      case 8: rc = PbParseQueryBalanceAck(data, length, OnBalance); break;
      case 10: rc = PbParseActiveAck(data, length, OnActive); break;
      default:
        std::cout << "recv command " << command << " length " << length << ", dropped\n";
    }
    // A bad body is dropped without ending the loop, since the header's length has already kept
    // the stream aligned on the next frame.
    if (rc != WP_OK) std::cout << "recv command " << command << " with a malformed body (" << rc << "), dropped\n";
  }
  // This is reached after quiet time or after the gateway closed the connection, and both end with
  // status 0.
  return 0;
}
