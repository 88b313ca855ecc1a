// Relaypanel: control panel of the gateway service.
#include <QApplication>

#include <memory>

#include "relaypanel/frmmain.h"
#include "relaypanel/frmsetting.h"

int main(int argc, char** argv) {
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
