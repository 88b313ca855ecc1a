// The loader reads an empty RUNPATH element as the working folder: a library planted where
// root runs a built program would be loaded in place of the system's.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/short_temp.h"

namespace fs = std::filesystem;

namespace {

// The standard output of `command`, run by the shell.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool IsElf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return in && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The RUNPATH (or RPATH) of `file` as readelf shows it; empty when it has none.
std::vector<std::string> SearchPaths(const fs::path& file) {
  std::vector<std::string> paths;
  std::istringstream lines(Output("readelf -d " + Quoted(file.string()) + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find("path: [");
    const std::size_t close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos)
      paths.push_back(line.substr(open + 7, close - open - 7));
  }
  return paths;
}

// Where this process's libgcc_s.so.1 was loaded from.
std::string SystemLibrary(const char* name) {
  void* handle = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  ::dlclose(handle);
  return path;
}

class RunpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kivo::testing::MakeShortTempDir("kivo_runpath_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Runpath, NoBuiltFileHasAnEmptyElement) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(KIVO_BIN_DIR)) {
    if (!entry.is_regular_file() || !IsElf(entry.path())) continue;
    ++checked;
    for (const std::string& runpath : SearchPaths(entry.path())) {
      const std::string elements = ":" + runpath + ":";
      EXPECT_EQ(elements.find("::"), std::string::npos)
          << entry.path().filename() << " has an empty element in [" << runpath << "]";
    }
  }
  EXPECT_GE(checked, 2) << "no built program found in " << KIVO_BIN_DIR;
}

// A working library of the same name planted in the working folder, and the loader asked
// where each library would come from: never from the working folder. Relaycore copied
// alone into an application folder still finds the libraries of the build.
TEST_F(RunpathTest, ALibraryPlantedInTheWorkingFolderIsNotLoaded) {
  const std::string real = SystemLibrary("libgcc_s.so.1");
  if (real.empty()) GTEST_SKIP() << "this test program does not use libgcc_s.so.1";
  const fs::path work = dir_ / "work";
  const fs::path app = dir_ / "app";
  fs::create_directory(work);
  fs::create_directory(app);
  fs::copy_file(real, work / "libgcc_s.so.1");
  fs::copy_file(RELAYCORE_BIN, app / "Relaycore");
  struct Case {
    const char* what;
    fs::path program;
  };
  const Case cases[] = {
      {"a program of the build", KIVO_SC_BIN},
      {"Relaycore copied alone into an application folder", app / "Relaycore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string listed = Output("cd " + Quoted(work.string()) +
                                      " && LD_TRACE_LOADED_OBJECTS=1 " +
                                      Quoted(c.program.string()) + " 2>&1");
    // Each line: "name => /full/path (address)"; a library found through an empty
    // element is listed by its bare name.
    std::istringstream lines(listed);
    bool sawIt = false;
    for (std::string line; std::getline(lines, line);) {
      line.erase(0, line.find_first_not_of(" \t"));
      if (line.rfind("linux-vdso", 0) == 0 || line.rfind("/", 0) == 0) continue;
      sawIt = sawIt || line.rfind("libgcc_s.so.1 ", 0) == 0;
      EXPECT_NE(line.find(" => /"), std::string::npos) << line;
      EXPECT_EQ(line.find(work.string()), std::string::npos) << line;
    }
    EXPECT_TRUE(sawIt) << listed;
  }
}

}  // namespace
