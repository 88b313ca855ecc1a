#include "quotadesk/quotadb/settings.h"

#include <cstdlib>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/quotadb_config.h"

namespace kivo::quotadb {

std::u16string OdbcConnectFor(const std::u16string& path) {
  std::u16string connect = KIVO_DEFAULT_ODBC_CONNECT;
  if (const char* value = std::getenv("KIVO_ODBC_CONNECT"); value && *value) {
    connect = codepage::Utf8ToUtf16(value);
  }
  // Plain text replacement: the path is never read as a format.
  if (std::size_t at = connect.find(u"%s"); at != std::u16string::npos) {
    connect.replace(at, 2, path);
  }
  return connect;
}

}  // namespace kivo::quotadb
