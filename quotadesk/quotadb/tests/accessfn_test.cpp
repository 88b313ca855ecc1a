// The Access functions as the SQLite driver gets them from our extension.
#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/tests/fixture.h"

namespace kivo::quotadb::test {
namespace {

using AccessFunctions = QuotaDbTest;

// datediff counts calendar boundaries crossed, not time elapsed: one second across a month end is
// one month, while most of a month inside it is zero. A later first argument gives a negative
// count, the interval letter ignores case ('D'), and a leap day adds a day to the count.
TEST_F(AccessFunctions, DateDiffCountsCalendarBoundaries) {
  struct Case {
    const char16_t* sql;
    int want;
  };
  const Case cases[] = {
      {u"select datediff('m', '2026-01-31 23:59:59', '2026-02-01')", 1},
      {u"select datediff('m', '2026-02-01 00:00:00', '2026-02-28 23:59:59')", 0},
      {u"select datediff('m', '2025-12-31 10:00:00', '2026-01-01')", 1},
      {u"select datediff('m', '2026-03-15', '2025-03-15')", -12},
      {u"select datediff('d', '2026-05-04 23:59:59', '2026-05-05')", 1},
      {u"select datediff('d', '2026-05-05 00:00:00', '2026-05-05 23:59:59')", 0},
      {u"select datediff('d', '2024-02-28', '2024-03-01')", 2},
      {u"select datediff('D', '2023-12-31', '2024-12-31')", 366},
      {u"select datediff('yyyy', '2025-12-31', '2026-01-01')", 1},
      {u"select count(*) from kivoio_smshistory where datediff('d', timex, date()) = 0", 0},
      {u"select datediff('d', 'not a date', date()) is null", 1},
      // SQLite's own date() with arguments is left as it is.
      {u"select date('2026-01-31', '+1 day') = '2026-02-01'", 1},
  };
  // ExecuteScalar turns the first column into an int, so the boolean cases read 1 or 0, and a
  // failed statement would also read 0; the empty error log after the loop tells these apart.
  DbConnection db(BuildQuotaDbConnect());
  ASSERT_TRUE(db.IsOpen());
  for (const Case& c : cases) {
    EXPECT_EQ(db.ExecuteScalar(CString(c.sql)), c.want) << kivo::codepage::Utf16ToUtf8(c.sql);
  }
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(AccessFunctions, NowAndDateAreLocalTime) {
  DbConnection db(BuildQuotaDbConnect());
  ASSERT_TRUE(db.IsOpen());
  // The two stamps taken around the insert bound the value now() stored; comparing them as strings
  // relies on Stamp writing the same fixed-width form that timex holds.
  std::string before = Stamp(Now());
  db.Execute(CString(u"insert into kivoio_smshistory(userid, to, [from], content, uniqueid, timex, issent, isclear) "
                     u"values(1, 'a', 'b', 'c', 'd', now(), 0, 0);"));
  std::string after = Stamp(Now());
  std::string stored = Rows(QuotaDb(), "select timex from kivoio_smshistory").at(0);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
  // date() with no argument is today in the same local time, so the row just inserted is 0 days
  // away.
  EXPECT_EQ(db.ExecuteScalar(CString(u"select count(*) from kivoio_smshistory where datediff('d', timex, date()) = 0")), 1);
}

TEST_F(AccessFunctions, UnknownIntervalIsAStatementError) {
  DbConnection db(BuildQuotaDbConnect());
  // An unknown interval fails the whole statement instead of giving null, so ExecuteScalar falls
  // back to 0 and logs exactly one line with the function's message.
  EXPECT_EQ(db.ExecuteScalar(CString(u"select datediff('zz', date(), date())")), 0);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("datediff: invalid interval"), std::string::npos);
}

}  // namespace
}  // namespace kivo::quotadb::test
