#pragma once
// Short texts between the gateway service and its control panel: each program
// serves one pipe and sends to the other's, one text per connection.
//
// Pipe names and where the pipes live (the one place KIVO_PIPE_DIR is read is
// PipeFolder):
//   - A full pipe name "\\.\pipe\<name>" is the folder $KIVO_PIPE_DIR/<name>,
//     KIVO_PIPE_DIR defaulting to /run/kivo/pipes. The "\\.\pipe\" prefix is
//     matched without regard to case and the ASCII letters of <name> are
//     lower-cased, since pipe names ignore case; the rest is kept, as UTF-8.
//     <name> must not be empty, "." or "..", nor hold '\', '/', NUL or a lone
//     surrogate.
//     ServiceRequestPipe -> /run/kivo/pipes/pipe server e5de3b9655be4885abd5c90196ef0ec5
//     PanelStatusPipe    -> /run/kivo/pipes/pipe server e5de3b9655be4885abd5c90196ef0ec6
//   - Each live server is one instance of its pipe: a SOCK_SEQPACKET Unix socket
//     "<id>.sock" in that folder with the lock file "<id>.lock" beside it (<id>:
//     16 random hex digits). The server holds a lock on byte 0 of the lock file
//     for its life; a lock file whose byte 0 is free was left by a server that
//     died, and the next server of the name removes it with its socket. A client
//     holds byte 1 for its whole exchange, so an instance serves one client at a
//     time, and a second server of the same name adds an instance that takes the
//     clients the first one is too busy for.
//
// Who may connect: the folders are made 0770 and every socket and lock file 0660,
// so only the owner and the folder's group reach a pipe; other local users can
// neither send to a pipe nor pose as its server. When the two programs run as
// different users, give them a common group and, as root, create KIVO_PIPE_DIR
// and both pipe folders beforehand with that group and mode 2770 (the setgid bit
// hands the group on to what is made inside). Neither side uses a pipe root or
// pipe folder owned by a user other than itself or root, a pipe folder that others
// may write to, a pipe root that others may write to without the sticky bit, or a
// pipe root below a folder that belongs to another user or that group or others may
// write to without the sticky bit: the server fails (its error names the folder and
// why) and the client's text is lost. Sockets are bound and reached through the
// checked folder's descriptor, never by their path.
//
// One exchange: the client sends one message, the text's UTF-16LE code units
// without terminator, at most MaxMessageBytes; the server answers with the 4-byte
// little-endian 1. The client waits at most ClientWait for an instance to take it;
// a text sent while no server runs, or while every instance stays busy that long,
// is lost without error. Once taken, the client waits at most ClientReplyWait for
// the reply, the server's handler included; so a send never blocks its caller much
// longer than ClientWait + ClientReplyWait, whatever the other side does. A client
// that gives up loses its text: the server drops a client whose message has not
// come within ServerMessageWait, and does not handle a message whose client has
// gone.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kivo::pipes {

// Served by the gateway service; the panel sends "QUERY_BALANCE" to it.
inline constexpr std::u16string_view ServiceRequestPipe =
    u"\\\\.\\pipe\\pipe server E5DE3B9655BE4885ABD5C90196EF0EC5";
// Served by the control panel; the service sends one status line per message.
inline constexpr std::u16string_view PanelStatusPipe =
    u"\\\\.\\pipe\\pipe server E5DE3B9655BE4885ABD5C90196EF0EC6";

inline constexpr std::size_t MaxMessageBytes = 131072;
// How long a client waits for an instance of the pipe to take it.
inline constexpr std::chrono::milliseconds ClientWait{50};
// How long a server waits for a connected client's message before dropping it.
inline constexpr std::chrono::milliseconds ServerMessageWait{50};
// How long a client, once taken, waits for the reply: time for a silent client
// ahead of it to be dropped and for the server's handler.
inline constexpr std::chrono::milliseconds ClientReplyWait{150};

// The folder that stands for a full pipe name (see above). Throws
// std::system_error (EINVAL) for a name that is not a valid pipe name.
std::filesystem::path PipeFolder(std::u16string_view path);

// Receives each non-empty text, on the server's listener thread.
using TPBPipeServerReceivedDataEvent = std::function<void(const std::u16string& AData)>;

class PipeInstance;
class ShutdownEvent;

// Serves one instance of a pipe on a listener thread of its own, one client after
// another. A handler that throws fails only its own exchange (no reply).
class TPBPipeServer {
 public:
  // Creates the instance and starts listening; throws std::system_error when the
  // pipe cannot be created. The handler may also be set afterwards; until it is,
  // texts are answered and dropped.
  explicit TPBPipeServer(std::u16string_view APath,
                         TPBPipeServerReceivedDataEvent handler = {});
  // Ends the listener at once when no client is connected; an exchange in
  // progress is finished first. Never call it from the handler.
  ~TPBPipeServer();
  TPBPipeServer(const TPBPipeServer&) = delete;
  TPBPipeServer& operator=(const TPBPipeServer&) = delete;

  const std::u16string& Path() const { return FPath; }
  TPBPipeServerReceivedDataEvent OnReceivedData() const;
  void SetOnReceivedData(TPBPipeServerReceivedDataEvent handler);

 private:
  class TPBPipeServerThread;

  void ServeExchange(int client) const;

  mutable std::mutex FHandlerLock;  // the owner sets the handler while the listener runs
  TPBPipeServerReceivedDataEvent FOnReceivedData;
  std::u16string FPath;
  std::unique_ptr<PipeInstance> FPipeHandle;
  std::unique_ptr<ShutdownEvent> FShutdownEvent;
  std::unique_ptr<TPBPipeServerThread> FThread;
};

// Sends texts to the server of a pipe. Sending never reports a failure.
class TPBPipeClient {
 public:
  explicit TPBPipeClient(std::u16string_view APath) : FPath(APath) {}

  const std::u16string& Path() const { return FPath; }

  // One complete exchange with the server of APath; returns at once when no
  // server runs, and gives up after ClientWait for an instance and ClientReplyWait
  // for the reply. A text longer than MaxMessageBytes is not sent.
  static void SendData(std::u16string_view APath, std::u16string_view AData) noexcept;
  void SendData(std::u16string_view AData) const noexcept { SendData(FPath, AData); }

 private:
  std::u16string FPath;
};

}  // namespace kivo::pipes
