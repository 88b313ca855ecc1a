#include "quotadesk/quotadb/settings.h"

#include <cstdlib>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/quotadb_config.h"

namespace kivo::quotadb {

std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // An empty authority ("file://" + "/dir") whatever the path begins with: a path of
  // "//name" must not read as a host.
  std::string uri = !path.empty() && path.front() == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

std::u16string OdbcConnectFor(const std::string& path) {
  std::u16string connect = KIVO_DEFAULT_ODBC_CONNECT;
  if (const char* value = std::getenv("KIVO_ODBC_CONNECT"); value && *value) {
    connect = codepage::Utf8ToUtf16(value);
  }
  // Plain text replacement: the path is never read as a format. The URI is ASCII.
  if (std::size_t at = connect.find(u"%s"); at != std::u16string::npos) {
    std::string uri = FileUri(path);
    connect.replace(at, 2, std::u16string(uri.begin(), uri.end()));
  }
  return connect;
}

}  // namespace kivo::quotadb
