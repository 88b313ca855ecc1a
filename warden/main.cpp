// The program's arguments arrive as UTF-8 and go on as wide text, as wmain takes them.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "warden/warden.h"

namespace {

// Beside the usage that a wrong command line prints (and waits on a key after).
constexpr const char* kHelp = R"(Usage: Warden -i NAME | -u | -d NAME

The quota group's service host: runs the shared library NAME.so from Warden's folder.

  -i NAME   installs the service Quotadesk (automatic start), which runs Warden NAME
  -u        removes the service Quotadesk
  -d NAME   runs the library in this console instead (Ctrl+C ends it)
  --help    this text

Warden NAME alone is the service's own run (started by kivo-scmd). Every step is written
to the day log beside the program (yyyymmdd.log, in the code page KIVO_ACP), not here.
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(kivo::codepage::Utf8ToUtf16(argv[i]));
  std::vector<char16_t*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return kivo::warden::wmain(argc, pointers.data());
}
