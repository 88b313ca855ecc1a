/*
 * Runs a blocking TCP client over POSIX sockets. Connect resolves Host:Port, tries each address
 * with a non-blocking connect bounded by ConnectTimeout, and then makes the socket blocking.
 * ReceiveChunk appends incoming bytes to buffer_, and head_ marks the first unread byte. Read,
 * TakeAvailable and Readable all use that buffer before the socket, and Consume moves head_
 * forward. Disconnect resets fd_, buffer_ and head_ together, so buffered bytes never outlive
 * their connection.
 */
#include "relaycore/tcpclient.h"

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
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/codepage/codepage.h"

namespace kivo::relay {

namespace {

std::string ErrnoText(int error) {
  return "Socket Error # " + std::to_string(error) + " " + std::strerror(error);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Milliseconds left before `deadline`; -1 waits without limit.
int Remaining(std::chrono::steady_clock::time_point deadline, bool unlimited) {
  if (unlimited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already passed clamps to 0, so poll returns at once rather than getting a negative
  // value, which would wait without limit.
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

TIdTCPClient::TIdTCPClient() = default;

TIdTCPClient::~TIdTCPClient() { Disconnect(); }

void TIdTCPClient::Connect() {
  // Drops any held socket and its leftover bytes before the new attempt.
  Disconnect();
  const std::string host = codepage::Utf16ToUtf8(Host);
  addrinfo hints{};
  hints.ai_family = IPv4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(Port);
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) throw EIdSocketError("Host not found: " + host + " (" + ::gai_strerror(rc) + ")");
  std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

  // Any negative ConnectTimeout means no limit; max(0, …) only keeps the unused deadline from
  // lying in the past.
  const bool unlimited = ConnectTimeout < 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ConnectTimeout));
  int lastError = ECONNREFUSED;
  // One deadline covers all addresses, so a slow first address uses up the time left for the later
  // ones.
  for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        ::close(fd);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, Remaining(deadline, unlimited));
      } while (ready < 0 && errno == EINTR);
      // A time-out throws at once and skips the remaining addresses, unlike a refusal, which moves
      // on to the next address.
      if (ready == 0) {
        ::close(fd);
        throw filelog::NamedFailure("EIdConnectTimeout", "Connect timed out.");
      }
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR holds the outcome of the pending connect; a failed poll's errno is used in its
      // place.
      if (ready < 0) error = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        lastError = error;
        ::close(fd);
        continue;
      }
    }
    // Blocking from here on; every read waits through poll with the read time-out.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // fd_ is set only on success, so Connected() stays false throughout the attempts.
    fd_ = fd;
    return;
  }
  throw EIdSocketError(ErrnoText(lastError));
}

void TIdTCPClient::Disconnect() noexcept {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  // Runs even with no socket, so a Disconnect always empties the buffer.
  buffer_.clear();
  head_ = 0;
}

void TIdTCPClient::Write(const std::vector<std::uint8_t>& bytes) {
  if (fd_ < 0) throw EIdSocketError("Not Connected");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer fail with an errno instead of raising SIGPIPE; the loop
    // resends the rest after a partial send.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EIdSocketError(ErrnoText(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
}

ssize_t TIdTCPClient::ReceiveChunk(int flags) {
  std::uint8_t chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, flags);
  if (n > 0) buffer_.insert(buffer_.end(), chunk, chunk + n);
  return n;
}

void TIdTCPClient::Consume(std::size_t count) {
  head_ += count;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

bool TIdTCPClient::Readable(int waitMs) {
  if (Buffered() > 0) return true;
  if (fd_ < 0) return true;  // the read reports it
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, std::max(waitMs, 0));
  } while (ready < 0 && errno == EINTR);
  // Also true when poll fails (-1), so the following read raises the error.
  return ready != 0;  // a failed poll too: the read reports it
}

std::size_t TIdTCPClient::TakeAvailable(std::size_t wanted) {
  // MSG_DONTWAIT stops the loop once the socket is empty; n == 0 (closed) also ends it.
  while (fd_ >= 0 && Buffered() < wanted) {
    const ssize_t n = ReceiveChunk(MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing more now, closed, or failed: Read reports the last two
  }
  return Buffered();
}

TIdTCPClient::ReadResult TIdTCPClient::Read(std::uint8_t* out, std::size_t count) {
  if (fd_ < 0) throw EIdSocketError("Not Connected");
  bool closed = false;
  while (Buffered() < count && !closed) {
    pollfd p{fd_, POLLIN, 0};
    // ReadTimeout bounds each wait, not the whole Read: every arrival starts a fresh wait.
    const int ready = ::poll(&p, 1, ReadTimeout < 0 ? -1 : ReadTimeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw EIdSocketError(ErrnoText(errno));
    }
    // Returns before Consume, so the bytes already received stay buffered for the next call.
    if (ready == 0) return ReadResult{0, true};
    const ssize_t n = ReceiveChunk(0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw EIdSocketError(ErrnoText(errno));
    }
    if (n == 0) closed = true;
  }
  // After a close with bytes left over, the partial count is returned instead of the failure.
  if (closed && Buffered() == 0)
    throw filelog::NamedFailure("EIdConnClosedGracefully", "Connection Closed Gracefully.");
  const std::size_t taken = std::min(count, Buffered());
  std::copy_n(BufferedData(), taken, out);
  Consume(taken);
  return ReadResult{taken, false};
}

}  // namespace kivo::relay
