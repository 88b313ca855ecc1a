/*
 * Builds a private sandbox for each test: a fresh temporary directory holding copies of the sample
 * quota and server databases, environment variables that point at that directory and at a per-test
 * registry file, and the day log's current size. The date helpers give local times relative to now
 * for seeding history rows. The SQL helpers read and write the database files directly. SetUp must
 * run before QuotaDb or ServerDb are used, and TearDown deletes the whole directory.
 */
#include "quotadesk/quotadb/tests/fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "warden/daylog/daylog.h"
#include "quotadesk/quotadb/testing/sqlite_direct.h"

namespace fs = std::filesystem;

namespace kivo::quotadb::test {

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The text form sorts and compares in time order, so tests can filter on timex with string
  // comparisons; 32 bytes holds the 19 characters.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::time_t Now() { return std::time(nullptr); }

namespace {
// Builds a local time from today's date. When day is 0, today's day plus dayOffset is used, and
// mktime normalises overflow; for example, dayOffset -1 on the 1st gives day 0, which becomes the
// previous month's last day.
std::time_t Make(int yearOffsetMonths, int day, int hour, int minute, int second, int dayOffset = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mon += yearOffsetMonths;
  tm.tm_mday = day == 0 ? tm.tm_mday + dayOffset : day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 makes mktime work out daylight saving for the target date instead of reusing
  // today's flag, which could shift the result by an hour.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}
}  // namespace

std::time_t TodayAt(int hour, int minute, int second) { return Make(0, 0, hour, minute, second); }
std::time_t YesterdayLate() { return Make(0, 0, 23, 59, 59, -1); }
std::time_t FirstOfThisMonth() { return Make(0, 1, 0, 0, 0); }
// Day 0 of this month is the last day of the previous one.
std::time_t LastOfPreviousMonth() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday = 0;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void QuotaDbTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "kivo-quotadb-XXXXXX").string();
  // mkdtemp fills in the Xs inside tmpl's own buffer, so tmpl then names the created directory; a
  // null result ends SetUp.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  bin_ = root_ / "bin";
  install_ = root_ / "kivo";
  fs::create_directories(bin_);
  fs::create_directories(install_ / "db");
  // copy_file fails if the target already exists, so this relies on the directory being new.
  fs::copy_file(KIVO_TEST_QUOTA_DB, QuotaDb());
  fs::copy_file(KIVO_TEST_SAMPLE_SERVER_DB, ServerDb());
  // bin_ is where QuotaDb lives, and the registry is a file inside the sandbox, so no test touches
  // another's data; the ODBC override is cleared in case an earlier test left it set.
  setenv("KIVO_EXE_DIR", bin_.c_str(), 1);
  setenv("KIVO_REGISTRY", (root_ / "registry.ini").c_str(), 1);
  unsetenv("KIVO_ODBC_CONNECT");
  // INSTALLDIR is written into the sandbox registry so that ServerDb resolves under install_.
  ASSERT_EQ(registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                                codepage::Utf8ToUtf16(install_.string())),
            registry::kSuccess);
  ASSERT_TRUE(daylog::EnsureFileLogger());
  logPath_ = daylog::Instance()->path;
  std::error_code ec;
  // Remembering the log's size now lets LogLines skip everything written before this test began.
  logStart_ = fs::exists(logPath_) ? fs::file_size(logPath_, ec) : 0;
}

void QuotaDbTest::TearDown() {
  unsetenv("KIVO_ODBC_CONNECT");
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing during teardown.
  fs::remove_all(root_, ec);
}

void QuotaDbTest::Exec(const fs::path& db, const std::string& sql) {
  kivo::testing::SqliteExec(db, sql);
}

std::vector<std::string> QuotaDbTest::Rows(const fs::path& db, const std::string& sql) {
  return kivo::testing::SqliteRows(db, sql);
}

long long QuotaDbTest::Int(const fs::path& db, const std::string& sql) {
  std::vector<std::string> rows = Rows(db, sql);
  // -999 marks "no row", a value distinct from any count; a non-numeric first row makes stoll
  // throw.
  return rows.empty() ? -999 : std::stoll(rows.front());
}

void QuotaDbTest::AddHistory(int userid, std::time_t when, int isclear, const std::string& to) {
  // Only userid, the time, isclear and to vary; to is pasted in unquoted, so it must not contain
  // an apostrophe.
  Exec(QuotaDb(), "insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) values(" +
                      std::to_string(userid) + ", '" + to + "', 'f', 'c', 'u', '" + Stamp(when) + "', 0, " +
                      std::to_string(isclear) + ")");
}

void QuotaDbTest::SetUserConfig(int id, int smsright, int total, int righttype, int usedtotal) {
  std::ostringstream sql;
  // Values are positional, so their order must match the table's columns: id, smsright, total,
  // righttype, usedtotal.
  sql << "insert into kivoio_user_config values(" << id << "," << smsright << "," << total << "," << righttype << ","
      << usedtotal << ")";
  Exec(QuotaDb(), sql.str());
}

void QuotaDbTest::SetDeptConfig(int id, int smsright, int total, int righttype, int usedtotal) {
  std::ostringstream sql;
  sql << "insert into kivoio_dept_config values(" << id << "," << smsright << "," << total << "," << righttype << ","
      << usedtotal << ")";
  Exec(QuotaDb(), sql.str());
}

std::string QuotaDbTest::UserConfig(int id) const {
  auto rows = Rows(QuotaDb(), "select smsright, total, righttype, usedtotal from kivoio_user_config where userid = " +
                                  std::to_string(id));
  // A duplicate row is reported as a non-fatal failure, and the first row is still returned.
  if (rows.size() > 1) ADD_FAILURE() << "two rows for user " << id;
  return rows.empty() ? "" : rows.front();
}

std::string QuotaDbTest::DeptConfig(int id) const {
  auto rows = Rows(QuotaDb(), "select smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = " +
                                  std::to_string(id));
  if (rows.size() > 1) ADD_FAILURE() << "two rows for department " << id;
  return rows.empty() ? "" : rows.front();
}

void QuotaDbTest::AddMember(int dept, int user) {
  Exec(QuotaDb(), "insert into kivoio_deptuser(deptId, userId, sortId) values(" + std::to_string(dept) + ", " +
                      std::to_string(user) + ", 0)");
}

std::vector<std::string> QuotaDbTest::LogLines() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  // If the log is now shorter than the recorded start, nothing is returned.
  std::string mine = all.size() > logStart_ ? all.substr(logStart_) : "";
  // The log is written in the ANSI code page; converting it to UTF-8 lets tests compare it with
  // UTF-8 literals.
  std::string utf8 = codepage::Utf16ToUtf8(codepage::AnsiToUtf16(mine));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Only lines ending in CRLF are collected, so a final line without one is dropped.
  for (std::size_t end; (end = utf8.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(utf8.substr(pos, end - pos));
  }
  return lines;
}

std::vector<std::string> QuotaDbTest::ErrorLines() const {
  std::vector<std::string> out;
  for (const std::string& line : LogLines()) {
    // Keeps only error-level entries tagged with the KivoDbHelper source.
    if (line.find("]-[error] [.\\KivoDbHelper] [") != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace kivo::quotadb::test
