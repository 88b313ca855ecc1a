/*
 * Escapes log text byte by byte, so each entry stays one line and holds no raw control bytes.
 */
#include "platform/logline/logline.h"

namespace kivo::logline {

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The unsigned value keeps bytes from 0x80 up, such as UTF-8 lead bytes, out of the below-0x20
    // test.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      // Example: ESC, 0x1b, becomes "\x1b" from kHex[1] and kHex[0xb].
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kivo::logline
