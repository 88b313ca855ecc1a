// The history store on real SQLite files in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/as_nobody.h"
#include "relaycore/history.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo::relay;

// Each test gets its own folder, named from the process id and the test's name, so two tests or
// two test processes running at once never share a history file; connection is the store under
// test, and Scalar checks the file independently of it.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For example, process 1234 running TimeoutScanSelectsOnlyRequestsMoreThanThirtySecondsOld
    // gets relay-history-1234-TimeoutScanSelectsOnlyRequestsMoreThanThirtySecondsOld under the
    // system temp folder.
    dir = fs::temp_directory_path() /
          ("relay-history-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes whatever an earlier crashed run left at this path, so tests that
    // expect the first Open to create the file really start without one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "kivodb.dat";
  }
  void TearDown() override {
    // The store's file is closed before its folder is removed; Close also runs for tests that
    // never opened the connection.
    connection.Close();
    fs::remove_all(dir);
  }

  void Open() {
    connection.Database = file;
    // Every Open runs RunSetupStatements right after connecting, which creates the tables and the
    // balance row; if a setup statement throws, Open fails as a whole (see
    // FailingSetupStatementFailsTheConnect).
    connection.AfterConnect = [](TSQLConnection& c) { RunSetupStatements(c); };
    connection.Open();
  }

  // Reads with a connection of its own, as another program would.
  std::string Scalar(const std::string& query) {
    // Read-only open, so Scalar can neither create the file nor change it and only sees what the
    // store has already committed.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      out = "<none>";
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "<null>";
      }
    }
    // Finalize and close run on every path; sqlite3_finalize does nothing when stmt is still null.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  fs::path dir, file;
  TSQLConnection connection;
};

TEST_F(HistoryTest, FirstOpenCreatesTheTablesAndTheBalanceRowAndASecondAddsNothing) {
  Open();
  EXPECT_TRUE(connection.Connected());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Scalar("select group_concat(name, ',') from (select name from sqlite_master "
                   "where type = 'table' order by name)"),
            "t_balance,t_history,t_incoming,t_result,t_unanswered,t_unreported");
  // A new file holds exactly one balance row, id 1, with balance and time both 0.
  EXPECT_EQ(Scalar("select id || ',' || balance || ',' || timex from t_balance"), "1,0,0");

  // Data written before the close must survive the reopen: setup neither adds a second balance row
  // nor clears the tables.
  InsertHistory(connection, u"{A}", u"alice", u"139", u"hi", u"c1", 1000);
  UpdateBalance(connection, 42, 2000);
  connection.Close();
  EXPECT_FALSE(connection.Connected());

  Open();
  EXPECT_EQ(Scalar("select count(*) from t_balance"), "1");
  EXPECT_EQ(Scalar("select balance || ',' || timex from t_balance where id = 1"), "42,2000");
  EXPECT_EQ(Scalar("select count(*) from t_history"), "1");
  // Six tables and the two indexes of the history's text and int keys.
  EXPECT_EQ(Scalar("select count(*) from sqlite_master"), "8");
}

// A request inserted at 1000 becomes due only at 1031, because the age must be strictly more than
// 30 s; {DONE} is older (900) but is skipped because its status is done.
TEST_F(HistoryTest, TimeoutScanSelectsOnlyRequestsMoreThanThirtySecondsOld) {
  Open();
  InsertHistory(connection, u"{OLD}", u"s", u"1;2", u"m", u"c", 1000);
  InsertHistory(connection, u"{DONE}", u"s", u"3", u"m", u"c", 900);
  SetStatusDone(connection, u"{DONE}");

  // 1030 - 1000 = 30, which is not more than 30, so nothing is due yet.
  EXPECT_TRUE(SelectWaiting(connection, 1030).empty());
  const auto rows = SelectWaiting(connection, 1031);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].msgId, u"{OLD}");
  EXPECT_EQ(rows[0].mobiles, u"1;2");
}

