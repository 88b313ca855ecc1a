/*
 * Tests the quota database row readers against a database set up by the QuotaDbTest fixture,
 * reached through its QuotaDb, Exec, LogLines and ErrorLines helpers. Cases cover how a history
 * row's time and quoted text are read back, how text the ANSI code page cannot hold is read, and
 * what each reader returns when a field read fails or there is no current row. Expected narrow
 * texts are built with Utf16ToAnsi, so they match whatever the process code page makes of the
 * Chinese text.
 */
#include <gtest/gtest.h>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/tests/fixture.h"

namespace kivo::quotadb::test {
namespace {

using Readers = QuotaDbTest;
using codepage::Utf16ToAnsi;

TEST_F(Readers, HistoryRowWithTimeWithoutLeadingZeros) {
  // The doubled quote is SQL escaping: the stored sender is O'Neil, which is what the reader must
  // return.
  Exec(QuotaDb(), "insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) "
                  "values(4, '13900000000', 'O''Neil', '你好', '{ID}', '2008-07-05 09:03:07', 1, 1)");
  KivoDbHelper h;
  auto rows = h.GetSmsHistory();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].userid, 4);
  EXPECT_EQ(rows[0].to, "13900000000");
  EXPECT_EQ(rows[0].from, "O'Neil");
  EXPECT_EQ(rows[0].content, Utf16ToAnsi(u"你好"));
  EXPECT_EQ(rows[0].uniqueid, "{ID}");
  // The stored zero-padded time comes back with no leading zeros in any field: 2008-07-05 09:03:07
  // reads as 2008-7-5 9:3:7.
  EXPECT_EQ(rows[0].timex, "2008-7-5 9:3:7");
  EXPECT_GT(rows[0].smsid, 0);
}

TEST_F(Readers, TextOutsideCodePageReadsAsDefaultCharacter) {
  // The second character of the real name is one the code page cannot hold, so it reads back as
  // "?" after the first.
  Exec(QuotaDb(), "insert into kivoio_user values(1, 'a', '张ก')");
  KivoDbHelper h;
  // The membership row is written after the helper is constructed, and GetDeptMembers still sees
  // it.
  Exec(QuotaDb(), "insert into kivoio_deptuser values(2, 1, 0)");
  auto rows = h.GetDeptMembers(2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].realName, Utf16ToAnsi(u"张") + "?");
}

// A statement with too few columns makes the driver refuse the field read.
TEST_F(Readers, FieldThatCannotBeReadGivesDefaultRow) {
  // One connection serves every case below, so the failures that are logged add up in one error
  // log.
  DbConnection db(BuildQuotaDbConnect());
  {
    UserRowReader r;
    // The user reader asks for more columns than these two; the row is still returned, with
    // default fields and failed set.
    auto rows = db.Query(CString(u"select 5, 'name'"), r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].userId, 0);
    EXPECT_EQ(rows[0].userName, "");
    EXPECT_TRUE(r.failed);
  }
  {
    Exec(QuotaDb(), "insert into kivoio_dept values(1,0,'a',1),(2,1,'b',2)");
    DeptRowReader r;
    auto rows = db.Query(CString(u"select deptId, deptParentId from kivoio_dept"), r);
    ASSERT_EQ(rows.size(), 2u);  // each row is still there, as department 0
    for (const DeptRecord& d : rows) {
      EXPECT_EQ(d.deptId, 0);
      EXPECT_EQ(d.deptParentId, 0);
      EXPECT_EQ(d.deptName, "");
      EXPECT_EQ(d.sortId, 0);
    }
  }
  {
    DeptUserRowReader r;
    auto rows = db.Query(CString(u"select 3"), r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].deptId + rows[0].userId + rows[0].sortId, 0);
  }
  {
    SmsHistoryRowReader r;
    auto rows = db.Query(CString(u"select 7, 8, 'to', 'from'"), r);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].smsid, 0);
    EXPECT_EQ(rows[0].userid, 0);
    EXPECT_EQ(rows[0].to, "to");  // texts read before the failure are kept
    EXPECT_EQ(rows[0].from, "from");
    EXPECT_EQ(rows[0].content, "");
  }
  // The same three-column statement goes through the user-config reader on the first pass and the
  // dept-config reader on the second; both leave every field at zero except righttype, which stays
  // 1.
  for (int dept = 0; dept < 2; ++dept) {
    UserConfigRowReader u;
    DeptConfigRowReader d;
    CString sql(u"select 9, 1, 50");
    auto rows = dept ? db.Query(sql, d) : db.Query(sql, u);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 0);
    EXPECT_EQ(rows[0].smsright, 0);
    EXPECT_EQ(rows[0].total, 0);
    EXPECT_EQ(rows[0].righttype, 1);
    EXPECT_EQ(rows[0].usedtotal, 0);
  }
  // Seven failed reads are expected: one user row, two department rows, one membership row, one
  // history row and one row from each of the two config readers.
  auto errors = ErrorLines();
  EXPECT_EQ(errors.size(), 7u);
  for (const auto& line : errors) EXPECT_NE(line.find("invalid column"), std::string::npos) << line;
}

// A recordset on the empty table is both BOF and EOF; the department and config readers check for
// this and return defaults without failing or logging.
TEST_F(Readers, NoCurrentRow) {
  odbc::Database db;
  ASSERT_TRUE(db.OpenEx(BuildQuotaDbConnect().str()));
  odbc::Recordset rs(&db);
  ASSERT_TRUE(rs.Open(u"select deptId, deptParentId, deptName, sortId from kivoio_dept"));
  ASSERT_TRUE(rs.IsBOF() && rs.IsEOF());
  DeptRowReader dept;
  EXPECT_EQ(dept(rs).deptId, 0);
  UserConfigRowReader config;
  EXPECT_EQ(config(rs).righttype, 1);
  EXPECT_FALSE(dept.failed || config.failed);
  EXPECT_TRUE(LogLines().empty());
  // The user reader does not test for it: its read fails and is logged.
  UserRowReader user;
  EXPECT_EQ(user(rs).userId, 0);
  EXPECT_TRUE(user.failed);
  EXPECT_EQ(ErrorLines().size(), 1u);
}

}  // namespace
}  // namespace kivo::quotadb::test
