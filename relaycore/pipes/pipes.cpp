#include "relaycore/pipes/pipes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fstrust/fstrust.h"
#include "relaycore/pipes/pipe_seam.h"

namespace kivo::pipes {
namespace {

constexpr mode_t kFolderMode = 0770;
constexpr mode_t kFileMode = 0660;
constexpr int kListenBacklog = 8;
constexpr const char* kSocketSuffix = ".sock";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kNewLockSuffix = ".new";
constexpr const char* kBindSuffix = ".bind";
// Byte 0 of a lock file: held by the live server. Byte 1: held by its client.
constexpr off_t kServerByte = 0;
constexpr off_t kClientByte = 1;
constexpr unsigned char kReply[4] = {1, 0, 0, 0};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::vector<char> EncodeUtf16Le(std::u16string_view text) {
  std::vector<char> bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// An odd last byte is dropped.
std::u16string DecodeUtf16Le(const unsigned char* bytes, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return text;
}

bool LockByte(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool ByteLocked(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // unsure: leave it be
  return lock.l_type != F_UNLCK;
}

// The socket is always reached through the open, checked folder, never by its path: what
// was checked is what is used, and the address stays short whatever the folder's path.
// With no `file`, the address is the descriptor itself (an O_PATH descriptor of a socket).
std::optional<sockaddr_un> SocketAddress(int folderFd, const std::string& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(folderFd);
  if (!file.empty()) path += "/" + file;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Ids of the instances whose lock files are in the folder.
std::vector<std::string> ListInstances(int folderFd) {
  std::vector<std::string> ids;
  // The copy shares the read position with folderFd, hence the rewind.
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ids;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return ids;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (EndsWith(name, kLockSuffix)) {
      ids.emplace_back(name.substr(0, name.size() - std::strlen(kLockSuffix)));
    }
  }
  ::closedir(dir);
  return ids;
}

std::string RandomId() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<std::uint64_t>(::getpid()) << 32 ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) id[i] = kHex[value & 0xF];
  return id;
}

// A folder that another user owns, or that others may fill, lets that user read the texts
// or pose as the pipe's server, and so does a folder above it that they could swap. The pipe
// root may be open to all with the sticky bit, like the system's temporary folder: then
// nobody can move or replace a folder that is not theirs. Both are made only the owner and
// group may enter (0770); a setgid bit the parent hands on is kept, so the folder's group
// passes on to what is made inside.
constexpr fstrust::Rules kRootRules = fstrust::CheckingAbove(fstrust::policy::kSharedSticky);
constexpr fstrust::Rules kFolderRules = fstrust::policy::kSharedWithGroup;

// Opens the folder of a pipe once it and every folder above it have passed; the server
// makes them first when missing. Throws std::system_error.
UniqueFd OpenPipeFolder(const std::filesystem::path& folder, bool create) {
  const std::filesystem::path root = folder.parent_path();
  fstrust::Opened rootFd =
      fstrust::OpenFolder(root.string(), kRootRules,
                          create ? std::optional<fstrust::Make>(fstrust::Make{kFolderMode}) : std::nullopt);
  if (!rootFd) ThrowErrno(EACCES, "pipe root " + root.string() + ": " + rootFd.reason);
  fstrust::Opened folderFd = fstrust::OpenFolderAt(
      rootFd.fd.get(), folder.filename().string(), kFolderRules,
      create ? std::optional<mode_t>(kFolderMode) : std::nullopt);
  if (!folderFd) ThrowErrno(EACCES, "pipe folder " + folder.string() + ": " + folderFd.reason);
  return UniqueFd(folderFd.fd.release());
}

using Clock = std::chrono::steady_clock;

// Waits until `events` come on fd, the deadline passes or stopFd (when given)
// becomes readable. Returns fd's events, 0 when time ran out or stop came first.
short WaitFor(int fd, short events, Clock::time_point deadline, int stopFd = -1) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents != 0) return fds[0].revents;
    if (ready > 0 || wait == 0) return 0;
  }
}

