/*
 * Exercises the ODBC wrappers against a real SQLite file reached through the driver named by
 * KIVO_TEST_ODBC_DRIVER. Each test gets a fresh temporary folder holding table t with two rows, id
 * 1 with a name and a timestamp and id 2 with NULLs, written directly through the SQLite library
 * before any ODBC connection opens; TearDown removes the folder. The tests cover connect failures,
 * typed and text reads, long text read in pieces, empty results, transactions and statement errors
 * with a cut message.
 */
#include "platform/odbc/odbc.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/codepage/codepage.h"

namespace fs = std::filesystem;
using namespace kivo::odbc;
using kivo::codepage::Utf8ToUtf16;

namespace {

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kivo-odbc-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A folder with Chinese text: the path travels as UTF-8 whatever the locale.
    file_ = dir_ / "数据" / "t.db";
    fs::create_directories(file_.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "create table t(id integer, name varchar(50), at datetime);"
                           "insert into t values(1, 'one', '2008-07-05 09:03:07');"
                           "insert into t values(2, NULL, NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::u16string Connect(const fs::path& file) const {
    // NoCreat=1 makes the driver refuse a missing database file instead of creating it, which the
    // first test checks by finding no file afterwards.
    return Utf8ToUtf16(std::string("Driver=") + KIVO_TEST_ODBC_DRIVER + ";Database=" + file.string() + ";NoCreat=1");
  }
  // Opens its own connection each time, so the counts show what earlier connections committed;
  // count(*) is read with the default type and turned into a number by AsLong.
  int Count(const char16_t* where) {
    Database db;
    db.OpenEx(Connect(file_));
    Recordset rs(&db);
    rs.Open(std::u16string(u"select count(*) from t where ") + where);
    DBVariant v;
    rs.GetFieldValue(0, v);
    return v.AsLong();
  }

  fs::path dir_;
  fs::path file_;
};

}  // namespace

TEST_F(OdbcTest, ConnectFailuresCarryTheDriverMessage) {
  Database db;
  try {
    db.OpenEx(Connect(dir_ / "missing.db"));
    FAIL() << "a missing file must not open";
  } catch (const DBException& e) {
    EXPECT_NE(e.Message().find(u"connect failed"), std::u16string::npos);
  }
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
  try {
    // Here the driver library itself cannot be loaded, so the message comes from the driver
    // manager's diagnostic.
    db.OpenEx(u"Driver=/nonexistent/libnothing.so;Database=" + Utf8ToUtf16(file_.string()));
    FAIL() << "an unknown driver must not open";
  } catch (const DBException& e) {
    EXPECT_NE(e.Message().find(u"Can't open lib"), std::u16string::npos);
  }
}

TEST_F(OdbcTest, ReadsTypedFieldsAndTextInEveryScript) {
  Database db;
  ASSERT_TRUE(db.OpenEx(Connect(file_)));
  // The doubled quote is SQL escaping, and the emoji is a surrogate pair in UTF-16, checking the
  // conversions in both directions.
  db.ExecuteSQL(u"insert into t values(3, '中文😀O''N', '2026-01-31 23:59:59')");
  Recordset rs(&db);
  ASSERT_TRUE(rs.Open(u"select id, name, at from t order by id"));
  EXPECT_FALSE(rs.IsBOF());
  DBVariant v;
  rs.GetFieldValue(0, v);
  EXPECT_EQ(v.m_dwType, DBVariant::Long);
  EXPECT_EQ(v.m_lVal, 1);
  // Asking for TimestampType explicitly turns the datetime column into a Date.
  rs.GetFieldValue(2, v, Recordset::TimestampType);
  ASSERT_EQ(v.m_dwType, DBVariant::Date);
  EXPECT_EQ(v.m_date.year, 2008);
  EXPECT_EQ(v.m_date.month, 7);
  EXPECT_EQ(v.m_date.second, 7);
  rs.MoveNext();
  // Row 2 has a NULL name, which reads as a Null variant here and as empty text below.
  rs.GetFieldValue(1, v);
  EXPECT_EQ(v.m_dwType, DBVariant::Null);
  // Starting from "x" shows the text overload clears the string.
  std::u16string text = u"x";
  rs.GetFieldValue(1, text);
  EXPECT_EQ(text, u"");
  rs.MoveNext();
  rs.GetFieldValue(1, text);
  EXPECT_EQ(text, u"中文😀O'N");
  rs.MoveNext();
  EXPECT_TRUE(rs.IsEOF());
  // Once at EOF, both moving and reading throw.
  EXPECT_THROW(rs.MoveNext(), DBException);
  EXPECT_THROW(rs.GetFieldValue(0, v), DBException);
}

TEST_F(OdbcTest, LongTextIsReadWhole) {
  Database db;
  ASSERT_TRUE(db.OpenEx(Connect(file_)));
  // 3000 characters need several 255-character pieces in ReadText, checking they are joined
  // without loss.
  std::u16string longText(3000, u'长');
  db.ExecuteSQL(u"insert into t values(9, '" + longText + u"', NULL)");
  Recordset rs(&db);
  rs.Open(u"select name from t where id = 9");
  std::u16string got;
  rs.GetFieldValue(0, got);
  EXPECT_EQ(got, longText);
}

TEST_F(OdbcTest, EmptyResultStandsAtBothMarks) {
  Database db;
  ASSERT_TRUE(db.OpenEx(Connect(file_)));
  Recordset rs(&db);
  ASSERT_TRUE(rs.Open(u"select id from t where id < 0"));
  EXPECT_TRUE(rs.IsBOF());
  EXPECT_TRUE(rs.IsEOF());
}

TEST_F(OdbcTest, TransactionsCommitAndRollBack) {
  {
    Database db;
    ASSERT_TRUE(db.OpenEx(Connect(file_)));
    ASSERT_TRUE(db.BeginTrans());
    db.ExecuteSQL(u"insert into t values(10, 'kept', NULL)");
    EXPECT_TRUE(db.CommitTrans());
    ASSERT_TRUE(db.BeginTrans());
    db.ExecuteSQL(u"insert into t values(11, 'dropped', NULL)");
    EXPECT_TRUE(db.Rollback());
    // A statement that changes no row is no failure.
    EXPECT_NO_THROW(db.ExecuteSQL(u"update t set name = 'x' where id = 999"));
  }
  // Checked on fresh connections after db is closed: the committed row remains and the rolled-back
  // row does not.
  EXPECT_EQ(Count(u"id = 10"), 1);
  EXPECT_EQ(Count(u"id = 11"), 0);
}

TEST_F(OdbcTest, StatementErrorsAndMessageCut) {
  Database db;
  ASSERT_TRUE(db.OpenEx(Connect(file_)));
  // A 600-character table name pushes the error message past 510 characters, so GetErrorMessage
  // must cut it.
  std::u16string name(600, u'x');
  try {
    db.ExecuteSQL(u"delete from " + name);
    FAIL();
  } catch (const DBException& e) {
    EXPECT_GT(e.Message().size(), 510u);
    char16_t buffer[512];
    ASSERT_TRUE(e.GetErrorMessage(buffer, 512));
    // A 512-slot buffer receives the first 510 characters plus the terminator.
    EXPECT_EQ(std::u16string(buffer), e.Message().substr(0, 510));
  }
  Recordset rs(&db);
  EXPECT_THROW(rs.Open(u"select nosuch from t"), DBException);
  // A failed Open leaves the record set closed.
  EXPECT_FALSE(rs.IsOpen());
}
