// Relaypanel: control panel of the gateway service.
#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>

#include "relaypanel/frmmain.h"
#include "relaypanel/frmsetting.h"

namespace {

constexpr const char* kHelp = R"(Usage: Relaypanel

The control panel of the gateway service KivoSMSService (a window: it needs a display,
DISPLAY). It starts and stops the service, shows its messages, asks the gateway for the
balance, and edits the Kivo server and gateway account in setting.dat beside the program
(the file must be writable by the user; the service reads it when it starts, the panel
when the panel starts). It reaches the service through KIVO_SCM_DIR, KIVO_PIPE_DIR and
KIVO_MACHINE_DIR, the same as the service's.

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
  QApplication::setApplicationName(QStringLiteral("Relaypanel"));

  using kivo::panel::Form1;
  using kivo::panel::Form2;
  auto mainWindow = std::make_unique<kivo::panel::TForm1>();
  Form1 = mainWindow.get();
  // Owned by the main window; shown and hidden for the life of the program.
  Form2 = new kivo::panel::TForm2(Form1);

  Form1->show();
  return QApplication::exec();
}
