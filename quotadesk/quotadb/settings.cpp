#include "quotadesk/quotadb/settings.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/codepage/codepage.h"
#include "platform/fstrust/fstrust.h"
#include "quotadesk/quotadb/quotadb_config.h"

namespace kivo::quotadb {
namespace {

// The folder of the file this code was loaded from: libQuotaguard.so wherever its host
// loaded it from, or the program itself.
std::string OwnModuleDir() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string file;
  if (dladdr1(reinterpret_cast<void*>(&OwnModuleDir), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
      map && map->l_name && *map->l_name) {
    file = map->l_name;
  } else {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) file.assign(buffer, static_cast<std::size_t>(n));
  }
  std::size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "./" : file.substr(0, slash + 1);
}

// Loads the extension and keeps it for the life of the process, as the driver itself
// stays loaded: closing it from the library's own unloading crashed the host at exit.
class AccessFunctions {
 public:
  AccessFunctions() {
    std::string dir = OwnModuleDir();
    for (const std::string& candidate :
         {dir + KIVO_ACCESSFN_FILE, dir + KIVO_BIN_TO_LIB + "/" + KIVO_ACCESSFN_FILE}) {
      if (::access(candidate.c_str(), R_OK) != 0) continue;
      // Loading runs its code with our rights (root's, in the service): never a copy another
      // user could have put there.
      if (!fstrust::ProgramProblem(candidate, ::geteuid()).empty()) continue;
      handle_ = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_) {
        path_ = candidate;
        break;
      }
    }
  }
  AccessFunctions(const AccessFunctions&) = delete;
  AccessFunctions& operator=(const AccessFunctions&) = delete;
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace

const std::string& LoadAccessFunctions() {
  static const AccessFunctions functions;
  return functions.path();
}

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
