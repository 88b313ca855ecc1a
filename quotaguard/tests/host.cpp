/*
 * Each test loads the library afresh beside the running test program and checks it against real
 * database files. SetUp deletes old day logs and the kivo folder, copies both template databases,
 * points the registry store at registry.ini and sets INSTALLDIR to the new kivo folder, so the
 * library finds its server database under kivo/db. Load then opens one control object. TearDown
 * releases it before unloading. The remaining helpers read and seed the quota database directly
 * through SQLite, and DayLog gathers whatever the library logged during the test.
 */
#include "quotaguard/tests/host.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "quotadesk/quotadb/testing/sqlite_direct.h"

namespace fs = std::filesystem;

namespace kivo::quotaguard::test {

// The folder comes from the /proc/self/exe link, so it is the folder of the binary itself and not
// the working directory.
fs::path HostTest::Home() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void HostTest::SetUp() {
  // ASSERT_ in SetUp ends the test here, before any file is touched.
  ASSERT_NE(std::getenv(kHomeVariable), nullptr) << "the test program runs from its own folder";
  fs::path home = Home();
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(home)) {
    // Logs from earlier tests are removed so that DayLog and error checks see only this test's
    // lines; removal errors go to ec and are ignored.
    if (e.path().extension() == ".log") fs::remove(e.path(), ec);
  }
  fs::remove_all(home / "kivo", ec);
  fs::create_directories(home / "kivo" / "db");
  fs::copy_file(home / kQuotaDbTemplate, QuotaDb(), fs::copy_options::overwrite_existing);
  fs::copy_file(home / kServerDbTemplate, ServerDb(), fs::copy_options::overwrite_existing);
  // The last argument 1 overwrites any earlier value, so each test uses this folder's registry
  // file.
  setenv("KIVO_REGISTRY", (home / "registry.ini").c_str(), 1);
  ASSERT_EQ(registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                                codepage::Utf8ToUtf16((home / "kivo").string())),
            registry::kSuccess);
  Load();
}

void HostTest::TearDown() { Unload(); }

void HostTest::Load() {
  // RTLD_NOLOAD only returns a handle if the library is already mapped, and that handle adds a
  // reference, so it is closed at once.
  if (void* resident = dlopen((Home() / "libQuotaguard.so").c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    wasResident_ = true;
    dlclose(resident);
  }
  // RTLD_NOW resolves every symbol here, so a missing symbol fails the load now and not at a later
  // call.
  lib_ = dlopen((Home() / "libQuotaguard.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib_, nullptr) << dlerror();
  open_ = reinterpret_cast<OpenKivoSmsControlFn>(dlsym(lib_, kOpenKivoSmsControl));
  close_ = reinterpret_cast<CloseKivoSmsControlFn>(dlsym(lib_, kCloseKivoSmsControl));
  ASSERT_NE(open_, nullptr);
  ASSERT_NE(close_, nullptr);
  // An ASSERT_ failure above returns from Load early; the pointers it leaves null are what Unload
  // checks.
  control_ = open_();
  ASSERT_NE(control_, nullptr);
}

// The object is closed before dlclose because close_ lives in the library's code. Nulling the
// members makes a second Unload, for example TearDown after a test's own Unload, do nothing.
void HostTest::Unload() {
  if (control_) close_(control_);
  control_ = nullptr;
  if (lib_) dlclose(lib_);
  lib_ = nullptr;
}

void HostTest::Exec(const fs::path& db, const std::string& sql) {
  kivo::testing::SqliteExec(db, sql);
}

Strings HostTest::Rows(const fs::path& db, const std::string& sql) {
  return kivo::testing::SqliteRows(db, sql);
}

long long HostTest::Int(const fs::path& db, const std::string& sql) {
  Strings rows = Rows(db, sql);
  // With no rows the result is -999. Otherwise the first column of the first row is parsed, so a
  // non-numeric value throws from stoll.
  return rows.empty() ? -999 : std::stoll(rows.front());
}

std::string HostTest::UserConfig(int id) const {
  Strings rows = Rows(QuotaDb(), "select smsright, total, righttype, usedtotal from kivoio_user_config where userid = " +
                                     std::to_string(id));
  // A duplicate row is reported, but the first row is still returned, so the comparison goes on.
  if (rows.size() > 1) ADD_FAILURE() << "two rows for user " << id;
  return rows.empty() ? "" : rows.front();
}

std::string HostTest::DeptConfig(int id) const {
  Strings rows = Rows(QuotaDb(), "select smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = " +
                                     std::to_string(id));
  if (rows.size() > 1) ADD_FAILURE() << "two rows for department " << id;
  return rows.empty() ? "" : rows.front();
}

namespace {
// The values follow the table's column order because the inserts name no columns: id, smsright,
// total, righttype, usedtotal.
std::string ConfigValues(int id, int smsright, int total, int righttype, int usedtotal) {
  std::ostringstream sql;
  sql << id << "," << smsright << "," << total << "," << righttype << "," << usedtotal;
  return sql.str();
}
}  // namespace

void HostTest::SetUserConfig(int id, int smsright, int total, int righttype, int usedtotal) {
  Exec(QuotaDb(), "insert into kivoio_user_config values(" + ConfigValues(id, smsright, total, righttype, usedtotal) + ")");
}

void HostTest::SetDeptConfig(int id, int smsright, int total, int righttype, int usedtotal) {
  Exec(QuotaDb(), "insert into kivoio_dept_config values(" + ConfigValues(id, smsright, total, righttype, usedtotal) + ")");
}

void HostTest::AddMember(int dept, int user) {
  Exec(QuotaDb(), "insert into kivoio_deptuser(deptId, userId, sortId) values(" + std::to_string(dept) + ", " +
                      std::to_string(user) + ", 0)");
}

void HostTest::AddHistory(int userid, int n) {
  // All n inserts run in one transaction; n = 0 sends just "begin;commit;". timex is local now, so
  // the rows count as today's.
  std::string sql = "begin;";
  for (int i = 0; i < n; ++i) {
    sql += "insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) values(" +
           std::to_string(userid) + ", '13800000000', 'f', 'c', 'seed', datetime('now', 'localtime'), 0, 0);";
  }
  Exec(QuotaDb(), sql + "commit;");
}

Strings DayLog() {
  Strings lines;
  for (const fs::directory_entry& e : fs::directory_iterator(fs::read_symlink("/proc/self/exe").parent_path())) {
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string utf8 = codepage::Utf16ToUtf8(codepage::AnsiToUtf16(ss.str()));
    std::size_t pos = 0;
    // Lines are split on CRLF. Text after the last CRLF is dropped, and the file order follows the
    // directory iteration.
    for (std::size_t end; (end = utf8.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      lines.push_back(utf8.substr(pos, end - pos));
    }
  }
  return lines;
}

}  // namespace kivo::quotaguard::test
