#pragma once
// Temporary quota and server databases, the registry store and the day log of one test.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::quotadb::test {

// 'YYYY-MM-DD HH:MM:SS' of a local time.
std::string Stamp(std::time_t t);
// Local times relative to now.
std::time_t Now();
std::time_t TodayAt(int hour, int minute, int second);
std::time_t YesterdayLate();          // yesterday 23:59:59
std::time_t FirstOfThisMonth();       // this month's first day, 00:00:00
std::time_t LastOfPreviousMonth();    // previous month's last day, 23:59:59

class QuotaDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The quota database in the executable's folder, and the server's under INSTALLDIR.
  std::filesystem::path QuotaDb() const { return bin_ / "kivoioctr.mdb"; }
  std::filesystem::path ServerDb() const { return install_ / "db" / "kivodb.mdb"; }

  // Direct SQL on a database file, outside the layer under test.
  static void Exec(const std::filesystem::path& db, const std::string& sql);
  static long long Int(const std::filesystem::path& db, const std::string& sql);
  // Rows of a query, the columns of a row joined with '|'.
  static std::vector<std::string> Rows(const std::filesystem::path& db, const std::string& sql);

  void AddHistory(int userid, std::time_t when, int isclear = 0, const std::string& to = "13800000000");
  void SetUserConfig(int id, int smsright, int total, int righttype, int usedtotal);
  void SetDeptConfig(int id, int smsright, int total, int righttype, int usedtotal);
  std::string UserConfig(int id) const;  // "smsright|total|righttype|usedtotal" or ""
  std::string DeptConfig(int id) const;
  void AddMember(int dept, int user);

  // Day-log lines written since SetUp, as UTF-8; the database layer's error lines.
  std::vector<std::string> LogLines() const;
  std::vector<std::string> ErrorLines() const;

  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path install_;

 private:
  std::string logPath_;
  std::size_t logStart_ = 0;
};

}  // namespace kivo::quotadb::test
