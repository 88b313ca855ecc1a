// A stand-in gateway service whose reported states a test sets through files in the
// folder given as its one argument:
//   start  - the state reported once the service main runs (default 4, running)
//   stop   - the state reported when the stop control arrives (default 1, stopped)
//   state  - written by the test whenever it wants a new state reported; the service
//            reports it and removes the file. State 1 ends the service.
//   trace  - appended by the service: one line per control it receives.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/scm/scm.h"

namespace scm = kivo::scm;

namespace {

std::string controlDir;
scm::SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::mutex statusLock;
scm::SERVICE_STATUS status{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_STOPPED, 0, 0, 0, 0, 0};
std::atomic<bool> finished{false};

int ReadState(const std::string& name, int fallback) {
  std::ifstream in(controlDir + "/" + name);
  int state = 0;
  return (in >> state) ? state : fallback;
}

void Report(uint32_t state) {
  std::lock_guard<std::mutex> guard(statusLock);
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == scm::SERVICE_STOPPED ? 0 : scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_SHUTDOWN;
  status.dwCheckPoint = (state == scm::SERVICE_START_PENDING || state == scm::SERVICE_STOP_PENDING)
                            ? status.dwCheckPoint + 1
                            : 0;
  scm::SetServiceStatus(statusHandle, status);
  if (state == scm::SERVICE_STOPPED) finished = true;
}

uint32_t Handler(uint32_t control, uint32_t, void*, void*) {
  std::ofstream(controlDir + "/trace", std::ios::app) << "control " << control << std::endl;
  if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
    Report(control == scm::SERVICE_CONTROL_SHUTDOWN ? scm::SERVICE_STOPPED
                                                    : static_cast<uint32_t>(ReadState("stop", 1)));
  }
  return scm::NO_ERROR;
}

void ServiceMain(uint32_t, char16_t**) {
  statusHandle = scm::RegisterServiceCtrlHandlerEx(u"KivoSMSService", Handler, nullptr);
  if (statusHandle == nullptr) return;
  Report(static_cast<uint32_t>(ReadState("start", scm::SERVICE_RUNNING)));
  const std::string statePath = controlDir + "/state";
  while (!finished) {
    const int wanted = ReadState("state", 0);
    if (wanted != 0) {
      ::unlink(statePath.c_str());
      Report(static_cast<uint32_t>(wanted));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  controlDir = argv[1];
  const scm::SERVICE_TABLE_ENTRY table[] = {{u"KivoSMSService", ServiceMain}, {nullptr, nullptr}};
  return scm::StartServiceCtrlDispatcher(table) ? 0 : 1;
}
