/*
 * Checks that SyncOrganization copies the server's departments, active users and memberships into
 * the quota database. It also checks that a later sync follows edits on the server, and that an
 * unreachable server or emptied server tables leave the local rows in place. Each test starts from
 * the fixture's fresh copy of the sample databases, so the expected strings list that sample's
 * rows. The last test records the SQL sent over ODBC to check the exact form of the delete
 * statement.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/codepage/codepage.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/quotadb_config.h"
#include "quotadesk/quotadb/tests/fixture.h"

namespace kivo::quotadb::test {
namespace {

using Organization = QuotaDbTest;
using Strings = std::vector<std::string>;
using codepage::Utf16ToAnsi;

// Keeps the order the helper returned, so comparisons also check ordering.
std::vector<int> Ids(const std::vector<UserRecord>& users) {
  std::vector<int> ids;
  for (const UserRecord& u : users) ids.push_back(u.userId);
  return ids;
}

TEST_F(Organization, SyncCopiesTheServersOrganization) {
  KivoDbHelper h;
  h.SyncOrganization();
  EXPECT_EQ(Rows(QuotaDb(), "select deptId, deptParentId, deptName, sortId from kivoio_dept order by deptId"),
            (Strings{"1|0|总公司|1", "2|1|研发部|1", "3|2|测试组|1", "4|1|O'Brien Sales|2", "5|0|市场部|2"}));
  // Active users only: accountstate null or 0.
  EXPECT_EQ(Rows(QuotaDb(), "select userId, userName, realName from kivoio_user order by userId"),
            (Strings{"1|admin|管理员", "2|zhangsan|张三", "4|oneil|Pat O'Neil", "5|wangwu|王五", "6|zhaoliu|赵六"}));
  // Every membership the server lists, inactive users' included.
  EXPECT_EQ(Rows(QuotaDb(), "select deptId, userId, sortId from kivoio_deptuser order by deptId, userId"),
            (Strings{"1|1|1", "2|2|1", "2|5|2", "3|3|2", "3|5|1", "4|4|1", "5|7|1"}));
  EXPECT_TRUE(ErrorLines().empty());

  // Dept 2's memberships are users 2 and 5, and both are active.
  EXPECT_EQ(Ids(h.GetDeptMembers(2)), (std::vector<int>{2, 5}));
  EXPECT_EQ(Ids(h.GetDeptMembers(3)), (std::vector<int>{5}));  // user 3 is not in kivoio_user
  // Department 0 lists users who have a kivoio_user row but no membership row.
  EXPECT_EQ(Ids(h.GetDeptMembers(0)), (std::vector<int>{6}));  // in no department
  // Dept 5's only member, user 7, is inactive and so is not in kivoio_user.
  EXPECT_EQ(h.GetDeptMembers(5).size(), 0u);
  auto members = h.GetDeptMembers(4);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].realName, "Pat O'Neil");
  auto depts = h.GetDepts();
  ASSERT_EQ(depts.size(), 5u);
  int found = 0;
  for (const DeptRecord& d : depts) {
    if (d.deptId == 3) {
      EXPECT_EQ(d.deptParentId, 2);
      // Names come back in the ANSI code page, so the expected name is converted the same way.
      EXPECT_EQ(d.deptName, Utf16ToAnsi(u"测试组"));
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

TEST_F(Organization, RefreshFollowsServerChanges) {
  KivoDbHelper h;
  h.SyncOrganization();
  // The config and history for user 2 are added before user 2 is made inactive, to show that
  // deactivation leaves them in place.
  SetUserConfig(2, 1, 10, 1, 1);
  AddHistory(2, Now());
  // Several statements go in one Exec, separated by semicolons.
  Exec(ServerDb(),
       "update kivo_dept set deptname = '开发部' where deptid = 2;"
       "delete from kivo_dept where deptid = 4;"
       "delete from kivo_deptuser where deptid = 4;"
       "update sys_user set accountstate = 1 where id = 2;"
       "delete from kivo_deptuser where deptid = 2 and userid = 5;"
       "insert into kivo_deptuser values(5, 5, 3);");
  h.SyncOrganization();
  EXPECT_EQ(Rows(QuotaDb(), "select deptName from kivoio_dept where deptId = 2"), Strings{"开发部"});
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept where deptId = 4"), 0);
  // The removed department's memberships go in the same refresh.
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_deptuser where deptId = 4"), 0);
  // An inactive user leaves kivoio_user; the config and history rows stay.
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_user where userId = 2"), 0);
  EXPECT_EQ(UserConfig(2), "1|10|1|1");
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_smshistory where userid = 2"), 1);
  // A user moved from 2 to 5 is listed under both until the membership goes.
  EXPECT_EQ(Ids(h.GetDeptMembers(2)), (std::vector<int>{5}));
  EXPECT_EQ(Ids(h.GetDeptMembers(5)), (std::vector<int>{5}));
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Organization, UnreachableServerDeletesNothing) {
  KivoDbHelper h;
  h.SyncOrganization();
  // A missing registry file leaves INSTALLDIR unknown, so the second sync cannot open the server
  // database.
  setenv("KIVO_REGISTRY", (root_ / "missing.ini").c_str(), 1);
  h.SyncOrganization();
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept"), 5);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_user"), 5);
  // The clean-up still drops the memberships of users not in kivoio_user (3 and 7),
  // and nothing is copied back.
  EXPECT_EQ(Rows(QuotaDb(), "select deptId, userId from kivoio_deptuser order by deptId, userId"),
            (Strings{"1|1", "2|2", "2|5", "3|5", "4|4"}));
  // One failed open per sync.
  EXPECT_EQ(ErrorLines().size(), 3u);
}

// The emptied tables leave 5 memberships, not 7, because the rows of users 3 and 7, who are not in
// kivoio_user, are still dropped, as when the server is unreachable.
TEST_F(Organization, EmptyServerTablesDeleteNothing) {
  KivoDbHelper h;
  h.SyncOrganization();
  Exec(ServerDb(), "delete from kivo_dept; delete from sys_user; delete from kivo_deptuser;");
  h.SyncOrganization();
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_dept"), 5);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_user"), 5);
  EXPECT_EQ(Int(QuotaDb(), "select count(*) from kivoio_deptuser"), 5);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Organization, DeleteListsIdsWithCommasOnly) {
  // The local ids are 3, 5, 7, 12 and 20, and the server keeps 3, 7 and 12, so the delete must
  // name exactly those three, joined by bare commas.
  Exec(QuotaDb(), "insert into kivoio_dept values(3,0,'a',0),(5,0,'b',0),(7,0,'c',0),(12,0,'d',0),(20,0,'e',0)");
  Exec(ServerDb(), "delete from kivo_dept; insert into kivo_dept values(3,0,'a',0),(7,0,'c',0),(12,0,'d',0);");
  // The default connect string is UTF-16 and is converted first; the appended option gives the
  // file that the statements are read back from below. TearDown clears the variable again.
  std::string connect = codepage::Utf16ToUtf8(KIVO_DEFAULT_ODBC_CONNECT) + ";TraceFile=" + (root_ / "trace.sql").string();
  setenv("KIVO_ODBC_CONNECT", connect.c_str(), 1);
  KivoDbHelper h;
  h.SyncDepts();
  std::ifstream in(root_ / "trace.sql");
  std::stringstream trace;
  trace << in.rdbuf();
  EXPECT_NE(trace.str().find("delete from kivoio_dept where deptid not in (3,7,12)\n"), std::string::npos);
  // Departments that remain are rewritten one by one with update statements that end in a
  // semicolon.
  EXPECT_NE(trace.str().find("update kivoio_dept set deptparentid = 0, deptname = 'a', sortid = 0 where deptid = 3;"),
            std::string::npos);
  EXPECT_EQ(Rows(QuotaDb(), "select deptId from kivoio_dept order by deptId"), (Strings{"3", "7", "12"}));
}

}  // namespace
}  // namespace kivo::quotadb::test