// The peer has closed its end.
bool PeerGone(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLRDHUP)) != 0;
}

// Lock files whose server has died, with their sockets.
void RemoveDeadInstances(int folderFd) {
  for (const std::string& id : ListInstances(folderFd)) {
    const std::string lockName = id + kLockSuffix;
    UniqueFd lock(::openat(folderFd, lockName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!lock || ByteLocked(lock.get(), kServerByte)) continue;
    ::unlinkat(folderFd, (id + kSocketSuffix).c_str(), 0);
    ::unlinkat(folderFd, lockName.c_str(), 0);
  }
}

std::function<void(const std::string&)>& AfterBind() {
  static std::function<void(const std::string&)> action;
  return action;
}

}  // namespace

void seam::SetAfterBind(std::function<void(const std::string&)> action) { AfterBind() = std::move(action); }

// The manual-reset event that tells the listener to stop.
class ShutdownEvent {
 public:
  ShutdownEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) ThrowErrno(errno, "creating the shutdown event");
  }
  void Signal() {
    const std::uint64_t one = 1;
    static_cast<void>(::write(fd_.get(), &one, sizeof one));
  }
  int Fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// This server's instance of the pipe: its listening socket and its lock file.
class PipeInstance {
 public:
  explicit PipeInstance(std::u16string_view path) : folder_(PipeFolder(path)) {
    try {
      Create();
    } catch (...) {
      RemoveFiles();
      throw;
    }
  }
  ~PipeInstance() { RemoveFiles(); }
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;

  int ListenFd() const { return listen_.get(); }

 private:
  void Create() {
    folderFd_ = OpenPipeFolder(folder_, /*create=*/true);
    RemoveDeadInstances(folderFd_.get());
    Listen();
    PublishLockFile();
  }

  // The socket is bound in a folder of the server's own that no one else may enter, gets its
  // mode there and only then is moved into the pipe folder under a name nothing holds: in a
  // folder its group may write, a member could otherwise swap the fresh name for a link
  // between the bind and the mode.
  void Listen() {
    for (int attempt = 0; id_.empty(); ++attempt) {
      const std::string id = RandomId();
      const std::string name = id + kSocketSuffix;
      const std::string bindName = id + kBindSuffix;
      if (::mkdirat(folderFd_.get(), bindName.c_str(), 0700) != 0) {
        if (errno == EEXIST && attempt < 8) continue;
        ThrowErrno(errno, "making the pipe socket's folder in " + folder_.string());
      }
      // Made 0700 whatever the umask; a setgid bit handed on by the pipe folder stays, so
      // the socket gets the folder's group as if it were bound there.
      fstrust::Opened bindFolder = fstrust::OpenFolderAt(folderFd_.get(), bindName, fstrust::policy::kPrivate);
      struct stat st {};
      if (!bindFolder || ::fstat(bindFolder.fd.get(), &st) != 0 ||
          ::fchmod(bindFolder.fd.get(), (st.st_mode & S_ISGID) | 0700) != 0) {
        ::unlinkat(folderFd_.get(), bindName.c_str(), AT_REMOVEDIR);
        ThrowErrno(EACCES, "the pipe socket's folder in " + folder_.string() + ": " + bindFolder.reason);
      }
      const int bindFd = bindFolder.fd.get();
      const auto addr = SocketAddress(bindFd, name);
      if (!addr) ThrowErrno(ENAMETOOLONG, "pipe folder path too long: " + folder_.string());
      UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!sock) ThrowErrno(errno, "creating pipe socket");
      int err = 0;
      if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        err = errno;
      } else {
        if (AfterBind()) AfterBind()(name);
        if (::fchmodat(bindFd, name.c_str(), kFileMode, 0) != 0 ||
            ::renameat2(bindFd, name.c_str(), folderFd_.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
          err = errno;
          ::unlinkat(bindFd, name.c_str(), 0);
        }
      }
      ::unlinkat(folderFd_.get(), bindName.c_str(), AT_REMOVEDIR);
      if (err == EEXIST && attempt < 8) continue;  // the name is taken in the pipe folder
      if (err != 0) ThrowErrno(err, "binding pipe socket in " + folder_.string());
      id_ = id;
      listen_ = std::move(sock);
    }
    if (::listen(listen_.get(), kListenBacklog) != 0) ThrowErrno(errno, "listening on pipe socket");
  }

  // The lock file is locked before it gets its visible name, so a visible lock
  // file with byte 0 free always belongs to a dead server.
  void PublishLockFile() {
    const std::string newName = id_ + kNewLockSuffix;
    lock_ = UniqueFd(::openat(folderFd_.get(), newName.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!lock_) ThrowErrno(errno, "creating pipe lock file");
    if (::fchmod(lock_.get(), kFileMode) != 0) ThrowErrno(errno, "setting access of pipe lock file");
    if (!LockByte(lock_.get(), kServerByte)) ThrowErrno(errno, "locking pipe lock file");
    if (::renameat(folderFd_.get(), newName.c_str(), folderFd_.get(),
                   (id_ + kLockSuffix).c_str()) != 0) {
      ThrowErrno(errno, "publishing pipe lock file");
    }
  }

  void RemoveFiles() {
    if (id_.empty() || !folderFd_) return;
    ::unlinkat(folderFd_.get(), (id_ + kLockSuffix).c_str(), 0);
    ::unlinkat(folderFd_.get(), (id_ + kNewLockSuffix).c_str(), 0);
    ::unlinkat(folderFd_.get(), (id_ + kSocketSuffix).c_str(), 0);
  }

  std::filesystem::path folder_;
  UniqueFd folderFd_;
  std::string id_;
  UniqueFd listen_;
  UniqueFd lock_;
};

