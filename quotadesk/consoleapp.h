#pragma once
// The application object: runs the property sheet modally and ends the program when it
// closes. The program takes no command line of its own.
#include "quotadesk/consoleui.h"

namespace kivo::quotadesk {

class CConsoleApp {
 public:
  CConsoleApp() = default;
  // Runs the sheet; false always, after the sheet has closed and every worker has ended.
  bool InitInstance(ConsoleHooks hooks = {});
};

// The one application object.
extern CConsoleApp theApp;

}  // namespace kivo::quotadesk
