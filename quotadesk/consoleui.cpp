#include "quotadesk/consoleui.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <cmath>

namespace kivo::quotadesk {

QRect DluRect(int x, int y, int width, int height) {
  auto px = [](double v) { return static_cast<int>(std::lround(v)); };
  return QRect(px(x * 1.5), px(y * 1.625), px(width * 1.5), px(height * 1.625));
}

QString AppName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ShowMessageBox(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Warning, AppName(), text, QMessageBox::Ok, owner);
  box.exec();
}

}  // namespace kivo::quotadesk
