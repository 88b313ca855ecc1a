#pragma once
// Framing of the SMS gateway wire, shared by the codec exports and by the gateway side
// (the simulator). A frame is a 10-byte header followed by a protobuf body:
//   bytes 0-1  version, 16-bit unsigned, big-endian (kVersion)
//   bytes 2-5  command id, 32-bit signed, big-endian
//   bytes 6-9  body length, 32-bit signed, big-endian
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "outside/wirepack/wirepack.pb.h"

namespace kivo::wirepack {

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::uint16_t kVersion = 1;

enum class Command : std::int32_t {
  kLoginReq = 1,
  kLoginAck = 2,
  kSubmitReq = 3,
  kSubmitAck = 4,
  kDeliverReq = 5,
  kDeliverAck = 6,
  kQueryBalanceReq = 7,
  kQueryBalanceAck = 8,
  kActiveReq = 9,
  kActiveAck = 10,
};

struct Header {
  std::uint16_t version = kVersion;
  std::int32_t command = 0;
  std::int32_t bodyLength = 0;  // as sent; may be negative on a hostile peer
};

// Writes exactly kHeaderSize bytes to out.
void EncodeHeader(const Header& header, std::uint8_t* out);
// Reads exactly kHeaderSize bytes from in.
Header DecodeHeader(const std::uint8_t* in);

// Header plus serialized body; nullopt when the body does not fit a 32-bit length.
std::optional<std::string> BuildFrame(std::int32_t command,
                                      const google::protobuf::MessageLite& body);

// Parses a body; false on a negative length, a null pointer with a nonzero length,
// malformed protobuf or a string field that is not UTF-8.
bool ParseBody(const std::uint8_t* body, std::int32_t length, google::protobuf::Message& message);

// "LoginReq", "SubmitAck", ...; empty for an id outside the table.
std::string_view CommandName(std::int32_t command);

// A fresh message of the kind the id names; nullptr for an unknown id.
std::unique_ptr<google::protobuf::Message> NewBodyFor(std::int32_t command);

}  // namespace kivo::wirepack
