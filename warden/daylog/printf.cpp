/*
 * Formats printf-style text for narrow (char) and UTF-16 (char16_t) formats in one pass over the
 * format, reading arguments from a private copy of the caller's va_list. Each conversion is parsed
 * into flags, width, precision and length. Numbers are handed to snprintf through a format rebuilt
 * from those pieces. Characters and strings are converted between the ANSI code page and UTF-16,
 * then padded here. %n, unknown conversions, widths or precisions above 100000 and specs cut off
 * by the format's end throw FormatError; the narrow and wide entry points differ only in their
 * character type.
 */
#include "warden/daylog/printf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <sys/types.h>

#include "platform/codepage/codepage.h"

namespace kivo::daylog {
namespace {

// va_list is an array type on some ABIs; holding a copy in a struct lets helpers share it.
struct Args {
  // A copy made with va_copy, so reading arguments here never advances the caller's list; the
  // destructor ends it on every path, thrown FormatError included.
  va_list ap;
  explicit Args(va_list src) { va_copy(ap, src); }
  ~Args() { va_end(ap); }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
};

// Besides the standard modifiers, w is accepted, I64 maps to ll and I32 to None.
enum class Length { None, hh, h, l, ll, L, j, z, t, w };

// Width and precision are -1 when not given. flags keeps every flag character in the order seen,
// '-' included, for NumberFormat.
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  bool leftAlign = false;
};

// The length modifier comes from the caller of this helper, not from the format, because values
// are widened first: flags "0", width 5, "ll" and 'd' give "%05lld".
std::string NumberFormat(const Conversion& s, const char* lengthMod, char conv) {
  std::string f = "%" + s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  f += lengthMod;
  f += conv;
  return f;
}

// Measures with a null buffer, allocates one more byte for snprintf's NUL, then trims it: "%05lld"
// with 42 gives n = 5, a 6-byte buffer and "00042".
template <typename T>
std::string Snprintf(const std::string& format, T value) {
  // The format is built here from validated pieces, never taken from the caller as is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n < 0) throw FormatError("number cannot be formatted");
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format.c_str(), value);
#pragma GCC diagnostic pop
  out.resize(static_cast<std::size_t>(n));
  return out;
}

template <typename CharT>
std::basic_string<CharT> FromAscii(const std::string& s) {
  return std::basic_string<CharT>(s.begin(), s.end());
}

template <typename CharT>
std::basic_string<CharT> FromNarrow(std::string_view s) {
  if constexpr (std::is_same_v<CharT, char>) {
    return std::string(s);
  } else {
    return codepage::AnsiToUtf16(s);
  }
}

template <typename CharT>
std::basic_string<CharT> FromWide(std::u16string_view s) {
  if constexpr (std::is_same_v<CharT, char>) {
    return codepage::Utf16ToAnsi(s);
  } else {
    return std::u16string(s);
  }
}

// Precision cuts only strings, counted in units of CharT after conversion. Width pads with spaces
// only, so a '0' flag has no effect on %c and %s. Example: "ab" at width 5 gives "   ab", or "ab
// " when left-aligned.
template <typename CharT>
void Pad(std::basic_string<CharT>& out, std::basic_string<CharT> text, const Conversion& s,
         bool isString) {
  if (isString && s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision)) {
    text.resize(static_cast<std::size_t>(s.precision));
  }
  std::size_t width = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
  if (text.size() >= width) {
    out += text;
  } else if (s.leftAlign) {
    out += text;
    out.append(width - text.size(), CharT(' '));
  } else {
    out.append(width - text.size(), CharT(' '));
    out += text;
  }
}

// A null argument prints "(null)" instead of being read.
template <typename CharT>
std::u16string_view WideArg(const char16_t* p) {
  static constexpr char16_t kNull[] = u"(null)";
  return p ? std::u16string_view(p) : std::u16string_view(kNull);
}

inline std::string_view NarrowArg(const char* p) {
  return p ? std::string_view(p) : std::string_view("(null)");
}