// The listener: waits for a client or the shutdown event and serves one
// exchange at a time. A pending client is served before the shutdown is obeyed.
class TPBPipeServer::TPBPipeServerThread {
 public:
  explicit TPBPipeServerThread(TPBPipeServer& server) : FServer(server) {}
  ~TPBPipeServerThread() {
    Terminate();
    if (thread_.joinable()) thread_.join();
  }

  TPBPipeServer& Server() const { return FServer; }
  void Start() { thread_ = std::thread([this] { Execute(); }); }
  void Terminate() { terminated_.store(true); }

 private:
  void Execute() {
    const int listenFd = FServer.FPipeHandle->ListenFd();
    const int shutdownFd = FServer.FShutdownEvent->Fd();
    while (!terminated_.load()) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {shutdownFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
          FServer.ServeExchange(client.get());
        } else if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
        }
      }
      if ((fds[1].revents & POLLIN) != 0) Terminate();
    }
  }

  TPBPipeServer& FServer;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

TPBPipeServer::TPBPipeServer(std::u16string_view APath, TPBPipeServerReceivedDataEvent handler)
    : FOnReceivedData(std::move(handler)),
      FPath(APath),
      FShutdownEvent(std::make_unique<ShutdownEvent>()) {
  FPipeHandle = std::make_unique<PipeInstance>(APath);
  FThread = std::make_unique<TPBPipeServerThread>(*this);
  FThread->Start();
}

TPBPipeServer::~TPBPipeServer() {
  FShutdownEvent->Signal();
  FThread->Terminate();
  FThread.reset();
  FPipeHandle.reset();
}

TPBPipeServerReceivedDataEvent TPBPipeServer::OnReceivedData() const {
  std::lock_guard<std::mutex> guard(FHandlerLock);
  return FOnReceivedData;
}

void TPBPipeServer::SetOnReceivedData(TPBPipeServerReceivedDataEvent handler) {
  std::lock_guard<std::mutex> guard(FHandlerLock);
  FOnReceivedData = std::move(handler);
}

