#pragma once
// Test support: a kivo-scmd of the test's own, in the foreground on a folder of the test.
// The test's KIVO_SCM_DIR must name the same folder.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/scm/scm.h"
#include "platform/testing/short_temp.h"

namespace kivo::testing {

// Makes a short temporary folder `root` (see short_temp.h) whose `scm` folder, `dir`, is
// the manager's folder; names it to the programs through KIVO_SCM_DIR, with the event log
// beside it. False when the folder cannot be made.
inline bool MakeScmTestFolder(std::string_view prefix, std::filesystem::path& root,
                              std::filesystem::path& dir) {
  root = MakeShortTempDir(prefix);
  if (root.empty()) return false;
  dir = root / "scm";
  ::setenv("KIVO_SCM_DIR", dir.c_str(), 1);
  ::setenv("KIVO_EVENTLOG", (root / "events.log").c_str(), 1);
  return true;
}

class ScmDaemon {
 public:
  ScmDaemon(std::string program, std::filesystem::path dir)
      : program_(std::move(program)), dir_(std::move(dir)) {}
  ~ScmDaemon() { Stop(); }
  ScmDaemon(const ScmDaemon&) = delete;
  ScmDaemon& operator=(const ScmDaemon&) = delete;

  // True once the manager answers (within 20 s).
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);  // its "ready" line
      ::execl(program_.c_str(), program_.c_str(), "--dir", dir_.c_str(), "--foreground",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (scm::ServiceHandle(scm::OpenSCManager())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Ends it with SIGTERM, as an operator would: it stops its services first.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string program_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace kivo::testing
