#pragma once
// Framing of the Kivo server wire: a 4-byte big-endian length, then that many bytes of
// UTF-8 JSON. Shared by the SDK client, the server simulator and its control client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::kivowire {

using Json = nlohmann::json;
using Deadline = std::chrono::steady_clock::time_point;

// Largest body either side accepts; a longer frame is a protocol error.
inline constexpr std::uint32_t kMaxFrameBody = 1u << 20;

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Length prefix and body. Invalid UTF-8 in strings is replaced, never thrown on.
std::string EncodeFrame(const Json& message);

// Incremental decoder for a byte stream that arrives split at any point.
class FrameDecoder {
 public:
  void Append(const char* data, std::size_t size);
  // True and `out` set when a whole frame is buffered. Throws ProtocolError for an
  // oversized frame or a body that is not a JSON object.
  bool Next(Json& out);
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Blocking helpers on a socket, each bounded by `deadline`.
enum class IoResult { kOk, kTimeout, kClosed };
IoResult WriteAll(int fd, std::string_view bytes, Deadline deadline);
// Reads one frame; ProtocolError for a malformed one.
IoResult ReadFrame(int fd, Json& out, Deadline deadline);

// A TCP connection to host:port made within the deadline; -1 on failure with `error`
// set to a short reason.
int ConnectTcp(const std::string& host, std::uint16_t port, Deadline deadline,
               std::string* error);

}  // namespace kivo::kivowire
