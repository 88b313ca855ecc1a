#include "quotadesk/quotadb/textconv.h"

#include "platform/codepage/codepage.h"

namespace kivo::quotadb {

std::u16string StringToWString(const std::string& text) {
  try {
    std::u16string wide = codepage::AnsiToUtf16(text);
    // The result must fit the n+1 characters the conversion is given.
    if (wide.size() > text.size() + 1) return std::u16string();
    return wide;
  } catch (...) {
    return std::u16string();
  }
}

std::string WStringToString(const std::u16string& text) {
  try {
    std::string narrow = codepage::Utf16ToAnsi(text);
    // A code page needing more than two bytes a character overflows the 2n+2 bytes.
    if (narrow.size() > 2 * text.size() + 2) return std::string();
    return narrow;
  } catch (...) {
    return std::string();
  }
}

CString StringToCString(const std::string& text) {
  return CString(StringToWString(text).c_str());
}

std::string CStringToString(const CString& text) {
  return WStringToString(std::u16string(text.GetString()));
}

}  // namespace kivo::quotadb
