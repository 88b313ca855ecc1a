// Quotadesk: the quota group's administration console.
#include <QApplication>

#include <cstdio>
#include <string>

#include "quotadesk/consoleapp.h"

namespace {

constexpr const char* kHelp = R"(Usage: Quotadesk

The quota group's console (a window: it needs a display, DISPLAY): starts and stops the
service Quotadesk that Warden hosts and keeps its settings in zozidoz361.ini beside the
program; it works on the quota database kivoioctr.mdb beside the program. It reaches the
service manager through KIVO_SCM_DIR and the registry store through KIVO_REGISTRY.

  --help   this text
)";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the window system is touched: no display is needed for it.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  QApplication app(argc, argv);
  kivo::quotadesk::theApp.InitInstance();
  return 0;
}
