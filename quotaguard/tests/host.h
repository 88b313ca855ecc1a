#pragma once
// The test host: the library loaded with dlopen from the folder of the running test
// program, with that folder's quota database and a server database found through the
// registry store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quotaguard/ismscontrol.h"

namespace kivo::quotaguard::test {

inline constexpr const char* kHomeVariable = "QUOTAGUARD_TEST_HOME";
inline constexpr const char* kQuotaDbTemplate = "kivoioctr.template";
inline constexpr const char* kServerDbTemplate = "kivodb.template";

using Strings = std::vector<std::string>;

// Every line of the day logs in the folder of the running test program, as UTF-8.
Strings DayLog();

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the library and opens one object; false (with a test failure) when it cannot.
  void Load();
  void Unload();

  // The folder of the running test program.
  static std::filesystem::path Home();
  std::filesystem::path QuotaDb() const { return Home() / "kivoioctr.mdb"; }
  std::filesystem::path ServerDb() const { return Home() / "kivo" / "db" / "kivodb.mdb"; }

  static void Exec(const std::filesystem::path& db, const std::string& sql);
  static Strings Rows(const std::filesystem::path& db, const std::string& sql);
  static long long Int(const std::filesystem::path& db, const std::string& sql);

  // "smsright|total|righttype|usedtotal" of a config row, or "".
  std::string UserConfig(int id) const;
  std::string DeptConfig(int id) const;
  void SetUserConfig(int id, int smsright, int total, int righttype, int usedtotal);
  void SetDeptConfig(int id, int smsright, int total, int righttype, int usedtotal);
  void AddMember(int dept, int user);
  // `n` history rows of today for the user.
  void AddHistory(int userid, int n);

  // The library was still in the process before SetUp loaded it: a thread that called
  // it earlier is alive and holds thread-local data of it (the loader then defers the
  // unloading until that thread ends).
  bool wasResident_ = false;
  void* lib_ = nullptr;
  OpenKivoSmsControlFn open_ = nullptr;
  CloseKivoSmsControlFn close_ = nullptr;
  ISmsControl* control_ = nullptr;
};

}  // namespace kivo::quotaguard::test
