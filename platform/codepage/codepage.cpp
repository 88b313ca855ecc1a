// Conversions between the ANSI code page (iconv), UTF-8 and UTF-16.
#include "platform/codepage/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kivo::codepage {
namespace {

// One U+FFFD stands for each unit or byte that cannot be decoded.
constexpr char16_t kReplacement = 0xFFFD;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Code points above U+FFFF become a surrogate pair. For example, U+1F600 minus 0x10000 is 0xF600,
// which gives high 0xD83D and low 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Iterates UTF-16 as code points; a lone surrogate is reported as -1.
template <typename F>
void ForEachCodePoint(std::u16string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHigh(c)) {
      if (i + 1 < text.size() && IsLow(text[i + 1])) {
        // This reverses AppendCodePoint: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        f(static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
        ++i;
      } else {
        // This is a high surrogate with no low one after it. The next unit is then read on its
        // own.
        f(static_cast<char32_t>(-1));
      }
    } else if (IsLow(c)) {
      f(static_cast<char32_t>(-1));
    } else {
      f(static_cast<char32_t>(c));
    }
  }
}

// One pair of iconv descriptors per thread, opened on first use.
struct Converters {
  // -1 is iconv_open's failure value. It serves both as "not yet opened" and as "open failed".
  iconv_t decode = reinterpret_cast<iconv_t>(-1);  // ANSI -> UTF-32LE
  iconv_t encode = reinterpret_cast<iconv_t>(-1);  // UTF-32LE -> ANSI
  bool opened = false;
  ~Converters() {
    if (decode != reinterpret_cast<iconv_t>(-1)) iconv_close(decode);
    if (encode != reinterpret_cast<iconv_t>(-1)) iconv_close(encode);
  }
  void Open() {
    if (opened) return;
    // The flag is set before opening, so a failed iconv_open is not retried on every call. The
    // descriptors then stay -1 and the converters fall back to ASCII only.
    opened = true;
    decode = iconv_open("UTF-32LE", AnsiName().c_str());
    encode = iconv_open(AnsiName().c_str(), "UTF-32LE");
  }
};

Converters& ThreadConverters() {
  // The converters are thread_local because an iconv descriptor carries conversion state between
  // calls. The destructor closes both descriptors when the thread exits.
  thread_local Converters c;
  c.Open();
  return c;
}

char32_t ReadU32Le(const unsigned char* p) {
  return static_cast<char32_t>(p[0]) | (static_cast<char32_t>(p[1]) << 8) |
         (static_cast<char32_t>(p[2]) << 16) | (static_cast<char32_t>(p[3]) << 24);
}

}  // namespace

const std::string& AnsiName() {
  static const std::string name = [] {
    // The name is read once per process, so later changes to KIVO_ACP have no effect. An unset or
    // empty variable selects GBK.
    const char* env = std::getenv("KIVO_ACP");
    return std::string(env && *env ? env : "GBK");
  }();
  return name;
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string out;
  if (ansi.empty()) return out;
  out.reserve(ansi.size());
  Converters& cv = ThreadConverters();
  if (cv.decode == reinterpret_cast<iconv_t>(-1)) {
    // Unknown code set: only ASCII can be trusted.
    for (unsigned char b : ansi) out.push_back(b < 0x80 ? b : kReplacement);
    return out;
  }
  // Resets any shift state left by an earlier call on this thread.
  iconv(cv.decode, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(ansi.data());
  std::size_t inLeft = ansi.size();
  unsigned char buf[4096];
  while (inLeft > 0) {
    char* o = reinterpret_cast<char*>(buf);
    std::size_t oLeft = sizeof buf;
    std::size_t r = iconv(cv.decode, &in, &inLeft, &o, &oLeft);
    int err = errno;
    std::size_t produced = sizeof buf - oLeft;
    // Output is read in 4-byte little-endian units, each one a code point.
    for (std::size_t i = 0; i + 4 <= produced; i += 4) AppendCodePoint(out, ReadU32Le(buf + i));
    if (r != static_cast<std::size_t>(-1)) break;
    // E2BIG means the buffer is full. Its contents were already appended, so the loop goes on with
    // the remaining input.
    if (err == E2BIG) continue;
    // EILSEQ (invalid sequence) or EINVAL (truncated at the end): one U+FFFD, skip a byte.
    out.push_back(kReplacement);
    ++in;
    --inLeft;
    // The reset after skipping keeps a half-read multibyte state from affecting the next byte.
    iconv(cv.decode, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() * 2);
  Converters& cv = ThreadConverters();
  // Code points as UTF-32LE; lone surrogates already become '?'.
  std::string u32;
  u32.reserve(text.size() * 4);
  ForEachCodePoint(text, [&](char32_t cp) {
    if (cp == static_cast<char32_t>(-1)) cp = U'?';
    // Each code point is written as four little-endian bytes, matching the UTF-32LE input that the
    // encoder expects.
    for (int s = 0; s < 32; s += 8) u32.push_back(static_cast<char>((cp >> s) & 0xFF));
  });
  // Without a converter only ASCII passes, and every other code point becomes '?'.
  if (cv.encode == reinterpret_cast<iconv_t>(-1)) {
    for (std::size_t i = 0; i < u32.size(); i += 4) {
      char32_t cp = ReadU32Le(reinterpret_cast<const unsigned char*>(u32.data() + i));
      out.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');
    }
    return out;
  }
  iconv(cv.encode, nullptr, nullptr, nullptr, nullptr);
  char* in = u32.data();
  std::size_t inLeft = u32.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    std::size_t oLeft = sizeof buf;
    std::size_t r = iconv(cv.encode, &in, &inLeft, &o, &oLeft);
    int err = errno;
    out.append(buf, sizeof buf - oLeft);
    if (r != static_cast<std::size_t>(-1)) {
      // Flush any shift state of stateful code sets.
      o = buf;
      oLeft = sizeof buf;
      // Calling iconv with null input writes any closing shift sequence into buf.
      iconv(cv.encode, nullptr, nullptr, &o, &oLeft);
      out.append(buf, sizeof buf - oLeft);
      break;
    }
    if (err == E2BIG) continue;
    // A character the code page cannot hold (EILSEQ), or a fragment (EINVAL): '?'.
    out.push_back('?');
    // Skips the one UTF-32 unit iconv stopped at, or fewer bytes when less than four remain.
    std::size_t skip = inLeft < 4 ? inLeft : 4;
    in += skip;
    inLeft -= skip;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    // Narrowing the second byte's range rejects overlong forms (E0 80..9F, F0 80..8F), encoded
    // surrogates (ED A0..BF) and code points past U+10FFFF (F4 90..BF).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2; cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3; cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4; cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80..C1 and F5..FF cannot start a sequence, and each one yields a single U+FFFD.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Maximal valid prefix: an invalid byte ends the sequence and is read anew.
    std::size_t j = 1;
    bool ok = true;
    for (; j < static_cast<std::size_t>(len); ++j) {
      if (i + j >= n) { ok = false; break; }
      unsigned char c = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) { ok = false; break; }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      // j counts the lead byte and the valid continuation bytes, so the byte that failed is read
      // again as a new start. For example, E2 82 41 gives U+FFFD and then 'A'.
      i += j;
      continue;
    }
    AppendCodePoint(out, cp);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  ForEachCodePoint(text, [&](char32_t cp) {
    if (cp == static_cast<char32_t>(-1)) {
      // A lone surrogate becomes '?' in UTF-8, unlike the U+FFFD that Utf8ToUtf16 produces.
      out.push_back('?');
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // For example, U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9, so the bytes are C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  });
  return out;
}

}  // namespace kivo::codepage
