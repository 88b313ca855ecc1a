/*
 * Names the console after the program file without its last suffix and shows warning boxes titled
 * with that name.
 */
#include "quotadesk/consoleui.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace kivo::quotadesk {

QString AppName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ShowMessageBox(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Warning, AppName(), text, QMessageBox::Ok, owner);
  box.exec();
}

}  // namespace kivo::quotadesk
