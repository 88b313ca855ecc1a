// Feeds arbitrary bytes to every parser: as a header, as each kind of body, and as a
// whole frame dispatched the way the gateway reader does.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "outside/wirepack/wirepack.h"

namespace {

// Walks each text to its terminator so a missing one shows up under the sanitizer.
std::size_t Touch(const WpChar16* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

volatile std::size_t g_sink;

// Unsigned sums: the values are the fuzzer's, and a signed overflow here would be the
// harness's own fault, not the parser's.
std::size_t U(int32_t v) { return static_cast<std::uint32_t>(v); }

void OnLoginAck(int32_t result, int32_t phs, int32_t normal) { g_sink = U(result) + U(phs) + U(normal); }
void OnSubmitAck(const WpChar16* seqId, int32_t code, const WpChar16* mobiles) {
  g_sink = Touch(seqId) + Touch(mobiles) + U(code);
}
void OnDeliverReq(const WpChar16* seqId, const WpChar16* mobile, const WpChar16* receiver,
                  const WpChar16* msg) {
  g_sink = Touch(seqId) + Touch(mobile) + Touch(receiver) + Touch(msg);
}
void OnActiveAck() { g_sink = 1; }
void OnBalance(int32_t result, int32_t balance) { g_sink = U(result) + U(balance); }

void ParseAs(int32_t command, const uint8_t* body, int32_t length) {
  switch (command) {
    case 2: PbParseLoginAck(body, length, OnLoginAck); break;
    case 4: PbParseSubmitAck(body, length, OnSubmitAck); break;
    case 5: PbParseDeliverReq(body, length, OnDeliverReq); break;
    case 8: PbParseQueryBalanceAck(body, length, OnBalance); break;
    case 10: PbParseActiveAck(body, length, OnActiveAck); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const auto length = static_cast<int32_t>(size);

  // Copy so the parsers see a buffer of exactly this size (the sanitizer catches overreads).
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(copy.data());

  for (int32_t command : {2, 4, 5, 8, 10}) ParseAs(command, bytes, length);

  int32_t command = 0;
  int32_t bodyLength = 0;
  if (PbParseHeader(bytes, length < 10 ? length : 10, &command, &bodyLength) == 0 &&
      bodyLength >= 0 && bodyLength <= length - 10) {
    ParseAs(command, bytes + 10, bodyLength);
  }
  return 0;
}
