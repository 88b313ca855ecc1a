/*
 * Test helpers that reach a SQLite file directly through the sqlite3 C API. Each call opens its
 * own handle, waits up to five seconds on a lock and closes the handle before returning. Failures
 * go to gtest rather than being thrown: SqliteExec's fatal assertion leaves only the helper, and
 * SqliteRows records a failure and still returns the rows it read.
 */
#include "quotadesk/quotadb/testing/sqlite_direct.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace kivo::testing {

namespace {
// Workers of the code under test may hold the file for a moment.
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

void SqliteExec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  const int opened = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  // FAIL() returns from this helper only, not from the calling test; the handle is closed first
  // because a failed open can still hold one.
  if (opened != SQLITE_OK) {
    sqlite3_close(h);
    FAIL() << "cannot open " << db;
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  char* error = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
  // The text is copied before sqlite3_free releases it, so the assertion after the close can still
  // print it.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << sql;
}

std::vector<std::string> SqliteRows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  // Read-only, so reading back results cannot change the database being checked.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h) << "\n" << sql;
    sqlite3_close(h);
    return rows;
  }
  int rc = SQLITE_ROW;
  // The columns are joined with '|': a row (1, NULL, 'a') reads "1|NULL|a", and a stored text
  // "NULL" cannot be told from a null.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += '|';
      const unsigned char* text = sqlite3_column_text(st, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  // Any end other than SQLITE_DONE means stepping stopped on an error; the rows gathered before it
  // are still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(h) << "\n" << sql;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

}  // namespace kivo::testing
