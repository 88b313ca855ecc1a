// Every test process logs into a temporary folder of its own, set before the first line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-daylog-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  setenv("KIVO_EXE_DIR", tmpl.c_str(), 1);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
