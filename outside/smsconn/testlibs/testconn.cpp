// Hosted libraries for the host's tests: one source, one behaviour per build
// (KIVO_TESTCONN_MODE). Each call is appended as a line to "<library>.trace" beside the
// library, and the library's unloading adds "unload", so a test can read the order of
// open, start, stop, close and unload.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "warden/ismsconn.h"

#define MODE_GOOD 0
#define MODE_NO_CLOSE 1
#define MODE_NO_OPEN 2
#define MODE_OPEN_NULL 3
#define MODE_OPEN_THROWS 4
#define MODE_START_FALSE 5
#define MODE_SLOW_START 6
#define MODE_CLOSE_THROWS 7

using kivo::warden::ISmsConn;

namespace {

// "<folder>/<library file>" of this library.
std::string SelfPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&SelfPath), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

void Trace(const std::string& what) {
  std::string path = SelfPath() + ".trace";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = what + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

#if KIVO_TESTCONN_MODE == MODE_SLOW_START
// Waits, at most a minute, until the test creates "<library>.release".
void WaitForRelease() {
  std::string path = SelfPath() + ".release";
  for (int i = 0; i < 6000 && ::access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#endif

struct UnloadTracer {
  ~UnloadTracer() { Trace("unload"); }
} g_unloadTracer;

class TestConn final : public ISmsConn {
 public:
  bool Start() override {
    Trace("start");
#if KIVO_TESTCONN_MODE == MODE_SLOW_START
    WaitForRelease();
    Trace("start-returns");
#endif
    return KIVO_TESTCONN_MODE != MODE_START_FALSE;
  }
  void Stop() override { Trace("stop"); }
};

}  // namespace

#if KIVO_TESTCONN_MODE != MODE_NO_OPEN
extern "C" __attribute__((visibility("default"))) ISmsConn* OpenKivoSmsConn() {
  Trace("open");
#if KIVO_TESTCONN_MODE == MODE_OPEN_NULL
  return nullptr;
#elif KIVO_TESTCONN_MODE == MODE_OPEN_THROWS
  throw std::runtime_error("the connection cannot be opened");
#else
  return new TestConn;
#endif
}
#endif

#if KIVO_TESTCONN_MODE != MODE_NO_CLOSE
extern "C" __attribute__((visibility("default"))) void CloseKivoSmsConn(ISmsConn* conn) {
  Trace("close");
  delete static_cast<TestConn*>(conn);
#if KIVO_TESTCONN_MODE == MODE_CLOSE_THROWS
  throw std::runtime_error("the connection cannot be closed");
#endif
}
#endif
