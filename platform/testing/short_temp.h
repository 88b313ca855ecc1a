#pragma once
// A Unix socket path ends at 107 bytes, so tests that make sockets keep their folders
// short: straight under /tmp, whatever TMPDIR says.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::testing {

// A template for mkdtemp or QTemporaryDir: /tmp/<prefix>XXXXXX.
inline std::string ShortTempTemplate(std::string_view prefix) {
  return "/tmp/" + std::string(prefix) + "XXXXXX";
}

// A new folder (mode 0700) made from that template; empty when it cannot be made.
inline std::filesystem::path MakeShortTempDir(std::string_view prefix) {
  std::string path = ShortTempTemplate(prefix);
  return ::mkdtemp(path.data()) != nullptr ? std::filesystem::path(path) : std::filesystem::path();
}

}  // namespace kivo::testing
