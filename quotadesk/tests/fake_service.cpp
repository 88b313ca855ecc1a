// A stand-in for the quota group's service, installed as "Quotadesk", whose reported
// status a test sets through files in the folder given as its one argument:
//   start  - "state checkpoint waithint" reported when the service main runs
//            (default "4 0 0", running)
//   state  - written by a test whenever it wants another status reported (same form);
//            the service reports it and removes the file. State 1 ends the service.
//   stop   - "state checkpoint waithint" reported when the stop control arrives
//            (default "1 0 0", stopped)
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
std::atomic<bool> finished{false};

struct Wanted {
  uint32_t state = 0, checkPoint = 0, waitHint = 0;
};

bool Read(const std::string& name, Wanted& out) {
  std::ifstream in(controlDir + "/" + name);
  return static_cast<bool>(in >> out.state >> out.checkPoint >> out.waitHint);
}

void Report(const Wanted& w) {
  std::lock_guard<std::mutex> guard(statusLock);
  scm::SERVICE_STATUS status{scm::SERVICE_WIN32_OWN_PROCESS, w.state, 0, 0, 0, w.checkPoint, w.waitHint};
  if (w.state == scm::SERVICE_RUNNING) status.dwControlsAccepted = scm::SERVICE_ACCEPT_STOP;
  scm::SetServiceStatus(statusHandle, status);
  if (w.state == scm::SERVICE_STOPPED) finished = true;
}

uint32_t Handler(uint32_t control, uint32_t, void*, void*) {
  if (control == scm::SERVICE_CONTROL_STOP || control == scm::SERVICE_CONTROL_SHUTDOWN) {
    Wanted w{scm::SERVICE_STOPPED, 0, 0};
    if (control == scm::SERVICE_CONTROL_STOP) Read("stop", w);
    Report(w);
  }
  return scm::NO_ERROR;
}

void ServiceMain(uint32_t, char16_t**) {
  statusHandle = scm::RegisterServiceCtrlHandlerEx(u"Quotadesk", Handler, nullptr);
  if (statusHandle == nullptr) return;
  Wanted w{scm::SERVICE_RUNNING, 0, 0};
  Read("start", w);
  Report(w);
  const std::string statePath = controlDir + "/state";
  while (!finished) {
    Wanted next;
    if (Read("state", next)) {
      ::unlink(statePath.c_str());
      Report(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  controlDir = argv[1];
  const scm::SERVICE_TABLE_ENTRY table[] = {{u"Quotadesk", ServiceMain}, {nullptr, nullptr}};
  return scm::StartServiceCtrlDispatcher(table) ? 0 : 1;
}
