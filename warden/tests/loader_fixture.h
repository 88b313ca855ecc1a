#pragma once
// In-process fixture: the day log goes to a temporary folder (KIVO_EXE_DIR, set before
// the first line of the process), test libraries are copied into a folder of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "warden/tests/test_support.h"

namespace kivo::warden::testing {

// The process's day-log folder; the writer's path is fixed at its first line.
inline const fs::path& LogFolder() {
  static TempDir* folder = [] {
    auto* dir = new TempDir("warden_log_");
    ::setenv("KIVO_EXE_DIR", dir->path().c_str(), 1);
    return dir;
  }();
  return folder->path();
}

class LoaderFixture : public ::testing::Test {
 protected:
  void SetUp() override { logMark_ = DayLogMessages(LogFolder()).size(); }

  // Copies testconn_<mode>.so into the library folder as `file`; returns its path.
  fs::path AddLibrary(const std::string& mode, const std::string& file) {
    fs::path target = libs_.path() / file;
    fs::copy_file(fs::path(TESTCONN_DIR) / ("testconn_" + mode + ".so"), target);
    return target;
  }

  std::vector<std::string> Trace(const fs::path& library) {
    return SplitLines(ReadFile(library.string() + ".trace"));
  }

  // Day-log messages ("level|file|text") written since the test began.
  std::vector<std::string> NewLogMessages() {
    std::vector<std::string> all = DayLogMessages(LogFolder());
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(logMark_, all.size())), all.end());
  }

  TempDir libs_{"warden_libs_"};
  std::size_t logMark_ = 0;
};

}  // namespace kivo::warden::testing
