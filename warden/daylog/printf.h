#pragma once
// printf-style formatting of narrow (ANSI code page) and wide (UTF-16) texts with the
// Windows string conventions the quota programs rely on:
//   narrow format: %s narrow text, %S wide text; %c narrow char, %C wide char
//   wide format:   %s wide text,   %S narrow text; %c wide char,   %C narrow char
//   %hs/%hc are always narrow, %ls/%ws/%lc/%wc always wide.
// Numbers follow the C library. A format the routine cannot read (unknown or
// incomplete conversion, %n) raises FormatError before anything is produced.
#include <cstdarg>
#include <stdexcept>
#include <string>

namespace kivo::daylog {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string VFormatNarrow(const char* format, va_list args);
std::u16string VFormatWide(const char16_t* format, va_list args);

std::string FormatNarrow(const char* format, ...);
std::u16string FormatWide(const char16_t* format, ...);

}  // namespace kivo::daylog
