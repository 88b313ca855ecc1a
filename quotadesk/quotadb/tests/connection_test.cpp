/*
 * Tests of how the quota layer finds and opens its two databases and how DbConnection reports
 * failures, run on QuotaDbTest's files and day log. The tests steer BuildQuotaDbConnect and
 * BuildKivoDbConnect through KIVO_EXE_DIR, KIVO_REGISTRY, KIVO_ODBC_CONNECT and the registry's
 * install folder. They then check the Database= value, whether the connection opened and which
 * error lines were written. Stored results are read back with the fixture's Rows and Int. FileUri
 * and QuoteBareTo are checked on their own at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <regex>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/quotadb/quotadb_config.h"
#include "quotadesk/quotadb/settings.h"
#include "quotadesk/quotadb/tests/fixture.h"

namespace fs = std::filesystem;

namespace kivo::quotadb::test {
namespace {

using codepage::Utf16ToUtf8;
using codepage::Utf8ToUtf16;
using Connection = QuotaDbTest;

// The build's connect template with one option changed or added.
std::string TemplateWith(const std::string& option, const std::string& value) {
  // The value after the first "option=" is replaced up to the next ';' or the end; when the option
  // is absent, ";option=value" is appended. For example "A=1;B=2" with B and 3 gives "A=1;B=3".
  std::string t = Utf16ToUtf8(KIVO_DEFAULT_ODBC_CONNECT);
  std::size_t at = t.find(option + "=");
  if (at == std::string::npos) return t + ";" + option + "=" + value;
  std::size_t end = t.find(';', at);
  return t.substr(0, at) + option + "=" + value + (end == std::string::npos ? "" : t.substr(end));
}

// The message part of a day-log error line.
std::string MessageOf(const std::string& line) {
  std::smatch m;
  // The regex finds the fixed prefix the log writes before each error, ending in the bracketed
  // number and a blank, and suffix() is the rest of the line; a line without that prefix fails the
  // expectation.
  EXPECT_TRUE(std::regex_search(line, m, std::regex(R"(\]-\[error\] \[\.\\KivoDbHelper\] \[\d+\] )"))) << line;
  return m.suffix();
}

TEST_F(Connection, QuotaDatabaseBesideTheExecutable) {
  std::string connect = Utf16ToUtf8(BuildQuotaDbConnect().str());
  // The folder joined with "//kivoioctr.mdb" keeps both slashes through FileUri, so this pins the
  // exact Database= value, trailing ';' included.
  EXPECT_NE(connect.find("Database=" + FileUri(bin_.string() + "//kivoioctr.mdb") + ";"), std::string::npos)
      << connect;
  EXPECT_EQ(GetModuleDir(), bin_.string() + "/");
  DbConnection db(BuildQuotaDbConnect());
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(ErrorLines().empty());
}

// A path is bytes: the folder is used as the file system gives it, whatever the ANSI
// code page (GBK here) or the connect string's syntax would make of it.
TEST_F(Connection, FolderOfAnyNameOpensItsOwnDatabase) {
  // Each name mixes in connect-string syntax (';', '=', braces, a leading blank, '%20') or
  // non-ASCII text; each must open its own copy of the database and create no other file.
  for (const char* name : {"短信程序", "ทดสอบ", "emoji😀", "semi;colon", "a=b", "{brace}", " blank s", "100%20%"}) {
    SCOPED_TRACE(name);
    fs::path dir = root_ / "hosts" / name;
    fs::create_directories(dir);
    fs::copy_file(QuotaDb(), dir / "kivoioctr.mdb");
    // KIVO_EXE_DIR sets the folder GetModuleDir reports, so each name in turn serves as the
    // executable's folder.
    setenv("KIVO_EXE_DIR", dir.c_str(), 1);
    EXPECT_EQ(GetModuleDir(), dir.string() + "/");
    {
      DbConnection db(BuildQuotaDbConnect());
      EXPECT_TRUE(db.IsOpen());
      db.Execute(CString(u"insert into kivoio_dept(deptid) values(7)"));
    }
    // Reading the copy directly shows that the insert reached the database in this folder and not
    // one at a mangled path.
    EXPECT_EQ(Int(dir / "kivoioctr.mdb", "select count(*) from kivoio_dept"), 1);
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      // The database and its write-ahead log's companions, nothing else.
      EXPECT_EQ(e.path().filename().string().rfind("kivoioctr.mdb", 0), 0u) << e.path();
    }
  }
  // Exactly eight folders, one per name: no name was split into another folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "hosts"), fs::directory_iterator()), 8);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Connection, ServerDatabaseUnderInstallFolderOfAnyName) {
  fs::path install = root_ / "安装;{x}=ทดสอบ";
  fs::create_directories(install / "db");
  fs::copy_file(ServerDb(), install / "db" / "kivodb.mdb");
  // BuildKivoDbConnect takes the install folder from this registry value and adds db/kivodb.mdb to
  // it.
  registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                      Utf8ToUtf16(install.string()));
  DbConnection db(BuildKivoDbConnect());
  EXPECT_TRUE(db.IsOpen());
  // The count comes from the server copy placed under the odd name, so the connection reached that
  // file.
  EXPECT_EQ(db.ExecuteScalar(CString(u"select count(*) from sys_user")), 7);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 4);  // bin, kivo, registry, install
}

TEST_F(Connection, ServerDatabaseUnderInstallFolder) {
  std::string connect = Utf16ToUtf8(BuildKivoDbConnect().str());
  EXPECT_NE(connect.find("Database=" + FileUri(install_.string() + "/db/kivodb.mdb") + ";"), std::string::npos)
      << connect;
  DbConnection db(BuildKivoDbConnect());
  EXPECT_TRUE(db.IsOpen());
}

TEST_F(Connection, InstallFolderOf200CharactersIsReadWhole) {
  std::string base = root_.string() + "/";
  // The name is padded with 'k' until the whole path is exactly 200 bytes, and the Database= value
  // must still hold all of it.
  fs::path install = base + std::string(200 - base.size(), 'k');
  ASSERT_EQ(install.string().size(), 200u);
  fs::create_directories(install / "db");
  fs::copy_file(ServerDb(), install / "db" / "kivodb.mdb");
  registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                      Utf8ToUtf16(install.string()));
  EXPECT_NE(Utf16ToUtf8(BuildKivoDbConnect().str()).find("Database=" + FileUri(install.string() + "/db/kivodb.mdb") + ";"),
            std::string::npos);
  DbConnection db(BuildKivoDbConnect());
  EXPECT_TRUE(db.IsOpen());
}

TEST_F(Connection, MissingRegistryKeyLeavesFolderEmpty) {
  // With the registry store pointed at a missing file, INSTALLDIR reads as empty and the path
  // becomes just "/db/kivodb.mdb", so the open fails with one logged connect error.
  setenv("KIVO_REGISTRY", (root_ / "no-such-store.ini").c_str(), 1);
  std::string connect = Utf16ToUtf8(BuildKivoDbConnect().str());
  EXPECT_NE(connect.find("Database=file:///db/kivodb.mdb;"), std::string::npos) << connect;
  DbConnection db(BuildKivoDbConnect());
  EXPECT_FALSE(db.IsOpen());
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(MessageOf(ErrorLines()[0]), "[SQLite]connect failed");
}

// With the quota file gone, every member must still return and log one connect failure for each
// connection it tried. The counts show how many connections each member opens, for example six for
// RecountUserUsed and nine for ResetUserUsed.
TEST_F(Connection, MissingQuotaDatabaseEveryMemberCompletes) {
  fs::remove(QuotaDb());
  KivoDbHelper h;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::size_t connections;
  };
  const Case cases[] = {
      {"GetUserConfig", [&] {
         QuotaConfig c = h.GetUserConfig(5);
         EXPECT_EQ(c.id, 5);
         EXPECT_EQ(c.smsright, 1);
         EXPECT_EQ(c.total, 0);
         EXPECT_EQ(c.righttype, 1);
         EXPECT_EQ(c.usedtotal, 0);
       }, 1},
      {"GetDeptConfig", [&] { EXPECT_EQ(h.GetDeptConfig(0).smsright, 1); }, 1},
      // A write that reached no database says so.
      {"UpsertUserConfig", [&] { EXPECT_FALSE(h.UpsertUserConfig(5, 1, 10, 2, 0)); }, 1},
      {"UpsertDeptConfig", [&] { EXPECT_FALSE(h.UpsertDeptConfig(2, 1, 10, 2, 0)); }, 1},
      {"ApplyToDeptUsers", [&] { EXPECT_FALSE(h.ApplyToDeptUsers(2, 1, 10, 2, 0)); }, 1},
      {"RecountUserUsed", [&] { h.RecountUserUsed(5); }, 6},
      {"RecountDeptUsed", [&] { h.RecountDeptUsed(2); }, 3},
      {"ResetUserUsed", [&] { h.ResetUserUsed(5); }, 9},
      {"ResetDeptUsed", [&] { h.ResetDeptUsed(2); }, 5},
      {"GetSmsHistory", [&] { EXPECT_TRUE(h.GetSmsHistory().empty()); }, 1},
      {"GetDeptSmsHistory", [&] { EXPECT_TRUE(h.GetDeptSmsHistory(2).empty()); }, 1},
      {"GetDeptMembers", [&] { EXPECT_TRUE(h.GetDeptMembers(0).empty()); }, 1},
      {"GetDepts", [&] { EXPECT_TRUE(h.GetDepts().empty()); }, 1},
      // The server database opens; only the quota connection fails.
      {"SyncOrganization", [&] { h.SyncOrganization(); }, 3},
  };
  // before carries the log length from case to case, so each case is charged only with the lines
  // it added.
  std::size_t before = 0;
  for (const Case& c : cases) {
    c.call();
    auto errors = ErrorLines();
    EXPECT_EQ(errors.size() - before, c.connections) << c.name;
    for (std::size_t i = before; i < errors.size(); ++i) EXPECT_EQ(MessageOf(errors[i]), "[SQLite]connect failed");
    before = errors.size();
  }
  // No member recreated the missing file by opening it.
  EXPECT_FALSE(fs::exists(QuotaDb()));
}

TEST_F(Connection, UnknownDriverIsLoggedWithDriverManagerMessage) {
  // A Driver path that cannot load makes the driver manager's own "Can't open lib" message the
  // logged text.
  setenv("KIVO_ODBC_CONNECT", "Driver=/nonexistent/libnodriver.so;Database=%s", 1);
  KivoDbHelper h;
  // The default row still comes back when no driver loads.
  EXPECT_EQ(h.GetUserConfig(3).smsright, 1);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(MessageOf(ErrorLines()[0]).find("Can't open lib"), std::string::npos);
}

TEST_F(Connection, MissingAccessFunctionsFailTheOpen) {
  // With LoadExt naming a missing file, the open fails with "no such function: now", so a
  // connection without the Access functions is never reported as open.
  setenv("KIVO_ODBC_CONNECT", TemplateWith("LoadExt", (root_ / "missing.so").string()).c_str(), 1);
  DbConnection db(BuildQuotaDbConnect());
  EXPECT_FALSE(db.IsOpen());
  // A connection that did not open reads 0 and adds no second log line.
  EXPECT_EQ(db.ExecuteScalar(CString(u"select 1")), 0);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(MessageOf(ErrorLines()[0]).find("no such function: now"), std::string::npos);
}

TEST_F(Connection, DriverMessageIsWrittenThroughFixedFormat) {
  DbConnection db(BuildQuotaDbConnect());
  // The '%d' and '%s' in the table name reach the log unchanged, so the driver's text is never
  // used as a format.
  db.Execute(CString(u"delete from [no%dtable%s]"));
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_EQ(MessageOf(ErrorLines()[0]), "[SQLite]no such table: no%dtable%s (1)");
}

TEST_F(Connection, LongDriverMessageIsCutTo510Characters) {
  DbConnection db(BuildQuotaDbConnect());
  // A 600-character name gives a driver message longer than the limit; the logged message stops at
  // 510 characters and keeps its start.
  db.Execute(CString(u"delete from " + std::u16string(600, u'x')));
  ASSERT_EQ(ErrorLines().size(), 1u);
  std::string message = MessageOf(ErrorLines()[0]);
  EXPECT_EQ(message.size(), 510u);
  EXPECT_EQ(message.rfind("[SQLite]no such table: xxx", 0), 0u);
}

TEST_F(Connection, FailedStatementLeavesDatabaseAsBefore) {
  DbConnection db(BuildQuotaDbConnect());
  EXPECT_TRUE(
      db.Execute(CString(u"insert into kivoio_dept(deptid, deptparentid, deptname, sortid) values(1, 0, 'a', 0);")));
  // The second row breaks NOT NULL: the first row of the same statement goes too.
  EXPECT_FALSE(db.Execute(CString(u"insert into kivoio_dept(deptid) select 2 union all select NULL")));
  EXPECT_TRUE(
      db.Execute(CString(u"insert into kivoio_dept(deptid, deptparentid, deptname, sortid) values(3, 0, 'c', 0);")));
  // Row 2 is absent and rows 1 and 3 remain: the rollback undid only the failing statement.
  EXPECT_EQ(Rows(QuotaDb(), "select deptId from kivoio_dept order by deptId"), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(MessageOf(ErrorLines()[0]).find("NOT NULL"), std::string::npos);
}

TEST_F(Connection, EmptyResultsAndUnchangedRowsAreNoFailure) {
  DbConnection db(BuildQuotaDbConnect());
  // No matching row reads as 0 and logs nothing; below, an update and a delete that touch no row
  // also count as success.
  EXPECT_EQ(db.ExecuteScalar(CString(u"select userid from kivoio_user_config where userid = 1")), 0);
  UserRowReader reader;
  bool failed = true;
  EXPECT_TRUE(db.Query(CString(u"select userId, userName, realName from kivoio_user"), reader, &failed).empty());
  EXPECT_FALSE(failed);
  db.Execute(CString(u"update kivoio_user set username = 'x' where userid = 42;"));
  db.Execute(CString(u"delete from kivoio_user where userid = 42;"));
  // LogLines covers every level, so not even a warning was written.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(Connection, FailureWhileMovingKeepsRowsReadBefore) {
  Exec(QuotaDb(), "insert into kivoio_dept values(1,0,'a',0),(2,0,'b',0),(3,0,'c',0),(4,0,'d',0)");
  // Row-by-row reading lets the third row fail on its own.
  std::string connect = TemplateWith("StepAPI", "1");
  // The raw path stands in for "%s" here, not FileUri's form.
  connect.replace(connect.find("%s"), 2, QuotaDb().string());
  DbConnection db{CString(Utf8ToUtf16(connect))};
  ASSERT_TRUE(db.IsOpen());
  DeptRowReader reader;
  bool failed = false;
  // abs of the smallest 64-bit integer overflows, so row 3 fails while it is stepped. Rows 1 and 2
  // are already in the vector, and row 4 is never read.
  auto rows = db.Query(CString(u"select case when deptId = 3 then abs(-9223372036854775807 - 1) else deptId end, "
                               u"deptParentId, deptName, sortId from kivoio_dept order by deptId"),
                       reader, &failed);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].deptId, 1);
  EXPECT_EQ(rows[1].deptName, "b");
  EXPECT_TRUE(failed);
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(MessageOf(ErrorLines()[0]).find("integer overflow"), std::string::npos);
}

TEST(FileUri, EveryByteButThePlainOnesIsEncoded) {
  struct Case {
    std::string path, uri;
  };
  // Each byte outside letters, digits and "-._~/" becomes %XX, one byte at a time, so non-UTF-8
  // bytes survive. A leading "//" becomes four slashes after "file:", and a relative path gets
  // only "file:".
  const Case cases[] = {
      {"/a/b-c_d.e~f//kivoioctr.mdb", "file:///a/b-c_d.e~f//kivoioctr.mdb"},
      {"/x;y={z}/ a%?#&", "file:///x%3By%3D%7Bz%7D/%20a%25%3F%23%26"},
      {"/中", "file:///%E4%B8%AD"},
      {"/\xB2\xE2", "file:///%B2%E2"},  // bytes that are no UTF-8 stay these bytes
      {"//kivoioctr.mdb", "file:////kivoioctr.mdb"},
      {"db/kivodb.mdb", "file:db/kivodb.mdb"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileUri(c.path), c.uri) << c.path;
}

TEST(QuoteBareTo, OnlyTheBareColumnNameChanges) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  // Only a bare, whole-word to in any case gains brackets; text in '...', "..." or [...] and words
  // like tom or to_x stay as they are, and the doubled quote in 'it''s to' keeps the literal open.
  const Case cases[] = {
      {u"select smsid, userid, to, [from] from t", u"select smsid, userid, [to], [from] from t"},
      {u"insert into h(userid, to, [from]) values(1, 'to', 'a to b')", u"insert into h(userid, [to], [from]) values(1, 'to', 'a to b')"},
      {u"select total, [to], tom, \"to\", 'it''s to' from t where TO = 1", u"select total, [to], tom, \"to\", 'it''s to' from t where [TO] = 1"},
      {u"select count(*) from kivoio_user_config where userId = 3", u"select count(*) from kivoio_user_config where userId = 3"},
      {u"select '中to' , to_x from t", u"select '中to' , to_x from t"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteBareTo(c.in), std::u16string(c.out));
}

}  // namespace
}  // namespace kivo::quotadb::test
