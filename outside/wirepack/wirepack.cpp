// The C exports: texts cross as UTF-16, bodies travel as protobuf with UTF-8 strings.
#include "outside/wirepack/wirepack.h"

#include <string>
#include <string_view>

#include "outside/wirepack/wire.h"
#include "platform/codepage/codepage.h"

namespace wp = kivo::wirepack;

namespace {

// The text must be zero-terminated, because the string_view constructor measures up to the first
// zero unit. Lone surrogates come out as '?'.
std::string ToUtf8(const WpChar16* text) {
  return kivo::codepage::Utf16ToUtf8(std::u16string_view(text));
}

// The converter puts U+FFFD in place of malformed UTF-8 instead of failing.
std::u16string ToUtf16(const std::string& text) { return kivo::codepage::Utf8ToUtf16(text); }

// Runs body; turns anything thrown into a result code so nothing crosses the C boundary.
template <typename F>
int32_t Guard(F&& body) noexcept {
  // Conversions, protobuf setters and serialization can allocate and throw. Any such exception
  // ends here as WP_E_INTERNAL, so only a result code leaves the export.
  try {
    return body();
  } catch (...) {  // out of memory, mostly
    return WP_E_INTERNAL;
  }
}

// Calls a user callback; a throwing callback becomes WP_E_CALLBACK.
template <typename F>
int32_t CallBack(F&& call) noexcept {
  // The callback returns nothing, so success only means that it returned without throwing.
  try {
    call();
    return WP_OK;
  } catch (...) {
    return WP_E_CALLBACK;
  }
}

int32_t Emit(wp::Command command, const google::protobuf::MessageLite& body,
             PbPacketCallback callback) {
  // The frame is a local string, so the pointer passed to the callback stays valid only until Emit
  // returns.
  std::optional<std::string> frame = wp::BuildFrame(static_cast<int32_t>(command), body);
  if (!frame) return WP_E_TOO_LARGE;
  return CallBack([&] {
    callback(reinterpret_cast<const uint8_t*>(frame->data()), static_cast<int32_t>(frame->size()));
  });
}

int32_t Parse(const uint8_t* body, int32_t length, google::protobuf::Message& message) {
  // These checks run here as well so that a bad argument reports WP_E_ARGUMENT; if only ParseBody
  // caught it, the error would show up as WP_E_MALFORMED.
  if (length < 0 || (body == nullptr && length != 0)) return WP_E_ARGUMENT;
  return wp::ParseBody(body, length, message) ? WP_OK : WP_E_MALFORMED;
}

}  // namespace

extern "C" {

int32_t PbToLoginReq(const WpChar16* UserName, const WpChar16* Password,
                     const WpChar16* KivoNumber, PbPacketCallback callback) {
  // Null checks run before Guard, so argument errors are reported without building any message.
  if (!UserName || !Password || !KivoNumber || !callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::LoginReq req;
    req.set_user_name(ToUtf8(UserName));
    req.set_password(ToUtf8(Password));
    req.set_kivo_number(ToUtf8(KivoNumber));
    return Emit(wp::Command::kLoginReq, req, callback);
  });
}

int32_t PbToSubmitReq(const WpChar16* msgId, const WpChar16* sender, const WpChar16* mobiles,
                      const WpChar16* msg, const WpChar16* ShortName, PbPacketCallback callback) {
  if (!msgId || !sender || !mobiles || !msg || !ShortName || !callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::SubmitReq req;
    req.set_seq_id(ToUtf8(msgId));
    req.set_sender(ToUtf8(sender));
    req.set_mobiles(ToUtf8(mobiles));
    req.set_msg(ToUtf8(msg));
    req.set_short_name(ToUtf8(ShortName));
    return Emit(wp::Command::kSubmitReq, req, callback);
  });
}

int32_t PbToActiveReq(const WpChar16* msgId, PbPacketCallback callback) {
  if (!msgId || !callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::ActiveReq req;
    req.set_msg_id(ToUtf8(msgId));
    return Emit(wp::Command::kActiveReq, req, callback);
  });
}

int32_t PbToQueryBalanceReq(const WpChar16* msgId, const WpChar16* KivoNumber,
                            PbPacketCallback callback) {
  if (!msgId || !KivoNumber || !callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::QueryBalanceReq req;
    req.set_msg_id(ToUtf8(msgId));
    req.set_kivo_number(ToUtf8(KivoNumber));
    return Emit(wp::Command::kQueryBalanceReq, req, callback);
  });
}

