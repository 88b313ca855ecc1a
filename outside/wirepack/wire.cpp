/*
 * Encodes and decodes the 10-byte frame header with big-endian helpers, builds whole frames by
 * writing that header in front of a serialized protobuf body, and parses bodies with an extra
 * UTF-8 check over every singular bytes field. BuildFrame sizes the frame from ByteSizeLong before
 * serializing, so the length in the header matches the body written after it. CommandName and
 * NewBodyFor map a command id to a display name or to an empty message of that kind. Both return
 * empty or nullptr for ids outside the enum.
 */
#include "outside/wirepack/wire.h"

#include <limits>

namespace kivo::wirepack {
namespace {

// Most significant byte first, so 0x0102 is written as 01 02.
void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void PutI32(std::uint8_t* p, std::int32_t value) {
  // Converting to unsigned first keeps the shifts defined for negative values; -1 is written as FF
  // FF FF FF.
  const auto v = static_cast<std::uint32_t>(value);
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::int32_t GetI32(const std::uint8_t* p) {
  const std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // Reverses PutI32: bytes 80 00 00 00 give 0x80000000, which converts back to INT32_MIN.
  return static_cast<std::int32_t>(v);
}

bool IsUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    // C0 and C1 are refused because they could only begin overlong two-byte forms, and F5 and
    // above because they would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Comparing the remaining count avoids overflow in i + len and rejects a sequence cut off by
    // the end of the string.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Every text of our bodies is a singular bytes field holding UTF-8.
bool TextsAreUtf8(const google::protobuf::Message& message) {
  const google::protobuf::Descriptor* d = message.GetDescriptor();
  const google::protobuf::Reflection* r = message.GetReflection();
  // Scratch is only filled when reflection cannot return a reference to the stored value.
  std::string scratch;
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // Repeated and non-bytes fields are skipped. An unset singular field reads as empty and
    // passes.
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_BYTES || f->is_repeated()) continue;
    if (!IsUtf8(r->GetStringReference(message, f, &scratch))) return false;
  }
  return true;
}

}  // namespace

void EncodeHeader(const Header& header, std::uint8_t* out) {
  PutU16(out, header.version);
  PutI32(out + 2, header.command);
  PutI32(out + 6, header.bodyLength);
}

Header DecodeHeader(const std::uint8_t* in) {
  Header h;
  h.version = static_cast<std::uint16_t>((std::uint16_t{in[0]} << 8) | in[1]);
  h.command = GetI32(in + 2);
  h.bodyLength = GetI32(in + 6);
  return h;
}

std::optional<std::string> BuildFrame(std::int32_t command,
                                      const google::protobuf::MessageLite& body) {
  const std::size_t size = body.ByteSizeLong();
  // The limit leaves room for the header, so the whole frame length also fits in int32. For
  // example, a body of INT32_MAX - 9 bytes is refused.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - kHeaderSize)
    return std::nullopt;
  std::string frame(kHeaderSize + size, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(frame.data());
  EncodeHeader(Header{kVersion, command, static_cast<std::int32_t>(size)}, bytes);
  // An empty body needs no serialization, and the frame is then the bare 10-byte header.
  if (size > 0 && !body.SerializeToArray(bytes + kHeaderSize, static_cast<int>(size)))
    return std::nullopt;
  return frame;
}

bool ParseBody(const std::uint8_t* body, std::int32_t length, google::protobuf::Message& message) {
  if (length < 0 || (body == nullptr && length != 0)) return false;
  // A zero-length body is a valid message with every field unset, so the message is cleared
  // instead of parsed. Clearing also drops whatever it held before.
  if (length == 0) {
    message.Clear();
    return true;
  }
  // Parsing must succeed first, because the UTF-8 check reads the parsed fields through
  // reflection.
  return message.ParseFromArray(body, length) && TextsAreUtf8(message);
}

std::string_view CommandName(std::int32_t command) {
  // The enum's underlying type is int32, so any id can be cast. Values with no case fall out of
  // the switch.
  switch (static_cast<Command>(command)) {
    case Command::kLoginReq: return "LoginReq";
    case Command::kLoginAck: return "LoginAck";
    case Command::kSubmitReq: return "SubmitReq";
    case Command::kSubmitAck: return "SubmitAck";
    case Command::kDeliverReq: return "DeliverReq";
    case Command::kDeliverAck: return "DeliverAck";
    case Command::kQueryBalanceReq: return "QueryBalanceReq";
    case Command::kQueryBalanceAck: return "QueryBalanceAck";
    case Command::kActiveReq: return "ActiveReq";
    case Command::kActiveAck: return "ActiveAck";
  }
  // Empty view for ids such as 0 or 11.
  return {};
}

std::unique_ptr<google::protobuf::Message> NewBodyFor(std::int32_t command) {
  switch (static_cast<Command>(command)) {
    case Command::kLoginReq: return std::make_unique<LoginReq>();
    case Command::kLoginAck: return std::make_unique<LoginAck>();
    case Command::kSubmitReq: return std::make_unique<SubmitReq>();
    case Command::kSubmitAck: return std::make_unique<SubmitAck>();
    case Command::kDeliverReq: return std::make_unique<DeliverReq>();
    case Command::kDeliverAck: return std::make_unique<DeliverAck>();
    case Command::kQueryBalanceReq: return std::make_unique<QueryBalanceReq>();
    case Command::kQueryBalanceAck: return std::make_unique<QueryBalanceAck>();
    case Command::kActiveReq: return std::make_unique<ActiveReq>();
    case Command::kActiveAck: return std::make_unique<ActiveAck>();
  }
  // Callers must test for null before parsing the body of an unknown command.
  return nullptr;
}

}  // namespace kivo::wirepack