// Unanswered mobiles are due on the same strict 30 s as their requests, each request once
// with its mobiles joined in the order they were left, requests in the order they came.
TEST_F(HistoryTest, UnansweredMobilesAreDuePerRequestAfterThirtySeconds) {
  Open();
  InsertUnanswered(connection, u"{A}", u"1", 1000);
  InsertUnanswered(connection, u"{B}", u"7", 1000);
  InsertUnanswered(connection, u"{A}", u"3", 1000);
  InsertUnanswered(connection, u"{C}", u"9", 1001);
  // Deleting a mobile that B never had leaves B's row 7 in place.
  DeleteUnanswered(connection, u"{B}", u"8");  // not among them: nothing goes

  // {C}, left at 1001, is only 30 s old at 1031, so it never shows up in these scans.
  EXPECT_TRUE(SelectUnansweredDue(connection, 1030).empty());
  const auto rows = SelectUnansweredDue(connection, 1031);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].msgId, u"{A}");
  EXPECT_EQ(rows[0].mobiles, u"1;3");
  EXPECT_EQ(rows[1].msgId, u"{B}");
  EXPECT_EQ(rows[1].mobiles, u"7");
  // Answered after all: its row goes, and the request's oldest row left places it.
  DeleteUnanswered(connection, u"{A}", u"1");
  const auto left = SelectUnansweredDue(connection, 1031);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].msgId + u"=" + left[0].mobiles, u"{B}=7");
  EXPECT_EQ(left[1].msgId + u"=" + left[1].mobiles, u"{A}=3");
}

TEST_F(HistoryTest, ResultForAnUnknownRequestFindsNothing) {
  Open();
  InsertHistory(connection, u"{A}", u"s", u"1", u"m", u"c", 1000);
  // Marking an unknown id done changes no row and does not throw; {A} keeps status 0.
  SetStatusDone(connection, u"{MISSING}");
  EXPECT_FALSE(SelectSenderCookie(connection, u"{MISSING}"));
  EXPECT_EQ(Scalar("select status from t_history where msgId = '{A}'"), "0");
  EXPECT_EQ(Scalar("select count(*) from t_result"), "0");
}

TEST_F(HistoryTest, SecondResultAddsASecondResultRowAndTheRequestStaysDone) {
  Open();
  InsertHistory(connection, u"{A}", u"alice", u"1;2", u"m", u"cookie-7", 1000);
  // Two results for one request: marking an already-done request done again does not throw, and
  // each InsertResult adds its own t_result row.
  for (int result : {4, 0}) {
    SetStatusDone(connection, u"{A}");
    const auto found = SelectSenderCookie(connection, u"{A}");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sender, u"alice");
    EXPECT_EQ(found->cookie, u"cookie-7");
    InsertResult(connection, u"{A}", u"1;2", result, 1100);
  }
  EXPECT_EQ(Scalar("select group_concat(result, ',') from t_result where msgId = '{A}'"), "4,0");
  EXPECT_EQ(Scalar("select status from t_history where msgId = '{A}'"), "1");
}

// Results waiting for their report come back oldest first, with their request's sender and
// cookie, in reads of a bounded size that start after the last row reported; rows go once
// deleted.
TEST_F(HistoryTest, UnreportedResultsComeBackInOrderAfterTheLastReportedAndGoWhenDeleted) {
  Open();
  InsertHistory(connection, u"{A}", u"alice", u"1;2", u"m", u"ca", 1000);
  InsertHistory(connection, u"{B}", u"bob", u"3", u"m", u"cb", 1000);
  // Row ids follow insert order (A/1, B/3, A/2). The scan orders by id, not by time, so "2" comes
  // last even though its time 1100 is earlier than B's 1101.
  InsertUnreported(connection, u"{A}", u"1", 0, 1100);
  InsertUnreported(connection, u"{B}", u"3", 4, 1101);
  InsertUnreported(connection, u"{A}", u"2", 0, 1100);
  EXPECT_EQ(CountUnreported(connection), 3);

  // An after-id of 0 starts at the first row, and the limit of 2 stops the read there.
  auto first = SelectUnreported(connection, 0, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].mobile, u"1");
  EXPECT_EQ(first[0].sender, u"alice");
  EXPECT_EQ(first[0].cookie, u"ca");
  EXPECT_EQ(first[1].mobile, u"3");
  EXPECT_EQ(first[1].result, 4);
  EXPECT_EQ(first[1].sender, u"bob");
  // Passing the last id read makes the next batch start right after it.
  auto rest = SelectUnreported(connection, first[1].id, 2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].mobile, u"2");
  // Row ids are bound whole, never cut to 32 bits.
  EXPECT_TRUE(SelectUnreported(connection, std::int64_t{1} << 32, 10).empty());

  DeleteUnreported(connection, first[1].id);
  EXPECT_EQ(CountUnreported(connection), 1);
  DeleteUnreported(connection, rest[0].id);
  EXPECT_EQ(CountUnreported(connection), 0);
  // After everything is deleted, a new row is found again from after-id 0, and its result 0 is
  // kept as 0.
  InsertUnreported(connection, u"{B}", u"3", 0, 1200);
  const auto again = SelectUnreported(connection, 0, 10);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].result, 0);
}

