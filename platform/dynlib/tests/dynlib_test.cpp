/*
 * Exercises the loader with probe libraries copied into temporary folders, so each test controls
 * what the search can find. The tests expect PROBE1 to report 1 and PROBE2 to report 2 through
 * DynlibProbeValue. Coverage includes FileNameFor's extension rules, the application folder taking
 * precedence, failures that leave a reason in LastError, and refusal of files another user could
 * replace (as root). A child running probe_main checks the executable folder and LD_LIBRARY_PATH
 * as a real program sees them.
 */
#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/as_nobody.h"

namespace fs = std::filesystem;
using namespace kivo::dynlib;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so it needs the writable buffer of a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "dynlib_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct RunResult {
  // Stays -1 when the pipe fails or the child does not exit normally.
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
    // The child runs from / so its result does not depend on the test's working folder; 126 and
    // 127 mark a failed chdir or exec, apart from probe_main's own 1, 2 and 3.
    if (::chdir("/") != 0) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed before reading; otherwise read would never see end of file
  // once the child exits.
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
  // -1 tells a missing symbol apart from the probe values 1 and 2.
  return probe != nullptr ? probe() : -1;
}

}  // namespace

TEST(DynlibFileName, ExtensionRules) {
  struct Case {
    const char* name;
    // In "some.dir/smsconn" the last dot lies before the last slash, so it is no extension and
    // ".so" is added; "smsconn." loses its trailing dot.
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
  // A file that exists in the application folder is chosen even though it fails to load; there is
  // no fallback to the system search.
  std::ofstream(app.path() / "probe.so") << "not a library";
  EXPECT_EQ(LoadLibrary("probe", app.path().string()), nullptr);
  EXPECT_NE(LastError(), "");
}

TEST(DynlibLoad, MissingSymbolAndNullModule) {
  TempDir app;
  fs::copy_file(PROBE1, app.path() / "probe.so");
  // The path's '/' makes the name load as given after ".so" is added, and the empty appDir skips
  // the folder search.
  Module module = LoadLibrary((app.path() / "probe").string(), "");
  ASSERT_NE(module, nullptr) << LastError();
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_NE(LastError(), "");
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetProcAddress(nullptr, "DynlibProbeValue"), nullptr);
  EXPECT_EQ(LoadLibrary("", app.path().string()), nullptr);
}

// A member of the group plants its library where root's program looks first, or the library
// may be rewritten by others: root loads nothing of it and says which file and which rule.
TEST(DynlibLoad, NothingAnotherUserCouldReplaceIsLoaded) {
  // Root is needed to chown files to an arbitrary group and to plant a file as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the folder's group";
  const gid_t group = 4242;  // tests run as root, so any group id will do
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path shared = top.path() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
  // Setgid and group-writable with no sticky bit: any member of the group may replace files in it.
  ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
  std::ifstream in(PROBE1, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path planted = shared / "probe.so";
  // The file is made by nobody holding the extra group, so it belongs to another user and sits in
  // a folder that user may write.
  ASSERT_EQ(
      kivo::testing::RunAsNobody([&] { return kivo::testing::PlantFile(planted.c_str(), bytes, 0755); }, {group}), 0);
  const fs::path closed = top.path() / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  fs::copy_file(PROBE1, closed / "probe.so");
  ASSERT_EQ(::chown((closed / "probe.so").c_str(), 0, group), 0);
  // The folder is root's and closed, but the file itself is writable by its group.
  ASSERT_EQ(::chmod((closed / "probe.so").c_str(), 0775), 0);

  struct Case {
    const char* what;
    std::string name, appDir, file, rule;
  };
  const std::string above = "other users may write the folder above it, " + shared.string() + ", which has no sticky bit";
  const Case cases[] = {
      {"planted in the application folder", "probe", shared.string(), planted.string(), above},
      {"named by its path", planted.string(), "", planted.string(), above},
      {"the group may write the file", "probe", closed.string(), (closed / "probe.so").string(),
       "its group may write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadLibrary(c.name, c.appDir), nullptr);
    EXPECT_EQ(LastError(), "refusing to load " + c.file + ": " + c.rule);
    EXPECT_EQ(LastRefusal(), LastError());
  }
  // In this case access fails, so the bare name goes straight to dlopen without a trust check, and
  // LastRefusal stays empty.
  EXPECT_EQ(LoadLibrary("no_such_library_here", shared.string()), nullptr);
  EXPECT_EQ(LastRefusal(), "") << "a missing library is no refusal";
  // RTLD_NOLOAD only returns a handle for a library already loaded, confirming that the refused
  // file never reached dlopen.
  EXPECT_EQ(::dlopen(planted.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "loaded after all";
  // Once only root may change it, it loads.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  Module module = LoadLibrary("probe", shared.string());
  ASSERT_NE(module, nullptr) << LastError();
  EXPECT_EQ(ProbeValue(module), 1);
  FreeLibrary(module);
}

// A real program: its own folder beats the system's search path, which is used when
// the folder does not hold the library.
TEST(DynlibSearch, ExecutableFolderThenSystemDefault) {
  TempDir app;
  TempDir system;
  fs::copy_file(PROBE_MAIN, app.path() / "probe_main");
  // Leaves the copy executable by its owner only.
  fs::permissions(app.path() / "probe_main", fs::perms::owner_all);
  fs::copy_file(PROBE2, system.path() / "probe.so");

  // The application folder has no probe.so yet, so LD_LIBRARY_PATH supplies PROBE2.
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
  // rfind from position 0 checks that the output starts with "error: ".
  EXPECT_EQ(none.out.rfind("error: ", 0), 0u) << none.out;
}

TEST(DynlibSearch, ExecutableDirIsTheTestsOwnFolder) {
  std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(fs::exists(ExecutablePath()));
  // A path ending in '/' has itself as parent, so "/a/b/" compares as "/a/b", the executable's
  // parent.
  EXPECT_EQ(fs::path(ExecutablePath()).parent_path(), fs::path(dir).parent_path());
}
