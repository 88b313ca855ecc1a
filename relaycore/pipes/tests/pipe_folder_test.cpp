/*
 * Checks how PipeFolder maps full pipe names to folders under KIVO_PIPE_DIR: its default, case
 * folding of the prefix and ASCII letters, and the EINVAL error for names that are not valid pipe
 * names.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "relaycore/pipes/pipes.h"

namespace kivo::pipes {
namespace {

class PipeFolderTest : public ::testing::Test {
 protected:
  // Unsets the variable after each test, so a later test that relies on the default does not see
  // this test's folder.
  void TearDown() override { ::unsetenv("KIVO_PIPE_DIR"); }
};

TEST_F(PipeFolderTest, BothPipesLiveInThePipeDir) {
  ::setenv("KIVO_PIPE_DIR", "/tmp/some pipes", 1);
  EXPECT_EQ(PipeFolder(ServiceRequestPipe),
            std::filesystem::path("/tmp/some pipes/pipe server e5de3b9655be4885abd5c90196ef0ec5"));
  EXPECT_EQ(PipeFolder(PanelStatusPipe),
            std::filesystem::path("/tmp/some pipes/pipe server e5de3b9655be4885abd5c90196ef0ec6"));
}

TEST_F(PipeFolderTest, DefaultsToRunKivoPipes) {
  ::unsetenv("KIVO_PIPE_DIR");
  EXPECT_EQ(PipeFolder(ServiceRequestPipe),
            std::filesystem::path("/run/kivo/pipes/pipe server e5de3b9655be4885abd5c90196ef0ec5"));
  ::setenv("KIVO_PIPE_DIR", "", 1);
  EXPECT_EQ(PipeFolder(PanelStatusPipe).parent_path(), std::filesystem::path("/run/kivo/pipes"));
}

TEST_F(PipeFolderTest, NamesIgnoreCaseAndKeepOtherCharacters) {
  ::setenv("KIVO_PIPE_DIR", "/p", 1);
  EXPECT_EQ(PipeFolder(u"\\\\.\\PIPE\\Pipe Server ABC"), PipeFolder(u"\\\\.\\pipe\\pipe server abc"));
  // Non-ASCII letters such as 'Ä' keep their case, since only ASCII letters are lower-cased.
  EXPECT_EQ(PipeFolder(u"\\\\.\\pipe\\状态 Ä-1"), std::filesystem::path("/p/状态 Ä-1"));
}

TEST_F(PipeFolderTest, RejectsNamesThatAreNoPipeNames) {
  // The explicit length 12 keeps the embedded NUL in the string, and the \xD800 and \xDC00 entries
  // are lone surrogates.
  const std::u16string invalid[] = {
      u"",
      u"pipe server E5DE3B9655BE4885ABD5C90196EF0EC5",
      u"\\\\.\\pipe\\",
      u"\\\\server\\pipe\\x",
      u"\\\\.\\pipe\\a\\b",
      u"\\\\.\\pipe\\a/b",
      u"\\\\.\\pipe\\..",
      u"\\\\.\\pipe\\.",
      std::u16string(u"\\\\.\\pipe\\a\0b", 12),
      u"\\\\.\\pipe\\x\xD800",
      u"\\\\.\\pipe\\\xDC00x",
  };
  for (const auto& name : invalid) {
    // The size identifies the failing entry in the trace.
    SCOPED_TRACE(name.size());
    try {
      PipeFolder(name);
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      // Any exception other than std::system_error escapes the loop and fails the test.
      EXPECT_EQ(e.code().value(), EINVAL);
    }
  }
}

}  // namespace
}  // namespace kivo::pipes