TEST_F(HistoryTest, TextsAreStoredUnchangedAsUnicode) {
  Open();
  // Quotes, semicolons, an SQL comment and non-ASCII text in every column must come back unchanged
  // and must not be run as SQL.
  const std::u16string tricky = u"it's \"quoted\"; 短信 '); drop table t_history; --";
  InsertHistory(connection, u"{A}", tricky, u"1;2;", tricky, tricky, 1000);
  const auto found = SelectSenderCookie(connection, u"{A}");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sender, tricky);
  EXPECT_EQ(found->cookie, tricky);
  // typeof shows the column is stored as TEXT; Scalar reads through the C API, so the expected
  // string spells the text in UTF-8 bytes.
  EXPECT_EQ(Scalar("select typeof(msg) || ':' || msg from t_history"),
            "text:it's \"quoted\"; \xE7\x9F\xAD\xE4\xBF\xA1 '); drop table t_history; --");
  // The trailing ";" is kept, so the store does not normalise the mobiles list.
  EXPECT_EQ(Scalar("select mobiles from t_history"), "1;2;");
}

TEST_F(HistoryTest, RepeatedMessageIdFailsItsInsertAndWritesNothing) {
  Open();
  InsertHistory(connection, u"{A}", u"first", u"1", u"m", u"c", 1000);
  EXPECT_THROW(InsertHistory(connection, u"{A}", u"second", u"2", u"m", u"c", 1001),
               EDatabaseError);
  // count(*) concatenated with sender gives "1first": the duplicate left only the first row.
  EXPECT_EQ(Scalar("select count(*) || sender from t_history"), "1first");
}

// Another connection holds an exclusive lock. Each statement then throws EDatabaseError, and once
// the lock is released the same insert succeeds.
TEST_F(HistoryTest, LockHeldByAnotherProgramFailsAStatementAtOnce) {
  Open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  // Because this insert failed, {A} was never written, so inserting {A} again after the rollback
  // does not hit the duplicate-id error.
  EXPECT_THROW(InsertHistory(connection, u"{A}", u"s", u"1", u"m", u"c", 1000), EDatabaseError);
  EXPECT_THROW(UpdateBalance(connection, 5, 1000), EDatabaseError);
  sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  InsertHistory(connection, u"{A}", u"s", u"1", u"m", u"c", 1000);
  EXPECT_EQ(Scalar("select count(*) from t_history"), "1");
}

TEST_F(HistoryTest, FileThatCanBeNeitherOpenedNorCreatedFailsTheConnect) {
  const fs::path blocked[] = {
      dir / "kivodb.dat",               // a folder in the file's place
      dir / "plain" / "kivodb.dat",     // a path under a file
  };
  // A folder takes the database file's name, and "plain" is a regular file, so "plain/kivodb.dat"
  // cannot be created either.
  fs::create_directories(dir / "kivodb.dat");
  std::ofstream(dir / "plain") << "x";
  for (const auto& path : blocked) {
    // Each path uses a fresh connection, so one failed Open cannot affect the next case.
    TSQLConnection c;
    c.Database = path;
    c.AfterConnect = [](TSQLConnection& s) { RunSetupStatements(s); };
    EXPECT_THROW(c.Open(), EDatabaseError) << path;
    EXPECT_FALSE(c.Connected());
  }
}

