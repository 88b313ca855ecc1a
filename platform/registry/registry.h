#pragma once
// A small store standing in for the registry values the programs read.
//
// One file (KIVO_REGISTRY, default /etc/kivo/registry.ini) in UTF-8:
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Morvane\KivoServer]
//   INSTALLDIR=/opt/kivo
//   @=default value of the key
// Key paths compare case-insensitively, as value names do.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::registry {

// Windows error codes the callers test.
inline constexpr long kSuccess = 0;          // ERROR_SUCCESS
inline constexpr long kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND: no such key or value
inline constexpr long kAccessDenied = 5;     // ERROR_ACCESS_DENIED: the store is refused
inline constexpr long kMoreData = 234;       // ERROR_MORE_DATA: value longer than the buffer

enum class Root { ClassesRoot, CurrentUser, LocalMachine };

// Path of the store in force (KIVO_REGISTRY or the default).
std::filesystem::path StorePath();

// An open key; reads the store when opened.
class Key {
 public:
  // RegOpenKeyEx: kSuccess and an open key, kFileNotFound, or kAccessDenied for a store
  // that is refused (StoreProblem()).
  static long Open(Root root, std::u16string_view subkey, std::optional<Key>& out);

  // RegQueryValueEx for a string: copies the value and its terminator into a buffer of
  // `bufferChars` characters. kFileNotFound for a missing value, kMoreData when value
  // plus terminator do not fit (out is left unchanged then). An empty name is the
  // key's default value.
  long QueryString(std::u16string_view name, std::u16string& out, std::size_t bufferChars) const;
  // The same, as narrow text in the ANSI code page (buffer counted in bytes).
  long QueryStringA(std::string_view name, std::string& out, std::size_t bufferBytes) const;

  // The key's values as read when it was opened (name, value), in file order; the
  // default value has the name "@". Used by `kivo-reg get` without a value name.
  const std::vector<std::pair<std::u16string, std::u16string>>& Values() const { return values_; }

 private:
  std::u16string path_;
  std::vector<std::pair<std::u16string, std::u16string>> values_;
};

// Full key path of root and subkey: "HKEY_LOCAL_MACHINE\SOFTWARE\Morvane" (leading and
// trailing backslashes of the subkey dropped).
std::u16string KeyPath(Root root, std::u16string_view subkey);

// Writes used by the kivo-reg command, tests and the demo. Return kSuccess or an errno
// (EINVAL for a value or name holding a line break, a name holding '=', a subkey holding
// ']'; EACCES for a store the rules below refuse, StoreProblem() saying why; EWOULDBLOCK
// when the folder's writers' lock stays held, see platform/writelock). An empty name (or
// "@") is the default value. DeleteValue returns kFileNotFound when the key or value does
// not exist. The store is replaced atomically keeping its mode, owner and group (a new
// store is 0644); a missing folder is made 0755, with the folders above it.
long SetString(Root root, std::u16string_view subkey, std::u16string_view name,
               std::u16string_view value);
long DeleteValue(Root root, std::u16string_view subkey, std::u16string_view name);

// Why the store is refused, empty when it is not (or is missing). The store is read and
// written only when it is a regular file (never through a link, never waiting on a FIFO)
// of root or the running user that no one else may write, in a folder of root or the
// running user that others may write only with the sticky bit; else reads find no key
// (Key::Open gives kAccessDenied) and writes fail.
std::string StoreProblem();
}  // namespace kivo::registry
