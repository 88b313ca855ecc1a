#include "quotadesk/quotadb/textconv.h"

#include "platform/codepage/codepage.h"

namespace kivo::quotadb {

// The output is as long as the code page in use makes it (three bytes for a Chinese
// character in UTF-8, four beyond the basic plane): a buffer sized for two bytes a
// character would cut every longer name to nothing.
std::u16string StringToWString(const std::string& text) {
  try {
    return codepage::AnsiToUtf16(text);
  } catch (...) {
    return std::u16string();
  }
}

std::string WStringToString(const std::u16string& text) {
  try {
    return codepage::Utf16ToAnsi(text);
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
