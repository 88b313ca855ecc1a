/*
 * A loopback TCP listener on a kernel-chosen port, served by one background thread that accepts
 * connections and reads and discards whatever they send. The test writes bytes by hand to the
 * newest connection. connections_ is shared between that thread and the test's calls under mutex_.
 * Entries are only ever appended or marked closed, never removed. The destructor wakes the thread
 * through the stop eventfd and joins it before closing any descriptor.
 */
#pragma once
// A gateway peer whose bytes the test writes by hand: for frames the simulator cannot
// produce (empty or oversized bodies, any header) and for a login nobody answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "outside/wirepack/wire.h"

namespace relaytest {

class RawGateway {
 public:
  RawGateway() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at 0, so the kernel picks a free loopback port, which getsockname then
    // reads back into port_.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0)
      throw std::runtime_error("raw gateway listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The eventfd only wakes Serve's poll: the destructor writes 1 to it, and Serve returns on any
    // event there.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawGateway() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (const auto& c : connections_) ::close(c.fd);
    ::close(listen_);
    ::close(stop_);
  }
  RawGateway(const RawGateway&) = delete;
  RawGateway& operator=(const RawGateway&) = delete;

  std::uint16_t Port() const { return port_; }
  std::size_t Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }
  bool LatestClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !connections_.empty() && connections_.back().closed;
  }
  // Writes raw bytes to the latest connection.
  void Send(const std::string& bytes) {
    // The descriptor is copied under the lock and the send is done outside it, so a blocking send
    // does not hold up Serve. MSG_NOSIGNAL turns a peer that is gone into an error instead of
    // SIGPIPE, and a short write throws too.
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connections_.empty()) throw std::runtime_error("no connection");
      fd = connections_.back().fd;
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("raw gateway send");
  }

  // Ends the latest connection from this side, after what was sent.
  void CloseLatest() {
    std::lock_guard<std::mutex> lock(mutex_);
    // SHUT_WR queues a FIN after the bytes already sent but leaves the descriptor readable, so
    // Serve still sees the peer's own close and marks it closed.
    if (!connections_.empty()) ::shutdown(connections_.back().fd, SHUT_WR);
  }

  // The length is written as given, not taken from any body, so a test can announce a length that
  // the bytes after it do not match.
  static std::string Header(std::int32_t command, std::int32_t length) {
    std::string header(kivo::wirepack::kHeaderSize, '\0');
    kivo::wirepack::EncodeHeader(kivo::wirepack::Header{kivo::wirepack::kVersion, command, length},
                                 reinterpret_cast<std::uint8_t*>(header.data()));
    return header;
  }
  static std::string Frame(std::int32_t command, const google::protobuf::MessageLite& body) {
    return *kivo::wirepack::BuildFrame(command, body);
  }

 private:
  struct Connection {
    int fd;
    bool closed = false;
  };

  void Serve() {
    for (;;) {
      // Rebuilt each pass so new connections join and closed ones drop out. Index 0 is the stop
      // eventfd, 1 the listener, and 2 onward the open connections.
      std::vector<pollfd> polled{{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : connections_)
          if (!c.closed) polled.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents) return;
      if (polled[1].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          connections_.push_back({fd});
        }
      }
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        char buffer[4096];
        const ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
        // A read of 0 or an error marks the connection closed, which keeps it out of the next poll
        // set; its descriptor stays open until the destructor.
        if (n <= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (auto& c : connections_)
            if (c.fd == polled[i].fd) c.closed = true;
        }
      }
    }
  }

  int listen_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace relaytest
