// The same conversions in a process whose ANSI code page is UTF-8.
#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/textconv.h"

using namespace kivo::quotadb;

// Run with KIVO_ACP=UTF-8: a code page needing three bytes a character overflows the
// 2n+2 bytes of the conversion buffer, and the result is empty.
TEST(TextConvUtf8Acp, LongerThanBufferGivesEmpty) {
  ASSERT_EQ(kivo::codepage::AnsiName(), "UTF-8");
  EXPECT_EQ(WStringToString(u"中"), "\xE4\xB8\xAD");          // 3 bytes fit 2*1+2
  EXPECT_EQ(WStringToString(u"中文中文"), "");                 // 12 bytes > 10
  EXPECT_EQ(StringToWString("\xE4\xB8\xAD"), u"中");
}
