// Quotadesk: the quota group's administration console.
#include <QApplication>

#include "quotadesk/consoleapp.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kivo::quotadesk::theApp.InitInstance();
  return 0;
}
