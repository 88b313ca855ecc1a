/*
 * Tests the narrow and wide conversions of textconv in a process whose ANSI code page is GBK, and
 * the editing and formatting calls of CString. Expected narrow bytes come from the kGbk constant
 * or from Utf16ToAnsi, never from the conversion under test.
 */
#include "quotadesk/quotadb/textconv.h"

#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"
#include "warden/daylog/printf.h"

using namespace kivo::quotadb;

namespace {
// "中文" in GBK.
const std::string kGbk = "\xD6\xD0\xCE\xC4";
}  // namespace

TEST(TextConv, EmptyStaysEmpty) {
  EXPECT_EQ(StringToWString(""), u"");
  EXPECT_EQ(WStringToString(u""), "");
  EXPECT_TRUE(StringToCString("").IsEmpty());
  EXPECT_EQ(CStringToString(CString()), "");
}

TEST(TextConv, AnsiCodePageBothWays) {
  // Every expectation below depends on the code page, so the test stops here if the process runs
  // under another.
  ASSERT_EQ(kivo::codepage::AnsiName(), "GBK");
  EXPECT_EQ(StringToWString(kGbk), u"中文");
  EXPECT_EQ(WStringToString(u"中文"), kGbk);
  // Each text survives a round trip byte for byte, including quotes inside GBK text and an
  // embedded NUL.
  for (std::string text : {std::string("plain ascii"), kGbk + "'x'", std::string("a\0b", 3)}) {
    EXPECT_EQ(WStringToString(StringToWString(text)), text);
  }
}

// "ab\0cd" keeps all five units in the string forms, but the CString forms stop at the NUL and
// give "ab".
TEST(TextConv, NulCutsOnlyTheCStringForms) {
  std::string withNul("ab\0cd", 5);
  EXPECT_EQ(StringToWString(withNul), std::u16string(u"ab\0cd", 5));
  EXPECT_EQ(StringToCString(withNul).str(), u"ab");
  CString c(std::u16string_view(u"xy\0z", 4));
  EXPECT_EQ(CStringToString(c), "xy");
  EXPECT_EQ(WStringToString(std::u16string(u"xy\0z", 4)), std::string("xy\0z", 4));
}

TEST(TextConv, UnmappableCharacterBecomesDefault) {
  // U+0E01 has no GBK form, so it becomes "?" while the characters around it convert.
  EXPECT_EQ(WStringToString(u"a\u0E01b"), "a?b");
  EXPECT_EQ(CStringToString(CString(u"\u0E01中")), "?" + kivo::codepage::Utf16ToAnsi(u"中"));
}

TEST(CStringTest, FormatAndEditing) {
  CString s;
  // %s takes a wide argument and %S a narrow one.
  s.Format(u"%d '%s' %S", 42, u"宽", "narrow");
  EXPECT_EQ(s.str(), u"42 '宽' narrow");
  s.AppendFormat(u",%d", 7);
  EXPECT_EQ(s.str(), u"42 '宽' narrow,7");
  CString q(u"O'Neil's");
  // Replace returns how many it replaced: two quotes here.
  EXPECT_EQ(q.Replace(u"'", u"''"), 2);
  EXPECT_EQ(q.str(), u"O''Neil''s");
  EXPECT_EQ(q.Find(u"Neil"), 3);
  EXPECT_EQ(q.Find(u"zz"), -1);
  EXPECT_EQ(q.Left(2).str(), u"O'");
  EXPECT_EQ(q.Mid(3, 4).str(), u"Neil");
  EXPECT_EQ((CString(u"a") + u"b" + CString(u"c")).str(), u"abc");
  // An unknown conversion throws instead of producing text.
  EXPECT_THROW(s.Format(u"%q"), kivo::daylog::FormatError);
}
