// Run with KIVO_ACP=CP1252 (set by CTest): the ANSI code page follows the variable.
#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

using namespace kivo::codepage;

TEST(CodepageAcp, NameFromEnvironment) { EXPECT_EQ(AnsiName(), "CP1252"); }

TEST(CodepageAcp, Cp1252Honoured) {
  EXPECT_EQ(AnsiToUtf16("caf\xE9 \x80"), u"café €");
  EXPECT_EQ(Utf16ToAnsi(u"café €"), "caf\xE9 \x80");
  // Chinese is not in CP1252.
  EXPECT_EQ(Utf16ToAnsi(u"短信x"), "??x");
  // 0x81 is undefined in CP1252.
  EXPECT_EQ(AnsiToUtf16("a\x81" "b"), u"a\uFFFDb");
}
