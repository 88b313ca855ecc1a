// kivo-reg: reads and writes the registry stand-in (platform/registry).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "platform/writelock/writelock.h"

namespace {

using namespace kivo::registry;
using kivo::codepage::Utf16ToUtf8;
using kivo::codepage::Utf8ToUtf16;

// Printed in full to stdout for --help (exit 0), and to stderr after an error line by Usage (exit
// 2), so the exit codes it lists are the ones main returns.
const char kUsage[] =
    "Usage:\n"
    "  kivo-reg get <root> <subkey> [name]      print a value (no name: every value of the key)\n"
    "  kivo-reg set <root> <subkey> <name> <value>\n"
    "  kivo-reg delete <root> <subkey> <name>\n"
    "  kivo-reg --help\n"
    "\n"
    "<root> is HKEY_LOCAL_MACHINE (HKLM), HKEY_CLASSES_ROOT (HKCR) or HKEY_CURRENT_USER (HKCU).\n"
    "<name> \"\" or \"@\" is the key's default value. Texts are UTF-8.\n"
    "The store is the file named by KIVO_REGISTRY (default /etc/kivo/registry.ini).\n"
    "Exit status: 0 done, 1 key or value not found or the store not written, 2 bad usage.\n";

bool EqualNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Accepts either spelling of a root in any case, so "hkcr" and "HKEY_CLASSES_ROOT" both give
// ClassesRoot; anything else is nullopt, which main reports as a usage error.
std::optional<Root> ParseRoot(const char* s) {
  if (EqualNoCase(s, "HKEY_LOCAL_MACHINE") || EqualNoCase(s, "HKLM")) return Root::LocalMachine;
  if (EqualNoCase(s, "HKEY_CLASSES_ROOT") || EqualNoCase(s, "HKCR")) return Root::ClassesRoot;
  if (EqualNoCase(s, "HKEY_CURRENT_USER") || EqualNoCase(s, "HKCU")) return Root::CurrentUser;
  return std::nullopt;
}

// Returns 2 so that main can return the result directly as its exit status.
int Usage(const char* message) {
  std::fprintf(stderr, "kivo-reg: %s\n\n%s", message, kUsage);
  return 2;
}

// The full key path for messages: KeyPath spells out the root and drops leading and trailing
// backslashes of the subkey, and the result is converted to UTF-8.
std::string Where(Root root, const std::u16string& subkey) {
  return Utf16ToUtf8(KeyPath(root, subkey));
}

// A write's failure `rc` (an errno) as text: a refused store says why.
std::string Failure(long rc) {
  // StoreProblem opens the store again to learn why it is refused; an empty reason falls through
  // to the plain errno text.
  if (rc == EACCES) {
    const std::string problem = StoreProblem();
    if (!problem.empty()) return "refused " + problem;
  }
  return kivo::writelock::ErrorText(static_cast<int>(rc));
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the argument count, so "kivo-reg --help extra" still prints help and exits 0.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) return Usage("missing command");
  std::string cmd = argv[1];
  if (cmd != "get" && cmd != "set" && cmd != "delete") return Usage(("unknown command: " + cmd).c_str());
  // Counts include the program name. For example, "kivo-reg set HKLM K n v" gives argc 6. A get
  // without a name gives 4, and the next line also lets get have 5 (with a name).
  std::size_t want = cmd == "get" ? 4 : cmd == "set" ? 6 : 5;
  if (static_cast<std::size_t>(argc) != want && !(cmd == "get" && argc == 5))
    return Usage(("wrong number of arguments for " + cmd).c_str());
  std::optional<Root> root = ParseRoot(argv[2]);
  if (!root) return Usage((std::string("unknown root: ") + argv[2]).c_str());
  std::u16string subkey = Utf8ToUtf16(argv[3]);

  if (cmd == "get") {
    std::optional<Key> key;
    const long opened = Key::Open(*root, subkey, key);
    // A refused store and a missing key both exit 1, but only this case names the refusal's reason
    // rather than the key path.
    if (opened == kAccessDenied) {
      std::fprintf(stderr, "kivo-reg: refused %s\n", StoreProblem().c_str());
      return 1;
    }
    if (opened != kSuccess) {
      std::fprintf(stderr, "kivo-reg: key not found: %s (store %s)\n", Where(*root, subkey).c_str(),
                   StorePath().c_str());
      return 1;
    }
    // No value name: each value is printed as name=value in file order, with the default value as
    // "@"; a key with no values prints nothing and still exits 0.
    if (argc == 4) {
      for (const auto& [name, value] : key->Values())
        std::printf("%s=%s\n", Utf16ToUtf8(name).c_str(), Utf16ToUtf8(value).c_str());
      return 0;
    }
    std::u16string name = Utf8ToUtf16(argv[4]);
    std::u16string value;
    // An unbounded buffer means kMoreData cannot occur, so only a missing value fails; "" and "@"
    // both reach the default value through ValueName.
    if (key->QueryString(name, value, static_cast<std::size_t>(-1)) != kSuccess) {
      std::fprintf(stderr, "kivo-reg: value not found: %s in %s\n", argv[4],
                   Where(*root, subkey).c_str());
      return 1;
    }
    std::printf("%s\n", Utf16ToUtf8(value).c_str());
    return 0;
  }

  // argv[4] exists here because set needs argc 6 and delete needs argc 5.
  std::u16string name = Utf8ToUtf16(argv[4]);
  if (cmd == "set") {
    long rc = SetString(*root, subkey, name, Utf8ToUtf16(argv[5]));
    if (rc != kSuccess) {
      std::fprintf(stderr, "kivo-reg: cannot set %s in %s: %s\n", argv[4], Where(*root, subkey).c_str(),
                   rc == EINVAL ? "a name or value holds a line break (or the name '=')"
                                : Failure(rc).c_str());
      return 1;
    }
    return 0;
  }
  long rc = DeleteValue(*root, subkey, name);
  // Tested before the generic failure, so deleting a missing key or value exits 1 with the same
  // "value not found" wording as get.
  if (rc == kFileNotFound) {
    std::fprintf(stderr, "kivo-reg: value not found: %s in %s\n", argv[4], Where(*root, subkey).c_str());
    return 1;
  }
  if (rc != kSuccess) {
    std::fprintf(stderr, "kivo-reg: cannot delete %s in %s: %s\n", argv[4],
                 Where(*root, subkey).c_str(), Failure(rc).c_str());
    return 1;
  }
  return 0;
}
