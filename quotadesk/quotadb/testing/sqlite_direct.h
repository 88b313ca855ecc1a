#pragma once
// Direct SQLite access for tests of the quota programs: set up rows and read back what
// the code under test stored, bypassing the ODBC layer being tested.
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::testing {

// Runs one or more statements; a failure fails the current test.
void SqliteExec(const std::filesystem::path& db, const std::string& sql);

// Every row of a query, its columns joined by '|' ("NULL" for a null); a failure fails
// the current test and gives the rows read so far.
std::vector<std::string> SqliteRows(const std::filesystem::path& db, const std::string& sql);

}  // namespace kivo::testing
