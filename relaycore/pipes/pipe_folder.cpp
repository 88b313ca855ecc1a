/*
 * Turns a pipe name of the form "\\.\pipe\<name>" into a path under the pipe root, which is
 * KIVO_PIPE_DIR or /run/kivo/pipes. A name that does not fit this form is refused with an EINVAL
 * std::system_error.
 */
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/codepage/codepage.h"
#include "relaycore/pipes/pipes.h"

namespace kivo::pipes {
namespace {

constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
constexpr const char* kDefaultPipeDir = "/run/kivo/pipes";

char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

[[noreturn]] void InvalidName() {
  throw std::system_error(EINVAL, std::generic_category(), "invalid pipe name");
}

}  // namespace

std::filesystem::path PipeFolder(std::u16string_view path) {
  // A path that is only the prefix has no name after it and is refused.
  if (path.size() <= kPrefix.size()) InvalidName();
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (FoldAscii(path[i]) != kPrefix[i]) InvalidName();
  }
  std::u16string name(path.substr(kPrefix.size()));
  if (name == u"." || name == u"..") InvalidName();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    // Slashes, backslashes or NUL could carry the path out of the root or cut it short; a low
    // surrogate without a high one before it is malformed.
    if (c == u'\\' || c == u'/' || c == u'\0' || IsLowSurrogate(c)) InvalidName();
    if (IsHighSurrogate(c)) {
      if (i + 1 == name.size() || !IsLowSurrogate(name[i + 1])) InvalidName();
      ++i;
      continue;
    }
    // Names differing only in ASCII case share a folder: "Kivo" and "KIVO" both become "kivo".
    name[i] = FoldAscii(c);
  }
  const char* dir = std::getenv("KIVO_PIPE_DIR");
  // A variable that is set but empty counts as unset.
  const std::filesystem::path root = (dir != nullptr && *dir != '\0') ? dir : kDefaultPipeDir;
  return root / codepage::Utf16ToUtf8(name);
}

}  // namespace kivo::pipes
