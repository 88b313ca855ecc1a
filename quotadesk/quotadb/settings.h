#pragma once
// Settings of the quota database layer.
#include <string>

namespace kivo::quotadb {

// The ODBC connect string for a database file: the template of KIVO_ODBC_CONNECT (or the
// build's default, the SQLite3 ODBC driver with the Access functions loaded) with its
// "%s" replaced by `path` as a file: URI.
//
// `path` is the file's name as the file system has it (bytes, not a code page's text).
// The URI percent-encodes every byte but letters, digits, "-._~/", so no folder name can
// end the connect string's value, start another option or be read by a code page.
std::u16string OdbcConnectFor(const std::string& path);

// Loads the Access functions (kivo_accessfn.so) once per process from where they were
// installed relative to the module that holds this code: beside it (the library, the
// build tree), else in the library folder seen from a program's folder. The default
// connect string names the extension by its soname, which then resolves to this copy.
// A copy that anyone but root and the running user could have replaced (it, or a folder
// above it, writable by others) is passed over. The file's path, or empty when none was
// taken.
const std::string& LoadAccessFunctions();

// `path` as a file: URI ("file:///dir/name" for an absolute path).
std::string FileUri(const std::string& path);

}  // namespace kivo::quotadb
