// Relaycore: the gateway bridge service program.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/svcapp/svcapp.h"
#include "relaycore/kivosmsservice.h"

namespace {

constexpr const char* kHelp = R"(Usage: Relaycore [-install | -uninstall | -start | -stop | -restart]

The gateway service KivoSMSService: takes the Kivo server's SMS to the SMS gateway and
reports their results. The service manager kivo-scmd runs it; its settings are in
setting.dat beside the program, its environment is kivo-scmd's (KIVO_PIPE_DIR,
KIVO_MACHINE_DIR, KIVO_GATEWAY_PORT, ...).

  -install     registers KivoSMSService with kivo-scmd (automatic start)
  -uninstall   stops and removes it
  -start       starts it
  -stop        asks it to stop and returns before it has stopped: wait for STOPPED
               (kivo-sc query KivoSMSService) before starting it again
  -restart     stops it, waits until it has stopped, starts it
  --help       this text
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kHelp;
    return 0;
  }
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