// A failed exchange (read error, oversized message, handler failure) ends
// without a reply; the listener goes on with the next client either way. A client
// that stays silent for ServerMessageWait is dropped, so it cannot hold the pipe
// against the clients behind it.
void TPBPipeServer::ServeExchange(int client) const {
  try {
    const auto deadline = Clock::now() + ServerMessageWait;
    // Nothing in time, or stopping before the client spoke.
    if (WaitFor(client, POLLIN, deadline, FShutdownEvent->Fd()) == 0) return;
    std::vector<unsigned char> buffer(MaxMessageBytes);
    ssize_t size;
    do {
      size = ::recv(client, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
      if (errno != ECONNRESET) return;
      size = 0;  // the client has gone: no message
    }
    // MSG_TRUNC reports the whole length, so a longer message is noticed, not cut.
    if (static_cast<std::size_t>(size) > MaxMessageBytes) return;
    // A client that has already given up counts its text as lost: it is not handled late.
    if (size > 0 && PeerGone(client)) size = 0;
    if (size > 0) {
      if (const auto handler = OnReceivedData()) {
        handler(DecodeUtf16Le(buffer.data(), static_cast<std::size_t>(size)));
      }
    }
    // A client that has gone cannot take the reply; that is no failure.
    static_cast<void>(::send(client, kReply, sizeof kReply, MSG_NOSIGNAL | MSG_DONTWAIT));
  } catch (...) {
  }
}

namespace {

enum class ConnectResult { Connected, Busy, Gone };

ConnectResult ConnectInstance(int folderFd, const std::string& id, UniqueFd& sock) {
  // Reached through a descriptor of the socket file itself: in a folder its group may write,
  // the name could be a member's link to some other socket.
  const UniqueFd socketFile(::openat(folderFd, (id + kSocketSuffix).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!socketFile || ::fstat(socketFile.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return ConnectResult::Gone;
  const auto addr = SocketAddress(socketFile.get(), {});
  if (!addr) return ConnectResult::Gone;
  sock = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return ConnectResult::Gone;
  // Room for a whole message of the largest size, whatever the system default.
  const int sendBuffer = static_cast<int>(2 * MaxMessageBytes);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // A full backlog means the instance is taken by clients that ignore the lock.
    return errno == EAGAIN ? ConnectResult::Busy : ConnectResult::Gone;
  }
  return ConnectResult::Connected;
}

// Sends the message and waits for the reply, or for the server to close without
// one, both within ClientReplyWait: a server that does not answer is left to it.
void Exchange(int sock, const std::vector<char>& message) {
  const auto deadline = Clock::now() + ClientReplyWait;
  static const char kEmpty = 0;
  const char* data = message.empty() ? &kEmpty : message.data();
  while (::send(sock, data, message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || WaitFor(sock, POLLOUT, deadline) == 0) return;
  }
  if (WaitFor(sock, POLLIN, deadline) == 0) return;
  unsigned char reply[sizeof kReply];
  static_cast<void>(::recv(sock, reply, sizeof reply, MSG_DONTWAIT));
}

}  // namespace

void TPBPipeClient::SendData(std::u16string_view APath, std::u16string_view AData) noexcept {
  try {
    if (AData.size() * 2 > MaxMessageBytes) return;
    const std::filesystem::path folder = PipeFolder(APath);
    // Throws when there is no server (to trust); the text is then lost.
    const UniqueFd folderFd = OpenPipeFolder(folder, /*create=*/false);
    const std::vector<char> message = EncodeUtf16Le(AData);
    const auto deadline = std::chrono::steady_clock::now() + ClientWait;
    for (;;) {
      bool busy = false;
      for (const std::string& id : ListInstances(folderFd.get())) {
        UniqueFd lock(::openat(folderFd.get(), (id + kLockSuffix).c_str(),
                               O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!lock) continue;
        if (!LockByte(lock.get(), kClientByte)) {
          busy = true;
          continue;
        }
        UniqueFd sock;
        switch (ConnectInstance(folderFd.get(), id, sock)) {
          case ConnectResult::Connected:
            Exchange(sock.get(), message);
            return;
          case ConnectResult::Busy:
            busy = true;
            break;
          case ConnectResult::Gone:
            break;
        }
      }
      if (!busy) return;  // no live instance
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1), deadline - now));
    }
  } catch (...) {
  }
}

}  // namespace kivo::pipes