int32_t PbToDeliverAck(const WpChar16* SeqId, int32_t result, PbPacketCallback callback) {
  if (!SeqId || !callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::DeliverAck ack;
    ack.set_seq_id(ToUtf8(SeqId));
    // The result is copied as given, and no range is enforced.
    ack.set_result(result);
    return Emit(wp::Command::kDeliverAck, ack, callback);
  });
}

int32_t PbParseHeader(const uint8_t* data, int32_t count, int32_t* commandId,
                      int32_t* bodyLength) {
  // The count must be exactly 10. A longer buffer is also refused, so the caller passes only the
  // header bytes.
  if (!data || !commandId || !bodyLength || count != static_cast<int32_t>(wp::kHeaderSize))
    return WP_E_ARGUMENT;
  const wp::Header header = wp::DecodeHeader(data);
  // On a version mismatch the outputs stay untouched.
  if (header.version != wp::kVersion) return WP_E_VERSION;
  *commandId = header.command;
  *bodyLength = header.bodyLength;
  return WP_OK;
}

int32_t PbParseLoginAck(const uint8_t* body, int32_t length, PbLoginAckCallback callback) {
  if (!callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::LoginAck ack;
    // Parse returns 0 on success, so any nonzero code returns at once.
    if (int32_t rc = Parse(body, length, ack)) return rc;
    // Without a result an empty body would read as "accepted".
    if (!ack.has_result()) return WP_E_MALFORMED;
    return CallBack([&] { callback(ack.result(), ack.phs_limit(), ack.normal_limit()); });
  });
}

int32_t PbParseSubmitAck(const uint8_t* body, int32_t length, PbSubmitAckCallback callback) {
  if (!callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::SubmitAck ack;
    if (int32_t rc = Parse(body, length, ack)) return rc;
    if (!ack.has_seq_id() || !ack.has_error_code()) return WP_E_MALFORMED;
    // The texts are converted before the callback so their UTF-16 buffers outlive the call. An
    // unset mobiles field arrives as an empty string.
    const std::u16string seqId = ToUtf16(ack.seq_id());
    const std::u16string mobiles = ToUtf16(ack.mobiles());
    return CallBack([&] { callback(seqId.c_str(), ack.error_code(), mobiles.c_str()); });
  });
}

int32_t PbParseDeliverReq(const uint8_t* body, int32_t length, PbDeliverReqCallback callback) {
  if (!callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::DeliverReq req;
    if (int32_t rc = Parse(body, length, req)) return rc;
    // The acknowledgement echoes the sequence id, so a message without one is unusable.
    if (!req.has_seq_id()) return WP_E_MALFORMED;
    // All four texts are converted up front. A conversion that throws therefore ends as
    // WP_E_INTERNAL before the callback has seen anything.
    const std::u16string seqId = ToUtf16(req.seq_id());
    const std::u16string mobile = ToUtf16(req.mobile());
    const std::u16string receiver = ToUtf16(req.receiver());
    const std::u16string msg = ToUtf16(req.msg());
    return CallBack(
        [&] { callback(seqId.c_str(), mobile.c_str(), receiver.c_str(), msg.c_str()); });
  });
}

int32_t PbParseActiveAck(const uint8_t* body, int32_t length, PbActiveAckCallback callback) {
  if (!callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::ActiveAck ack;
    if (int32_t rc = Parse(body, length, ack)) return rc;
    // ActiveAck gives the callback nothing, but the body is still parsed so that a malformed one
    // is reported.
    return CallBack([&] { callback(); });
  });
}

int32_t PbParseQueryBalanceAck(const uint8_t* body, int32_t length,
                               PbQueryBalanceAckCallback callback) {
  if (!callback) return WP_E_ARGUMENT;
  return Guard([&] {
    wp::QueryBalanceAck ack;
    if (int32_t rc = Parse(body, length, ack)) return rc;
    // Only balance is required, and result is passed as read.
    if (!ack.has_balance()) return WP_E_MALFORMED;
    return CallBack([&] { callback(ack.result(), ack.balance()); });
  });
}

}  // extern "C"