template <typename CharT>
std::basic_string<CharT> VFormat(const CharT* format, va_list src) {
  constexpr bool kWideFormat = std::is_same_v<CharT, char16_t>;
  Args args(src);
  std::basic_string<CharT> out;
  const CharT* p = format;
  // Runs to the format's terminating NUL.
  while (*p) {
    if (*p != CharT('%')) {
      out.push_back(*p++);
      continue;
    }
    ++p;
    // "%%" writes one '%' and reads no argument.
    if (*p == CharT('%')) {
      out.push_back(*p++);
      continue;
    }
    Conversion s;
    // '-' also sets leftAlign; all five flags are passed on to snprintf for numbers.
    for (;; ++p) {
      CharT c = *p;
      if (c == CharT('-')) {
        s.leftAlign = true;
      } else if (c == CharT('+') || c == CharT(' ') || c == CharT('#') || c == CharT('0')) {
      } else {
        break;
      }
      s.flags.push_back(static_cast<char>(c));
    }
    // '*' takes the next int argument. Digits accumulate with a cap of 100000 that bounds both the
    // int and the padding. With neither, target keeps its value: -1 for width, 0 after a '.'.
    auto readNumber = [&](int& target) {
      if (*p == CharT('*')) {
        target = va_arg(args.ap, int);
        ++p;
        return;
      }
      if (*p >= CharT('0') && *p <= CharT('9')) {
        long v = 0;
        while (*p >= CharT('0') && *p <= CharT('9')) {
          v = v * 10 + (*p - CharT('0'));
          if (v > 100000) throw FormatError("width or precision too large");
          ++p;
        }
        target = static_cast<int>(v);
      }
    };
    readNumber(s.width);
    // A '*' width of -8 becomes left alignment at width 8.
    if (s.width < -1) {  // a negative '*' width means left alignment
      s.leftAlign = true;
      s.flags.push_back('-');
      s.width = -s.width;
    }
    // A bare '.' means precision 0; a negative '*' precision counts as not given.
    if (*p == CharT('.')) {
      ++p;
      s.precision = 0;
      readNumber(s.precision);
      if (s.precision < -1) s.precision = -1;
    }
    switch (*p) {
      case CharT('h'):
        ++p;
        if (*p == CharT('h')) { s.length = Length::hh; ++p; } else { s.length = Length::h; }
        break;
      case CharT('l'):
        ++p;
        if (*p == CharT('l')) { s.length = Length::ll; ++p; } else { s.length = Length::l; }
        break;
      case CharT('L'): s.length = Length::L; ++p; break;
      case CharT('j'): s.length = Length::j; ++p; break;
      case CharT('z'): s.length = Length::z; ++p; break;
      case CharT('t'): s.length = Length::t; ++p; break;
      case CharT('w'): s.length = Length::w; ++p; break;
      // 'I' must be followed by "64" or "32"; anything else throws.
      case CharT('I'):
        if (p[1] == CharT('6') && p[2] == CharT('4')) { s.length = Length::ll; p += 3; }
        else if (p[1] == CharT('3') && p[2] == CharT('2')) { s.length = Length::None; p += 3; }
        else throw FormatError("unknown length modifier");
        break;
      default: break;
    }
    CharT conv = *p;
    // A format ending after '%', its flags or its modifiers throws here instead of reading past
    // the end.
    if (conv == CharT('\0')) throw FormatError("incomplete conversion");
    ++p;
    switch (conv) {
      case CharT('d'):
      case CharT('i'): {
        long long v;
        switch (s.length) {
          // Short arguments arrive promoted to int and are narrowed back, as printf does: 300
          // under %hhd prints 44.
          case Length::hh: v = static_cast<signed char>(va_arg(args.ap, int)); break;
          case Length::h: v = static_cast<short>(va_arg(args.ap, int)); break;
          case Length::l: v = va_arg(args.ap, long); break;
          case Length::ll: v = va_arg(args.ap, long long); break;
          case Length::j: v = va_arg(args.ap, intmax_t); break;
          case Length::z: v = va_arg(args.ap, ssize_t); break;
          case Length::t: v = va_arg(args.ap, ptrdiff_t); break;
          default: v = va_arg(args.ap, int); break;
        }
        // Every signed value is printed through %lld after widening.
        out += FromAscii<CharT>(Snprintf(NumberFormat(s, "ll", 'd'), v));
        break;
      }
      case CharT('u'):
      case CharT('o'):
      case CharT('x'):
      case CharT('X'): {
        unsigned long long v;
        switch (s.length) {
          case Length::hh: v = static_cast<unsigned char>(va_arg(args.ap, unsigned)); break;
          case Length::h: v = static_cast<unsigned short>(va_arg(args.ap, unsigned)); break;
          case Length::l: v = va_arg(args.ap, unsigned long); break;
          case Length::ll: v = va_arg(args.ap, unsigned long long); break;
          case Length::j: v = va_arg(args.ap, uintmax_t); break;
          case Length::z: v = va_arg(args.ap, size_t); break;
          // ptrdiff_t is read as signed, then reinterpreted as unsigned.
          case Length::t: v = static_cast<unsigned long long>(va_arg(args.ap, ptrdiff_t)); break;
          default: v = va_arg(args.ap, unsigned); break;
        }
        out += FromAscii<CharT>(Snprintf(NumberFormat(s, "ll", static_cast<char>(conv)), v));
        break;
      }
      case CharT('e'): case CharT('E'): case CharT('f'): case CharT('F'):
      case CharT('g'): case CharT('G'): case CharT('a'): case CharT('A'): {
        // Only L changes the argument type; the other length modifiers are ignored for floating
        // conversions.
        if (s.length == Length::L) {
          long double v = va_arg(args.ap, long double);
          out += FromAscii<CharT>(Snprintf(NumberFormat(s, "L", static_cast<char>(conv)), v));
        } else {
          double v = va_arg(args.ap, double);
          out += FromAscii<CharT>(Snprintf(NumberFormat(s, "", static_cast<char>(conv)), v));
        }
        break;
      }
      case CharT('p'): {
        void* v = va_arg(args.ap, void*);
        out += FromAscii<CharT>(Snprintf(NumberFormat(s, "", 'p'), v));
        break;
      }
      case CharT('c'):
      case CharT('C'): {
        // Which width the character has: the format's own for %c, the other for %C.
        bool wide = (conv == CharT('c')) == kWideFormat;
        if (s.length == Length::h) wide = false;
        if (s.length == Length::l || s.length == Length::w) wide = true;
        int v = va_arg(args.ap, int);
        std::basic_string<CharT> text;
        if (wide) {
          text = FromWide<CharT>(std::u16string(1, static_cast<char16_t>(v)));
        } else {
          text = FromNarrow<CharT>(std::string(1, static_cast<char>(v)));
        }
        // Passed as a non-string, so precision never cuts the character.
        Pad(out, std::move(text), s, false);
        break;
      }
      case CharT('s'):
      case CharT('S'): {
        bool wide = (conv == CharT('s')) == kWideFormat;
        if (s.length == Length::h) wide = false;
        if (s.length == Length::l || s.length == Length::w) wide = true;
        std::basic_string<CharT> text;
        if (wide) {
          text = FromWide<CharT>(WideArg<CharT>(va_arg(args.ap, const char16_t*)));
        } else {
          text = FromNarrow<CharT>(NarrowArg(va_arg(args.ap, const char*)));
        }
        Pad(out, std::move(text), s, true);
        break;
      }
      // Rejected before any argument is read for it.
      case CharT('n'):
        throw FormatError("%n is not accepted");
      default:
        throw FormatError("unknown conversion");
    }
  }
  return out;
}

}  // namespace

// The caller keeps ownership of args and must still end it.
std::string VFormatNarrow(const char* format, va_list args) {
  if (!format) throw FormatError("null format");
  return VFormat<char>(format, args);
}

std::u16string VFormatWide(const char16_t* format, va_list args) {
  if (!format) throw FormatError("null format");
  return VFormat<char16_t>(format, args);
}

// The list is ended on both the return and the rethrow path; a null format throws from
// VFormatNarrow.
std::string FormatNarrow(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    std::string s = VFormatNarrow(format, args);
    va_end(args);
    return s;
  } catch (...) {
    va_end(args);
    throw;
  }
}

// Same ending rules as FormatNarrow, for UTF-16 formats.
std::u16string FormatWide(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    std::u16string s = VFormatWide(format, args);
    va_end(args);
    return s;
  } catch (...) {
    va_end(args);
    throw;
  }
}

}  // namespace kivo::daylog
