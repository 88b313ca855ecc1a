#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kivo::dynlib;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dynlib_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs `exe arg` with LD_LIBRARY_PATH set to `libraryPath` (unset when empty).
RunResult RunProbe(const fs::path& exe, const std::string& arg, const std::string& libraryPath) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (libraryPath.empty())
      ::unsetenv("LD_LIBRARY_PATH");
    else
      ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    if (::chdir("/") != 0) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  RunResult result;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int ProbeValue(Module module) {
  auto probe = reinterpret_cast<int (*)()>(GetProcAddress(module, "DynlibProbeValue"));
  return probe != nullptr ? probe() : -1;
}

}  // namespace

TEST(DynlibFileName, ExtensionRules) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"smsconn", "smsconn.so"},
      {"smsconn.dll", "smsconn.dll"},
      {"libx.so.1", "libx.so.1"},
      {"some.dir/smsconn", "some.dir/smsconn.so"},
      {"/opt/x/smsconn.so", "/opt/x/smsconn.so"},
      {"smsconn.", "smsconn"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameFor(c.name), c.file) << c.name;
}

TEST(DynlibLoad, AppFolderIsSearchedFirstAndNameGetsExtension) {
  TempDir app;
  fs::copy_file(PROBE1, app.path() / "probe.so");
  Module module = LoadLibrary("probe", app.path().string());
  ASSERT_NE(module, nullptr) << LastError();
  EXPECT_EQ(ProbeValue(module), 1);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(LastError(), "");
}

TEST(DynlibLoad, NameWithItsOwnExtensionLoadsAsGiven) {
  TempDir app;
  fs::copy_file(PROBE2, app.path() / "probe.dll");
  Module module = LoadLibrary("probe.dll", app.path().string());
  ASSERT_NE(module, nullptr) << LastError();
  EXPECT_EQ(ProbeValue(module), 2);
  FreeLibrary(module);
}

TEST(DynlibLoad, MissingLibraryFailsWithAReason) {
  TempDir app;
  EXPECT_EQ(LoadLibrary("no_such_library_here", app.path().string()), nullptr);
  EXPECT_NE(LastError(), "");
}

TEST(DynlibLoad, BrokenFileInAppFolderIsNotSkipped) {
  TempDir app;
  std::ofstream(app.path() / "probe.so") << "not a library";
  EXPECT_EQ(LoadLibrary("probe", app.path().string()), nullptr);
  EXPECT_NE(LastError(), "");
}

TEST(DynlibLoad, MissingSymbolAndNullModule) {
  TempDir app;
  fs::copy_file(PROBE1, app.path() / "probe.so");
  Module module = LoadLibrary((app.path() / "probe").string(), "");
  ASSERT_NE(module, nullptr) << LastError();
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_NE(LastError(), "");
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetProcAddress(nullptr, "DynlibProbeValue"), nullptr);
  EXPECT_EQ(LoadLibrary("", app.path().string()), nullptr);
}

// A real program: its own folder beats the system's search path, which is used when
// the folder does not hold the library.
TEST(DynlibSearch, ExecutableFolderThenSystemDefault) {
  TempDir app;
  TempDir system;
  fs::copy_file(PROBE_MAIN, app.path() / "probe_main");
  fs::permissions(app.path() / "probe_main", fs::perms::owner_all);
  fs::copy_file(PROBE2, system.path() / "probe.so");

  RunResult fromSystem = RunProbe(app.path() / "probe_main", "probe", system.path().string());
  EXPECT_EQ(fromSystem.status, 0);
  EXPECT_EQ(fromSystem.out, "2\n");

  fs::copy_file(PROBE1, app.path() / "probe.so");
  RunResult fromApp = RunProbe(app.path() / "probe_main", "probe", system.path().string());
  EXPECT_EQ(fromApp.status, 0);
  EXPECT_EQ(fromApp.out, "1\n");

  fs::remove(app.path() / "probe.so");
  RunResult none = RunProbe(app.path() / "probe_main", "probe", "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out.rfind("error: ", 0), 0u) << none.out;
}

TEST(DynlibSearch, ExecutableDirIsTheTestsOwnFolder) {
  std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(fs::exists(ExecutablePath()));
  EXPECT_EQ(fs::path(ExecutablePath()).parent_path(), fs::path(dir).parent_path());
}
