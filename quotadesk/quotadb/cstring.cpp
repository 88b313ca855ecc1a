/*
 * Out-of-line CString members: printf-style formatting through the daylog wide formatter,
 * replace-all, and index-based Find, Left and Mid that clamp their arguments instead of throwing.
 */
#include "quotadesk/quotadb/cstring.h"

#include <cstdarg>

#include "warden/daylog/printf.h"

namespace kivo::quotadb {

void CString::Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    text_ = daylog::VFormatWide(format, args);
  } catch (...) {
    // va_end must run before the FormatError leaves, or the argument list started above is never
    // released.
    va_end(args);
    throw;
  }
  va_end(args);
}

void CString::AppendFormat(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    text_ += daylog::VFormatWide(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

int CString::Replace(std::u16string_view from, std::u16string_view to) {
  if (from.empty()) return 0;
  int count = 0;
  std::u16string out;
  std::size_t pos = 0;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again: "aa" with "a" replaced by "aa" becomes "aaaa" and returns 2.
  for (std::size_t hit; (hit = text_.find(from, pos)) != std::u16string::npos; pos = hit + from.size()) {
    out.append(text_, pos, hit - pos);
    out += to;
    ++count;
  }
  out.append(text_, pos);
  text_ = std::move(out);
  return count;
}

int CString::Find(std::u16string_view what, int start) const {
  // A start equal to the length is allowed; from there only an empty `what` is found.
  if (start < 0 || static_cast<std::size_t>(start) > text_.size()) return -1;
  std::size_t hit = text_.find(what, static_cast<std::size_t>(start));
  return hit == std::u16string::npos ? -1 : static_cast<int>(hit);
}

CString CString::Left(int count) const {
  if (count <= 0) return CString();
  // substr clamps a count past the end, so Left(10) of "abc" gives "abc".
  return CString(std::u16string_view(text_).substr(0, static_cast<std::size_t>(count)));
}

CString CString::Mid(int first) const {
  if (first < 0) first = 0;
  // A first index at or past the end gives an empty string.
  if (static_cast<std::size_t>(first) >= text_.size()) return CString();
  return CString(std::u16string_view(text_).substr(static_cast<std::size_t>(first)));
}

CString CString::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (count <= 0 || static_cast<std::size_t>(first) >= text_.size()) return CString();
  return CString(std::u16string_view(text_).substr(static_cast<std::size_t>(first),
                                                   static_cast<std::size_t>(count)));
}

}  // namespace kivo::quotadb
