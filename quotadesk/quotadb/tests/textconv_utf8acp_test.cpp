// The same conversions in a process whose ANSI code page is UTF-8.
#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/textconv.h"

using namespace kivo::quotadb;

// Run with KIVO_ACP=UTF-8: three bytes for a Chinese character, four for a character
// beyond the basic plane; the output is sized for the code page, so nothing is lost.
TEST(TextConvUtf8Acp, EveryLengthConvertsWhole) {
  ASSERT_EQ(kivo::codepage::AnsiName(), "UTF-8");
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  const Case cases[] = {
      {u"中", "\xE4\xB8\xAD"},
      {u"总公司", "\xE6\x80\xBB\xE5\x85\xAC\xE5\x8F\xB8"},
      {u"中文中文", "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"},
      {u"a😀", "a\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WStringToString(c.wide), c.narrow);
    EXPECT_EQ(StringToWString(c.narrow), c.wide);
    EXPECT_EQ(CStringToString(StringToCString(c.narrow)), c.narrow);
  }
  std::u16string longName(1000, u'管');
  EXPECT_EQ(StringToWString(WStringToString(longName)), longName);
}
