/*
 * Checks FormatWide and FormatNarrow against the convention in printf.h. Whether %s, %S, %c or %C
 * takes wide or narrow text depends on the format's own width. Widths, flags, precision and
 * numbers follow the C library. A format the routine cannot read raises FormatError.
 */
#include "warden/daylog/printf.h"

#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"

using namespace kivo::daylog;
using kivo::codepage::Utf16ToAnsi;

TEST(WideFormat, FollowsWindowsStringConvention) {
  struct Case {
    std::u16string got;
    std::u16string want;
  };
  // Each case is formatted while the array is built, so a throw fails the test before any
  // comparison. In the %hd case, 65537 is 0x10001, whose low 16 bits give 1. A null wide text
  // prints as (null).
  const Case cases[] = {
      {FormatWide(u"%s", u"宽字"), u"宽字"},
      {FormatWide(u"%S", Utf16ToAnsi(u"窄字").c_str()), u"窄字"},
      {FormatWide(u"%hs|%ls|%ws", "h", u"l", u"w"), u"h|l|w"},
      {FormatWide(u"%c%C%lc%hc", u'宽', 'n', u'l', 'h'), u"宽nlh"},
      {FormatWide(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abcd"), u"[   ab][ab   ][ab]"},
      {FormatWide(u"%d %i %u %x %X %o", -3, 4, 5u, 255u, 255u, 8u), u"-3 4 5 ff FF 10"},
      {FormatWide(u"%05d|%-4d|%+d|%*d", 42, 7, 9, 3, 1), u"00042|7   |+9|  1"},
      {FormatWide(u"%lld %I64d %ld %hd", -5000000000LL, 6000000000LL, 7L, 65537), u"-5000000000 6000000000 7 1"},
      {FormatWide(u"%.2f %g", 1.005, 0.5), u"1.00 0.5"},
      {FormatWide(u"100%% %s", static_cast<const char16_t*>(nullptr)), u"100% (null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NarrowFormat, FollowsWindowsStringConvention) {
  // In a narrow format, %S takes wide text and writes it in the ANSI code page.
  EXPECT_EQ(FormatNarrow("%s|%S|%d", "n", u"中", 1), "n|" + Utf16ToAnsi(u"中") + "|1");
  EXPECT_EQ(FormatNarrow("%-3s|%3d", "a", 5), "a  |  5");
}

TEST(Format, RejectsWhatItCannotRead) {
  int n = 0;
  // These are, in order: a lone %, an unknown conversion, %n, a width with no conversion, an
  // unsupported size prefix, and a precision too large to read.
  for (const char16_t* f : {u"%", u"%q", u"%n", u"%5", u"%I16d", u"%.99999999d"}) {
    EXPECT_THROW(FormatWide(f, &n), FormatError);
  }
  EXPECT_THROW(FormatNarrow("%n", &n), FormatError);
  EXPECT_THROW(FormatNarrow("%z"), FormatError);
  // n still 0 shows that %n never wrote through its pointer.
  EXPECT_EQ(n, 0);
}