// In a folder a group shares (or open to all with the sticky bit), another user leaves a link
// or a file of its own at the history's name: root neither writes through the link nor keeps
// its SMS texts in a file that user controls.
TEST_F(HistoryTest, AFileOrLinkAnotherUserLeftInTheHistorysPlaceIsRefused) {
  // chown to an arbitrary group and RunAsNobody both need root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a group member and as nobody";
  const gid_t group = 4242;  // tests run as root, so any group id will do
  // 0755 lets nobody pass through dir to reach the case folders below it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    mode_t folderMode;
    bool link;  // else a file of nobody's
  };
  // 02770 is a setgid folder only the group can write to; 01777 is writable by everyone, with the
  // sticky bit set.
  const Case cases[] = {
      {"a member's link in the group's folder", 02770, true},
      {"nobody's link in a sticky folder", 01777, true},
      {"nobody's file in a sticky folder", 01777, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / ("f" + std::to_string(n));
    // n gives each case its own folder and its own link target, so a target made in one case
    // cannot hide a write in another.
    const fs::path target = elsewhere / ("made" + std::to_string(n++));
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const fs::path place = folder / "kivodb.dat";
    // RunAsNobody runs the lambda with {group} as a supplementary group; the lambda returns 0 on
    // success, so the assertion guarantees the planted link or file exists before root opens the
    // path.
    ASSERT_EQ(kivo::testing::RunAsNobody(
                  [&] {
                    if (c.link) return ::symlink(target.c_str(), place.c_str()) == 0 ? 0 : 1;
                    // The file case leaves an empty file that everyone may write (0666).
                    std::ofstream(place) << "";
                    return ::chmod(place.c_str(), 0666) == 0 ? 0 : 1;
                  },
                  {group}),
              0);
    TSQLConnection other;
    other.Database = place;
    other.AfterConnect = [](TSQLConnection& s) { RunSetupStatements(s); };
    EXPECT_THROW(other.Open(), EDatabaseError);
    EXPECT_FALSE(other.Connected());
    // The target never appearing shows Open did not follow the planted link.
    EXPECT_FALSE(fs::exists(target)) << "written through the link";
    if (!c.link) {
      // A size of 0 shows root wrote no database content into nobody's file.
      EXPECT_EQ(fs::file_size(place), 0u) << "root's history in nobody's file";
    }
  }
}

TEST_F(HistoryTest, FailingSetupStatementFailsTheConnect) {
  // Text that is not an SQLite file makes the setup statement fail, and that failure must surface
  // from Open.
  std::ofstream(file) << "this is not an SQLite file, but long enough to look like a header";
  connection.Database = file;
  connection.AfterConnect = [](TSQLConnection& c) { RunSetupStatements(c); };
  try {
    connection.Open();
    FAIL() << "opened a file that is not a database";
  } catch (const EDatabaseError& e) {
    // The exception's class name as given by FailureClassName, and its message, must both identify
    // a database failure.
    EXPECT_EQ(kivo::filelog::FailureClassName(e), "EDatabaseError");
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(connection.Connected());
}

TEST_F(HistoryTest, StatementsOnAClosedConnectionFail) {
  // The connection was never opened here; statements throw EDatabaseError instead of opening it.
  EXPECT_THROW(InsertHistory(connection, u"{A}", u"s", u"1", u"m", u"c", 1), EDatabaseError);
  EXPECT_THROW(SelectWaiting(connection, 1), EDatabaseError);
}

TEST_F(HistoryTest, ParametersAreBoundByNameOnly) {
  Open();
  // A parameter the statement lacks, and a statement parameter left without a value.
  EXPECT_THROW(connection.Execute(sql::kUpdateBalance, {{":balance", 1}, {":nope", 2}}),
               EDatabaseError);
  EXPECT_THROW(connection.Execute(sql::kUpdateBalance, {{":balance", 1}}), EDatabaseError);
  EXPECT_EQ(Scalar("select balance from t_balance"), "0");
}

}  // namespace
