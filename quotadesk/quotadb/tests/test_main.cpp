// The day log of the test process goes to a temporary folder made before the first line;
// each test then points the executable's folder at a folder of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "warden/daylog/daylog.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-quotadb-log-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  setenv("KIVO_EXE_DIR", tmpl.c_str(), 1);
  if (!kivo::daylog::EnsureFileLogger()) return 2;
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
