// Relaycore: the gateway bridge service program.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/svcapp/svcapp.h"
#include "relaycore/kivosmsservice.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(kivo::codepage::Utf8ToUtf16(argv[i]));

  int exitCode = 0;
  kivo::svcapp::TServiceApplication application;
  try {
    kivo::relay::KivoSMSService = &application.CreateForm<kivo::relay::TKivoSMSService>();
    exitCode = application.Run(arguments, std::cerr);
  } catch (const std::exception& e) {
    // Failures leaving the program's steps are dropped without a message, but a person who
    // started it from a terminal is told why (a pipe folder that is not the program's own).
    if (::isatty(STDERR_FILENO) == 1) std::cerr << "Relaycore: " << e.what() << std::endl;
    exitCode = 1;
  } catch (...) {
    exitCode = 1;
  }
  return exitCode;
}
