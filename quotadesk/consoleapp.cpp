#include "quotadesk/consoleapp.h"

#include "quotadesk/mainpropertysheet.h"

namespace kivo::quotadesk {

CConsoleApp theApp;

bool CConsoleApp::InitInstance(ConsoleHooks hooks) {
  {
    CMainPropertySheet sheet(SheetCaption(), nullptr, 0, std::move(hooks));
    sheet.DoModal();
  }
  // A start or stop still under way has lost its page; let it end before the program does.
  CServicePropPage::WaitForWorkers();
  return false;
}

}  // namespace kivo::quotadesk
