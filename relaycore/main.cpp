// Relaycore: the gateway bridge service program.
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
  } catch (...) {
    // Failures leaving the program's steps are dropped without a message.
    exitCode = 1;
  }
  return exitCode;
}
