#pragma once
// The TCP client of the gateway link: a blocking IPv4 connection with a connect time-out,
// a read time-out per wait for data, and a receive buffer that keeps whatever arrived
// before a time-out for the next read.
//
// Connect, Disconnect and the reads are made on the service thread; a write may come from
// the pipe thread. The service serialises writes, connect and disconnect with its write
// lock, so the client itself holds no lock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/filelog/filelog.h"

namespace kivo::relay {

// A failure the socket layer reports, or a read failure of the gateway link.
class EIdSocketError : public filelog::NamedFailure {
 public:
  explicit EIdSocketError(const std::string& message)
      : filelog::NamedFailure("EIdSocketError", message) {}
};

class TIdTCPClient {
 public:
  TIdTCPClient();
  ~TIdTCPClient();
  TIdTCPClient(const TIdTCPClient&) = delete;
  TIdTCPClient& operator=(const TIdTCPClient&) = delete;

  // Stored settings.
  std::int32_t ConnectTimeout = 60000;  // ms
  std::u16string Host;
  bool IPv4 = true;
  std::uint16_t Port = 9899;
  std::int32_t ReadTimeout = -1;  // ms per wait for data; -1: no limit
  // The read time-out the gateway link sets once it is connected.
  std::int32_t ConnectedReadTimeout = 2000;

  // Connects to Host:Port within ConnectTimeout (a connection held before is closed
  // first). Throws EIdSocketError, or a NamedFailure "EIdConnectTimeout".
  void Connect();
  // Closes the connection and drops what it had buffered; never throws.
  void Disconnect() noexcept;
  bool Connected() const { return fd_ >= 0; }

  // Writes every byte. Throws EIdSocketError (also when not connected).
  void Write(const std::vector<std::uint8_t>& bytes);

  struct ReadResult {
    std::size_t read = 0;   // bytes placed in the buffer
    bool timedOut = false;  // a wait for data outlasted ReadTimeout; nothing consumed
  };
  // Places exactly `count` bytes in `out`, waiting at most ReadTimeout for each arrival.
  // On a time-out nothing is consumed: the bytes stay buffered for the next call. When
  // the peer closes with part of `count` buffered, those bytes are returned (read <
  // count); with none, NamedFailure "EIdConnClosedGracefully". Socket errors throw
  // EIdSocketError.
  ReadResult Read(std::uint8_t* out, std::size_t count);

  // Something waits to be read: buffered bytes, or the socket holds data, has closed or
  // has failed. Waits for it at most `waitMs` (0: never waits).
  bool Readable(int waitMs = 0);

  // Bytes received and not read yet.
  std::size_t Buffered() const { return buffer_.size() - head_; }

  // Moves what the socket already holds into the receive buffer, without waiting, until
  // `wanted` bytes are buffered; returns the bytes buffered. A closed or failed
  // connection is left for the next Read to report.
  std::size_t TakeAvailable(std::size_t wanted);
  // The buffered bytes, not consumed.
  const std::uint8_t* BufferedData() const { return buffer_.data() + head_; }

 private:
  // Appends one recv's worth; returns recv's result.
  ssize_t ReceiveChunk(int flags);
  void Consume(std::size_t count);

  int fd_ = -1;
  // Unread bytes are buffer_[head_..]; consumed bytes are dropped in batches, so that a
  // burst of small frames costs no quadratic copying.
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
};

}  // namespace kivo::relay
