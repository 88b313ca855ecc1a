/*
 * Tests the per-user and per-department quota rows. It covers defaults for missing rows, upserts
 * (including concurrent ones), recounting usedtotal from uncleared history over the period that
 * righttype selects, and resets that clear a period's rows and zero the counters. It also covers
 * applying a configuration to a department's members, the order of history listings, the code-page
 * round trip, and refusing to write back a row that failed to read. Department 0 stands for the
 * whole company. Seeded times are relative to now, so the month and day counts depend on whether
 * today is the 1st.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/tests/fixture.h"

namespace kivo::quotadb::test {
namespace {

using Quota = QuotaDbTest;
using Strings = std::vector<std::string>;
using codepage::Utf16ToAnsi;

// On the 1st, YesterdayLate falls in the previous month and FirstOfThisMonth falls on today, which
// changes the month and day counts below.
bool TodayIsFirstOfMonth() {
  std::time_t now = Now();
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_mday == 1;
}

void ExpectConfig(const QuotaConfig& c, int id, int smsright, int total, int righttype, int usedtotal) {
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.smsright, smsright);
  EXPECT_EQ(c.total, total);
  EXPECT_EQ(c.righttype, righttype);
  EXPECT_EQ(c.usedtotal, usedtotal);
}

TEST_F(Quota, MissingRowReadsAsDefaultAndFirstRecountStoresIt) {
  KivoDbHelper h;
  // A missing row reads as smsright 1, total 0, righttype 1, usedtotal 0, with the id that was
  // asked for.
  ExpectConfig(h.GetUserConfig(42), 42, 1, 0, 1, 0);
  ExpectConfig(h.GetDeptConfig(0), 0, 1, 0, 1, 0);
  AddHistory(42, Now());
  AddHistory(42, Now(), 1);
  AddHistory(43, Now());
  // User 42 has one uncleared row, so it stores 1; the company counts the uncleared rows of 42 and
  // 43, which gives 2; 42 has no membership, so no department row is written.
  h.RecountUserUsed(42);
  EXPECT_EQ(UserConfig(42), "1|0|1|1");
  EXPECT_EQ(DeptConfig(0), "1|0|1|2");  // the company counts every uncleared row
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept_config"), 1);  // no department
  ExpectConfig(h.GetUserConfig(42), 42, 1, 0, 1, 1);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Quota, UpsertInsertsThenUpdates) {
  KivoDbHelper h;
  // The first call inserts a row and the second updates the same one.
  EXPECT_TRUE(h.UpsertUserConfig(5, 1, 10, 2, 0));
  EXPECT_EQ(UserConfig(5), "1|10|2|0");
  EXPECT_TRUE(h.UpsertUserConfig(5, 0, 20, 3, 4));
  EXPECT_EQ(UserConfig(5), "0|20|3|4");
  EXPECT_TRUE(h.UpsertDeptConfig(0, 1, 100, 2, 7));
  EXPECT_TRUE(h.UpsertDeptConfig(0, 1, 90, 2, 8));
  EXPECT_EQ(DeptConfig(0), "1|90|2|8");
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Quota, ConcurrentUpsertsLeaveOneRowPerId) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own helper, and the totals differ per call, so the calls race as both
    // inserts and real updates on id 7.
    threads.emplace_back([t] {
      KivoDbHelper h;
      for (int i = 0; i < 5; ++i) {
        h.UpsertUserConfig(7, 1, t * 10 + i, 1, 0);
        h.UpsertDeptConfig(7, 1, t * 10 + i, 1, 0);
      }
    });
  }
  // All threads are joined before counting, so every upsert has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_user_config where userid = 7"), 1);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept_config where deptid = 7"), 1);
}

TEST_F(Quota, CountingPeriodsFollowTheCalendar) {
  bool first = TodayIsFirstOfMonth();
  for (int user : {1, 2, 3, 4}) {
    AddHistory(user, Now());
    AddHistory(user, TodayAt(0, 0, 0));
    AddHistory(user, YesterdayLate());
    AddHistory(user, LastOfPreviousMonth());
    AddHistory(user, FirstOfThisMonth());
    AddHistory(user, Now(), 1);  // cleared rows never count
  }
  // Each user has six rows, one of them cleared. Off the 1st, the month count takes now, midnight,
  // yesterday and the 1st (4), and the day count takes now and midnight (2). On the 1st, yesterday
  // leaves the month (3), and the 1st joins the day (3).
  int total = 5;
  int month = first ? 3 : 4;  // yesterday is in this month unless today is the first
  int day = first ? 3 : 2;    // the first of the month is today on the first
  struct Case {
    int user, righttype, want;
  };
  // righttype 4 recounts nothing, so the stored 77 stays.
  const Case cases[] = {{1, 1, total}, {2, 2, month}, {3, 3, day}, {4, 4, 77}};
  KivoDbHelper h;
  for (const Case& c : cases) {
    SetUserConfig(c.user, 1, 50, c.righttype, 77);
    h.RecountUserUsed(c.user);
    EXPECT_EQ(UserConfig(c.user), "1|50|" + std::to_string(c.righttype) + "|" + std::to_string(c.want))
        << "righttype " << c.righttype;
  }
  // The company over all users, for each period.
  const Case company[] = {{0, 1, 4 * total}, {0, 2, 4 * month}, {0, 3, 4 * day}, {0, 9, 5}};
  for (const Case& c : company) {
    // The company row is deleted before each insert, because a second row for id 0 would trip
    // DeptConfig's duplicate check.
    Exec(QuotaDb(), "delete from kivoio_dept_config");
    SetDeptConfig(0, 1, 0, c.righttype, 5);
    // The company sums all four users, for example 4 × 5 = 20 for the total period; the unknown
    // righttype 9 keeps the stored 5.
    h.RecountDeptUsed(0);
    EXPECT_EQ(DeptConfig(0), "1|0|" + std::to_string(c.righttype) + "|" + std::to_string(c.want));
  }
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Quota, DepartmentCountsItsDirectMembers) {
  AddMember(2, 10);
  AddMember(2, 11);
  AddMember(3, 12);
  AddHistory(10, Now());
  AddHistory(11, Now());
  AddHistory(11, Now());
  AddHistory(12, Now());
  SetDeptConfig(2, 1, 0, 1, 0);
  KivoDbHelper h;
  // Direct members 10 and 11 have 1 + 2 = 3 uncleared rows; user 12 belongs to dept 3 and is not
  // counted.
  h.RecountDeptUsed(2);
  EXPECT_EQ(DeptConfig(2), "1|0|1|3");
}

TEST_F(Quota, UserInTwoDepartmentsRecountsOnlyTheFirst) {
  AddMember(3, 5);  // first row the database returns for user 5
  AddMember(2, 5);
  AddHistory(5, Now());
  KivoDbHelper h;
  h.RecountUserUsed(5);
  EXPECT_EQ(UserConfig(5), "1|0|1|1");
  EXPECT_EQ(DeptConfig(3), "1|0|1|1");
  // The user recount creates no row for the second department; only an explicit RecountDeptUsed(2)
  // writes it.
  EXPECT_EQ(DeptConfig(2), "");
  EXPECT_EQ(DeptConfig(0), "1|0|1|1");
  h.RecountDeptUsed(2);
  EXPECT_EQ(DeptConfig(2), "1|0|1|1");
}

TEST_F(Quota, UserResetClearsThePeriodAndRecounts) {
  AddHistory(5, Now());
  AddHistory(5, LastOfPreviousMonth());
  AddHistory(6, Now());
  SetUserConfig(5, 1, 10, 2, 9);
  KivoDbHelper h;
  // righttype 2 is the month period, so only user 5's current-month row is cleared and its
  // usedtotal becomes 0. With no company row, the company is recounted by the default total
  // period: user 5's last-month row plus user 6's row makes 2.
  h.ResetUserUsed(5);
  // Only this month's row of user 5 is cleared.
  EXPECT_EQ(Rows(QuotaDb(), "select userid, isclear from kivoio_smshistory order by smsid"),
            (Strings{"5|1", "5|0", "6|0"}));
  EXPECT_EQ(UserConfig(5), "1|10|2|0");
  EXPECT_EQ(DeptConfig(0), "1|0|1|2");
}

TEST_F(Quota, ResetOfUncountedPeriodDoesNothing) {
  AddMember(2, 5);
  AddHistory(5, Now());
  SetUserConfig(5, 1, 10, 4, 9);
  SetDeptConfig(2, 1, 10, 0, 9);
  KivoDbHelper h;
  // The user's righttype is 4 and the department's is 0, so neither reset clears history, changes
  // a counter or adds a company row.
  h.ResetUserUsed(5);
  h.ResetDeptUsed(2);
  EXPECT_EQ(UserConfig(5), "1|10|4|9");
  EXPECT_EQ(DeptConfig(2), "1|10|0|9");
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where isclear = 1"), 0);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept_config"), 1);
}

TEST_F(Quota, CompanyResetOfMonthClearsEveryCounter) {
  AddMember(2, 10);
  for (int user : {10, 11}) {
    AddHistory(user, Now());
    AddHistory(user, LastOfPreviousMonth());
  }
  SetDeptConfig(0, 1, 100, 2, 2);
  SetDeptConfig(2, 1, 100, 1, 2);
  SetUserConfig(10, 1, 10, 1, 2);
  SetUserConfig(11, 1, 10, 2, 1);
  KivoDbHelper h;
  // The company's month reset clears this month's rows of both users and leaves last month's. It
  // zeroes dept 2 and every user's counter, whatever their righttype.
  h.ResetDeptUsed(0);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where isclear = 1"), 2);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where isclear = 1 and timex < '" +
                               Stamp(FirstOfThisMonth()) + "'"), 0);
  EXPECT_EQ(DeptConfig(0), "1|100|2|0");
  EXPECT_EQ(DeptConfig(2), "1|100|1|0");
  EXPECT_EQ(UserConfig(10), "1|10|1|0");  // its next recount restores the true count
  EXPECT_EQ(UserConfig(11), "1|10|2|0");
  // User 10 counts its total period, so its uncleared last-month row brings it back to 1.
  h.RecountUserUsed(10);
  EXPECT_EQ(UserConfig(10), "1|10|1|1");
}

TEST_F(Quota, DepartmentResetOfDayZeroesEveryMember) {
  AddMember(2, 10);
  AddMember(2, 11);
  AddMember(3, 12);
  for (int user : {10, 11, 12}) {
    AddHistory(user, Now());
    AddHistory(user, YesterdayLate());
  }
  SetDeptConfig(2, 1, 0, 3, 2);
  SetUserConfig(10, 1, 10, 2, 2);
  SetUserConfig(11, 1, 10, 1, 2);
  SetUserConfig(12, 1, 10, 1, 2);
  KivoDbHelper h;
  // Dept 2's day reset clears today's rows of members 10 and 11 only, and zeroes dept 2 and those
  // two counters; user 12 is in dept 3 and keeps 2.
  h.ResetDeptUsed(2);
  EXPECT_EQ(Rows(QuotaDb(), "select userid, isclear from kivoio_smshistory where timex >= '" + Stamp(TodayAt(0, 0, 0)) +
                                "' order by userid"),
            (Strings{"10|1", "11|1", "12|0"}));
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where isclear = 1"), 2);
  EXPECT_EQ(DeptConfig(2), "1|0|3|0");
  EXPECT_EQ(UserConfig(10), "1|10|2|0");
  EXPECT_EQ(UserConfig(11), "1|10|1|0");
  EXPECT_EQ(UserConfig(12), "1|10|1|2");
  h.RecountUserUsed(11);
  EXPECT_EQ(UserConfig(11), "1|10|1|1");  // yesterday's row still counts in total
}

TEST_F(Quota, ApplyToDepartmentMembers) {
  AddMember(2, 10);
  AddMember(2, 11);
  AddMember(3, 12);
  AddMember(3, 14);
  AddMember(4, 14);  // in two departments, no row yet
  SetUserConfig(10, 1, 1, 1, 5);
  SetUserConfig(13, 1, 1, 1, 5);  // in no department
  KivoDbHelper h;
  // User 10's row is updated and user 11's is inserted; user 12 belongs to dept 3 and gets
  // nothing.
  EXPECT_TRUE(h.ApplyToDeptUsers(2, 0, 50, 3, 0));
  EXPECT_EQ(UserConfig(10), "0|50|3|0");
  EXPECT_EQ(UserConfig(11), "0|50|3|0");
  EXPECT_EQ(UserConfig(12), "");
  // Department 0 writes every user that has a membership, including user 14 once despite its two
  // departments. User 13 has no membership and keeps its row, and no department rows are created.
  h.ApplyToDeptUsers(0, 1, 9, 2, 0);
  for (int user : {10, 11, 12, 14}) EXPECT_EQ(UserConfig(user), "1|9|2|0") << user;
  EXPECT_EQ(UserConfig(13), "1|1|1|5");
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept_config"), 0);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Quota, HistoryListsNewestFirst) {
  AddMember(2, 10);
  AddMember(2, 11);
  AddMember(5, 12);
  AddHistory(10, Now() - 3600, 0, "a");
  AddHistory(11, Now(), 1, "b");  // cleared rows are listed
  AddHistory(12, Now() - 60, 0, "c");
  AddHistory(13, Now() - 7200, 0, "d");
  KivoDbHelper h;
  auto all = h.GetSmsHistory();
  ASSERT_EQ(all.size(), 4u);
  // Ordered by time, newest first: b (now), c (now − 60 s), a (now − 3600 s), d (now − 7200 s).
  EXPECT_EQ(all[0].to + all[1].to + all[2].to + all[3].to, "bcad");
  auto dept = h.GetDeptSmsHistory(2);
  ASSERT_EQ(dept.size(), 2u);
  // Dept 2's members 10 and 11 give b then a; user 12, in dept 5, is excluded.
  EXPECT_EQ(dept[0].to + dept[1].to, "ba");
  AddMember(6, 20);
  EXPECT_TRUE(h.GetDeptSmsHistory(6).empty());  // members who sent nothing
  EXPECT_TRUE(h.GetDeptSmsHistory(7).empty());  // no members
  EXPECT_TRUE(ErrorLines().empty());
}

// Names and texts of any length survive the round trip in the code page in use (the
// test runs under GBK and under UTF-8, which needs three bytes for a Chinese character).
TEST_F(Quota, HistoryTextsComeBackInTheCodePage) {
  // The apostrophes in content check that the text is escaped inside SQL literals.
  const std::u16string to = u"13800000000", from = u"总公司管理员", content = u"你好，世界！短信'额度'测试",
                       unique = u"{编号-0001}";
  KivoDbHelper h;
  h.AddSmsHistory(2, Utf16ToAnsi(to), Utf16ToAnsi(from), Utf16ToAnsi(content), Utf16ToAnsi(unique));
  // The database stores UTF-8 whatever the code page, so the raw rows match the UTF-8 literals.
  EXPECT_EQ(Rows(QuotaDb(), "select [to], [from], content, uniqueid from kivoio_smshistory"),
            Strings{"13800000000|总公司管理员|你好，世界！短信'额度'测试|{编号-0001}"});
  auto rows = h.GetSmsHistory();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from, Utf16ToAnsi(from));
  EXPECT_EQ(rows[0].content, Utf16ToAnsi(content));
  EXPECT_EQ(rows[0].uniqueid, Utf16ToAnsi(unique));
  EXPECT_TRUE(ErrorLines().empty());
}

// The configuration table behind a view whose rows cannot be read: the insert still
// reaches the real table, so a row written back would replace the stored limits.
TEST_F(Quota, ConfigRowThatFailsToReadIsNotStoredBack) {
  // Reading kivoio_user_config fails while flag.broken is nonzero, while the triggers still pass
  // inserts and updates through to cfg_real.
  Exec(QuotaDb(),
       "alter table kivoio_user_config rename to cfg_real;"
       "insert into cfg_real values(5, 1, 10, 2, 3);"
       "create table flag(broken integer); insert into flag values(1);"
       "create view kivoio_user_config as select * from cfg_real "
       "  where abs(case when (select broken from flag) then -9223372036854775807 - 1 else 0 end) = 0;"
       "create trigger cfg_insert instead of insert on kivoio_user_config begin "
       "  insert into cfg_real values(new.userid, new.smsright, new.total, new.righttype, new.usedtotal); end;"
       "create trigger cfg_update instead of update on kivoio_user_config begin "
       "  update cfg_real set smsright = new.smsright, total = new.total, righttype = new.righttype, "
       "  usedtotal = new.usedtotal where userid = old.userid; end;");
  AddHistory(5, Now());
  KivoDbHelper h;
  // Both the recount and the reset fail to read user 5's row, so the stored 3 must survive and no
  // history row may be cleared.
  h.RecountUserUsed(5);
  h.ResetUserUsed(5);
  EXPECT_EQ(Rows(QuotaDb(), "select * from cfg_real"), Strings{"5|1|10|2|3"});
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where isclear = 1"), 0);
  EXPECT_FALSE(ErrorLines().empty());
  // Once readable, the same recount stores the count.
  Exec(QuotaDb(), "update flag set broken = 0");
  // Once the row is readable, its righttype 2 (month) counts the one current-month row, so
  // usedtotal becomes 1.
  h.RecountUserUsed(5);
  EXPECT_EQ(Rows(QuotaDb(), "select * from cfg_real"), Strings{"5|1|10|2|1"});
}

}  // namespace
}  // namespace kivo::quotadb::test
