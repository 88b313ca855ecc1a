#pragma once
// Settings of the quota database layer.
#include <string>

namespace kivo::quotadb {

// The ODBC connect string for a database file: the template of KIVO_ODBC_CONNECT (or the
// build's default, the SQLite3 ODBC driver with the Access functions loaded) with its
// "%s" replaced by `path`.
std::u16string OdbcConnectFor(const std::u16string& path);

}  // namespace kivo::quotadb
