#pragma once
// Narrow texts (bytes in the system's ANSI code page) to and from UTF-16.
// The output is sized for the code page in use, so a text of any length converts whole.
// A failed conversion gives an empty text; nothing is thrown.
#include <string>

#include "quotadesk/quotadb/cstring.h"

namespace kivo::quotadb {

// Every byte converts, embedded NULs included.
std::u16string StringToWString(const std::string& text);
// Characters the code page cannot hold become its default character.
std::string WStringToString(const std::u16string& text);
// As StringToWString; the CString ends at the first NUL.
CString StringToCString(const std::string& text);
// Converts the CString's text up to its first NUL.
std::string CStringToString(const CString& text);

}  // namespace kivo::quotadb
