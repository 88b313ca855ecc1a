/*
 * Bridges the console's narrow ANSI strings to the profile library's UTF-16 calls: each path,
 * section, key and value goes through CString, and read values come back the same way.
 */
#include "quotadesk/profileio.h"

#include "platform/profile/profile.h"
#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {

using quotadb::CStringToString;
using quotadb::StringToCString;

std::filesystem::path AnsiPath(const std::string& path) {
  return std::filesystem::path(StringToCString(path).str());
}

std::string ReadProfileText(const std::string& iniPath, const std::string& section,
                            const std::string& key, const std::string& def) {
  // def comes back when the key is absent; the value is limited by the 260-character buffer.
  const std::u16string value = profile::GetString(AnsiPath(iniPath), StringToCString(section).str(),
                                                  StringToCString(key).str(),
                                                  StringToCString(def).str(), 260);
  return CStringToString(quotadb::CString(std::u16string_view(value)));
}

bool WriteProfileText(const std::string& iniPath, const std::string& section,
                      const std::string& key, const std::string& value) {
  return profile::WriteString(AnsiPath(iniPath), StringToCString(section).str(),
                              StringToCString(key).str(), StringToCString(value).str());
}

}  // namespace kivo::quotadesk
