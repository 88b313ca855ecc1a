#pragma once
// Helpers shared by the pipe tests: a private pipe folder per test, a handler
// that records what it receives, and a bare socket client that can send what
// the real client never would.
#include <grp.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/testing/as_nobody.h"
#include "platform/testing/short_temp.h"
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relaycore/pipes/pipes.h"

namespace kivo::pipes::testing {

// Points KIVO_PIPE_DIR at a fresh temporary folder for the test.
class PipeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kivo::testing::MakeShortTempDir("kivo-pipes-");
    ASSERT_FALSE(dir_.empty());
    ::setenv("KIVO_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIVO_PIPE_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Records the texts a server's handler receives. A client's send returns only after
// the handler has run (a quick one, well within ClientReplyWait), so a test reads the
// record right after sending.
class Recorder {
 public:
  TPBPipeServerReceivedDataEvent Handler() {
    return [this](const std::u16string& text) { Add(text); };
  }
  void Add(const std::u16string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    texts_.push_back(text);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    texts_.clear();
  }
  std::vector<std::u16string> Texts() {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::u16string> texts_;
};

// The socket paths of the live instances of a pipe.
inline std::vector<std::filesystem::path> InstanceSockets(std::u16string_view pipe) {
  std::vector<std::filesystem::path> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PipeFolder(pipe), ec)) {
    if (entry.path().extension() == ".sock") sockets.push_back(entry.path());
  }
  return sockets;
}

// Connects to the pipe's only instance, bypassing the client's protocol.
class RawClient {
 public:
  explicit RawClient(std::u16string_view pipe) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET, 0)) {
    const auto sockets = InstanceSockets(pipe);
    if (fd_ < 0 || sockets.size() != 1) return;
    const int sendBuffer = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = sockets.front().string();
    // A long path is reached through the folder's descriptor, as the pipe unit does.
    const int folder = ::open(sockets.front().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (path.size() >= sizeof addr.sun_path) {
      path = "/proc/self/fd/" + std::to_string(folder) + "/" + sockets.front().filename().string();
    }
    if (path.size() < sizeof addr.sun_path) {
      path.copy(addr.sun_path, path.size());
      connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (folder >= 0) ::close(folder);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::vector<unsigned char>& bytes) {
    static const unsigned char kNone = 0;
    const auto sent = ::send(fd_, bytes.empty() ? &kNone : bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(bytes.size());
  }
  // The server's reply, or nothing when it closed without one.
  std::optional<std::vector<unsigned char>> Reply() {
    std::vector<unsigned char> reply(64);
    const auto got = ::recv(fd_, reply.data(), reply.size(), 0);
    if (got <= 0) return std::nullopt;
    reply.resize(static_cast<std::size_t>(got));
    return reply;
  }
  // True when the server hung up on this client (not when the 5 s wait ran out).
  bool HungUpOn() {
    unsigned char byte[64];
    return ::recv(fd_, byte, sizeof byte, 0) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

inline const std::vector<unsigned char> kAck = {1, 0, 0, 0};

// A client that connects to the pipe and says nothing, for `hold` or until it is
// destroyed, whichever comes first: a stuck peer ends its hold on its own.
class SilentClient {
 public:
  explicit SilentClient(std::u16string_view pipe, std::chrono::seconds hold = std::chrono::seconds(30))
      : raw_(pipe), holder_([this, hold, released = released_.get_future()] {
          released.wait_for(hold);
          raw_.Close();
        }) {}
  ~SilentClient() {
    released_.set_value();
    holder_.join();
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  bool Connected() const { return raw_.Connected(); }

 private:
  RawClient raw_;
  std::promise<void> released_;
  std::thread holder_;
};

using kivo::testing::AsNobody;
using kivo::testing::kNobody;
using kivo::testing::kNoGroup;
using kivo::testing::RunAsNobody;

}  // namespace kivo::pipes::testing
