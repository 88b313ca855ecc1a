/*
 * Implements the length-prefixed JSON framing and the socket calls that carry it. EncodeFrame
 * builds a frame for WriteAll to send. On the reading side, a FrameDecoder buffers stream bytes
 * and yields whole frames, while ReadFrame pulls exactly one frame off a socket and passes it
 * through a decoder for the size and object checks. Every socket wait goes through WaitFor, which
 * polls only for the time left before one steady-clock deadline, so retries never extend it.
 */
#include "outside/kivosdk/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo::kivowire {

namespace {

// Gives poll a timeout of 0 once the deadline has passed, so poll only checks readiness. Caps it
// at 1,000,000 ms so it fits an int; a deadline 2.5 s ahead gives 2500.
int MillisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1'000'000) return 1'000'000;
  return static_cast<int>(left.count());
}

// Waits for `events` on fd; false when the deadline passed first.
bool WaitFor(int fd, short events, Deadline deadline) {
  // Loops only when a signal interrupts poll, recomputing the time left on each pass.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the following read or write report it
  }
}

}  // namespace

std::string EncodeFrame(const Json& message) {
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Checked before the cast below, so the length always fits the 32-bit prefix.
  if (body.size() > kMaxFrameBody) throw ProtocolError("frame too long");
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Most significant byte first: a 300-byte body gives 0x00 0x00 0x01 0x2C.
  frame.push_back(static_cast<char>((n >> 24) & 0xff));
  frame.push_back(static_cast<char>((n >> 16) & 0xff));
  frame.push_back(static_cast<char>((n >> 8) & 0xff));
  frame.push_back(static_cast<char>(n & 0xff));
  frame += body;
  return frame;
}

void FrameDecoder::Append(const char* data, std::size_t size) {
  // Once every buffered byte is consumed, the string is reset before appending, so whole-frame
  // traffic never grows it.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(data, size);
}

bool FrameDecoder::Next(Json& out) {
  // False leaves the buffer untouched, so a later Append can complete the prefix.
  if (Buffered() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                    (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // Rejects an oversized length before its body arrives, so a bad prefix cannot make the buffer
  // grow toward it.
  if (n > kMaxFrameBody) throw ProtocolError("frame too long");
  if (Buffered() < 4 + std::size_t{n}) return false;
  std::string_view body(buffer_.data() + start_ + 4, n);
  // Parsed before the buffer is compacted below, which moves the bytes under `body`.
  Json parsed = Json::parse(body, nullptr, false);
  // The frame is consumed before the object check, so after that ProtocolError the decoder sits at
  // the next frame.
  start_ += 4 + std::size_t{n};
  // Compacts only once over 64 KiB is consumed and that is more than half the buffer, which keeps
  // copying rare.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  if (parsed.is_discarded() || !parsed.is_object()) throw ProtocolError("frame is not a JSON object");
  out = std::move(parsed);
  return true;
}

IoResult WriteAll(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps even a
    // blocking socket from waiting past the deadline.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return IoResult::kTimeout;
      continue;
    }
    // A zero return or any other error counts as closed.
    return IoResult::kClosed;
  }
  return IoResult::kOk;
}

IoResult ReadFrame(int fd, Json& out, Deadline deadline) {
  FrameDecoder decoder;
  char chunk[4096];
  std::size_t want = 4;  // never read past the frame: the next one belongs to the caller
  std::string frame;
  while (frame.size() < want) {
    if (!WaitFor(fd, POLLIN, deadline)) return IoResult::kTimeout;
    std::size_t ask = std::min(sizeof chunk, want - frame.size());
    // EAGAIN after a wakeup just loops back to the deadline-bounded wait.
    ssize_t n = ::recv(fd, chunk, ask, MSG_DONTWAIT);
    if (n > 0) {
      frame.append(chunk, static_cast<std::size_t>(n));
      if (frame.size() == 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
        std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        if (len > kMaxFrameBody) throw ProtocolError("frame too long");
        // Reads stop at exactly the frame: a 10-byte body makes want 14.
        want = 4 + std::size_t{len};
      }
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return IoResult::kClosed;
  }
  // A zero-length body ends the loop at 4 bytes and is rejected by the decoder as not an object.
  decoder.Append(frame.data(), frame.size());
  if (!decoder.Next(out)) throw ProtocolError("incomplete frame");
  return IoResult::kOk;
}

int ConnectTcp(const std::string& host, std::uint16_t port, Deadline deadline,
               std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (error) *error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  std::string last = "no address";
  int fd = -1;
  // All addresses share one deadline, so a slow first address can leave the rest only an immediate
  // poll.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      last = std::strerror(errno);
      continue;
    }
    int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    // Writability marks completion of a non-blocking connect; SO_ERROR holds the outcome and is
    // copied into errno for the shared failure path.
    if (r < 0 && errno == EINPROGRESS) {
      if (!WaitFor(s, POLLOUT, deadline)) {
        last = "connect timed out";
        ::close(s);
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
      r = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (r < 0) {
      last = std::strerror(errno);
      ::close(s);
      continue;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(found);
  // Only the last attempt's reason is reported; on success the caller owns fd.
  if (fd < 0 && error) *error = last;
  return fd;
}

}  // namespace kivo::kivowire
