// Where the Access functions may come from: a program of root's loads no copy that another
// user could have put beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/as_nobody.h"

namespace kivo::quotadb::test {
namespace {

namespace fs = std::filesystem;

// The probe's output, run from `folder`.
std::string RunProbe(const fs::path& folder) {
  std::string out;
  FILE* p = ::popen(("'" + (folder / "accessfn_probe").string() + "'").c_str(), "r");
  if (p == nullptr) return "<cannot run>";
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(AccessFunctionsPlace, ACopyAMemberOfTheFoldersGroupPlantedIsNotLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of the folder's group";
  const gid_t group = 4242;  // tests run as root, so any group id will do
  std::string tmpl = (fs::temp_directory_path() / "kivo-accessfn-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path top = tmpl;
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const fs::path bin = top / "bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::chown(bin.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 02770), 0);
  fs::copy_file(ACCESSFN_PROBE, bin / "accessfn_probe");
  std::ifstream in(KIVO_ACCESSFN, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path planted = bin / "kivo_accessfn.so";
  ASSERT_EQ(kivo::testing::RunAsNobody([&] { return kivo::testing::PlantFile(planted.c_str(), bytes, 0755); },
                                       {group}),
            0);

  EXPECT_EQ(RunProbe(bin), "");
  // Once only root may change the folder and the file, the copy is taken.
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  EXPECT_EQ(RunProbe(bin), planted.string());
  std::error_code ec;
  fs::remove_all(top, ec);
}

}  // namespace
}  // namespace kivo::quotadb::test
