#pragma once
// Narrow text in the system's ANSI code page, and UTF-8, converted to and from UTF-16.
//
// The ANSI code page is a process setting read once from KIVO_ACP (an iconv code-set
// name), default "GBK". A UTF-16 character the code page cannot hold becomes '?'.
// Invalid input (a byte that starts no valid sequence, a truncated sequence, a lone
// surrogate) becomes U+FFFD when decoding to UTF-16 and '?' when encoding to narrow
// text; conversion never fails and never drops the rest of the input.
#include <string>
#include <string_view>

namespace kivo::codepage {

// The iconv name of the ANSI code page in force ("GBK" unless KIVO_ACP names another).
const std::string& AnsiName();

std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view text);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace kivo::codepage
