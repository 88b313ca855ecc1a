// The test program runs from a temporary folder of its own, as a host of the library
// would: the first run copies itself, the library and the databases there and runs the
// copy, so the library finds them through the real path of its host executable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "quotaguard/tests/host.h"

namespace fs = std::filesystem;

namespace {

int RunRelocated(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "quotaguard-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  fs::path home = tmpl;
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path copy = home / self.filename();
  std::error_code ec;
  fs::copy_file(self, copy, ec);
  if (!ec) fs::copy_file(QUOTAGUARD_LIB, home / "libQuotaguard.so", ec);
  if (!ec) fs::copy_file(KIVO_ACCESSFN, home / "kivo_accessfn.so", ec);
  if (!ec) fs::copy_file(KIVO_TEST_QUOTA_DB, home / kivo::quotaguard::test::kQuotaDbTemplate, ec);
  if (!ec) fs::copy_file(KIVO_TEST_SAMPLE_SERVER_DB, home / kivo::quotaguard::test::kServerDbTemplate, ec);
  int status = 2;
  if (ec) {
    std::fprintf(stderr, "cannot prepare %s: %s\n", home.c_str(), ec.message().c_str());
  } else {
    setenv(kivo::quotaguard::test::kHomeVariable, home.c_str(), 1);
    unsetenv("KIVO_EXE_DIR");
    unsetenv("KIVO_ODBC_CONNECT");
    pid_t child = fork();
    if (child == 0) {
      argv[0] = const_cast<char*>(copy.c_str());
      execv(copy.c_str(), argv);
      std::perror("execv");
      _exit(127);
    }
    int raw = 0;
    if (child > 0 && waitpid(child, &raw, 0) == child) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
  }
  fs::remove_all(home, ec);
  (void)argc;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  if (!listing && !std::getenv(kivo::quotaguard::test::kHomeVariable)) return RunRelocated(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
