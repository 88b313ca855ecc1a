// Cost of the connection-per-statement design: one open and close, a full recount of a
// user in a department (nine connections), and a refresh of a large organisation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "quotadesk/quotadb/kivodbhelper.h"

namespace fs = std::filesystem;
using namespace kivo::quotadb;

namespace {

struct TempQuotaDb {
  fs::path dir;
  TempQuotaDb() {
    std::string tmpl = (fs::temp_directory_path() / "kivo-quotadb-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::copy_file(KIVO_TEST_QUOTA_DB, dir / "kivoioctr.mdb");
    setenv("KIVO_EXE_DIR", dir.c_str(), 1);
  }
  ~TempQuotaDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_OpenClose(benchmark::State& state) {
  TempQuotaDb db;
  CString connect = BuildQuotaDbConnect();
  for (auto _ : state) {
    DbConnection c(connect);
    benchmark::DoNotOptimize(c.IsOpen());
  }
}
BENCHMARK(BM_OpenClose);

// The same while another connection keeps the driver loaded.
void BM_OpenCloseDriverLoaded(benchmark::State& state) {
  TempQuotaDb db;
  CString connect = BuildQuotaDbConnect();
  DbConnection keeper(connect);
  for (auto _ : state) {
    DbConnection c(connect);
    benchmark::DoNotOptimize(c.IsOpen());
  }
}
BENCHMARK(BM_OpenCloseDriverLoaded);

void BM_RecountUserInDepartment(benchmark::State& state) {
  TempQuotaDb db;
  {
    DbConnection c(BuildQuotaDbConnect());
    c.Execute(CString(u"insert into kivoio_deptuser(deptid, userid, sortid) values(2, 5, 0);"));
    for (int i = 0; i < 100; ++i) {
      c.Execute(CString(u"insert into kivoio_smshistory(userid, to, [from], content, uniqueid, timex, issent, isclear) "
                        u"values(5, '1', '2', '3', '4', now(), 0, 0);"));
    }
  }
  KivoDbHelper h;
  for (auto _ : state) h.RecountUserUsed(5);
}
BENCHMARK(BM_RecountUserInDepartment);

// Runs SQL on a database file; the bench cannot go on without it.
void Sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  char* error = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), error ? error : sqlite3_errmsg(db));
    std::abort();
  }
  sqlite3_close(db);
}

// A server database made from the server schema as the build makes the sample one, with
// 500 departments on two levels and 5 000 active users, each in one department and every
// tenth in a second one; some names hold a single quote or Chinese text.
struct LargeOrganization {
  static constexpr int kDepts = 500;
  static constexpr int kUsers = 5000;
  TempQuotaDb quota;
  fs::path install;

  LargeOrganization() {
    install = quota.dir / "kivo";
    fs::create_directories(install / "db");
    std::ifstream schema(KIVO_SERVER_SCHEMA, std::ios::binary);
    std::stringstream sql;
    sql << schema.rdbuf() << "begin;\n";
    for (int d = 1; d <= kDepts; ++d) {
      sql << "insert into kivo_dept values(" << d << ", " << (d <= 10 ? 0 : 1 + d % 10) << ", '"
          << (d % 7 == 0 ? "研发部 " : "Dept O''Neil ") << d << "', " << d % 13 << ");\n";
    }
    for (int u = 1; u <= kUsers; ++u) {
      sql << "insert into sys_user values(" << u << ", 'user" << u << "', '" << (u % 5 == 0 ? "张三 " : "Pat O''Neil ")
          << u << "', " << (u % 2 == 0 ? "null" : "0") << ");\n";
      sql << "insert into kivo_deptuser values(" << 1 + u % kDepts << ", " << u << ", " << u % 17 << ");\n";
      if (u % 10 == 0) sql << "insert into kivo_deptuser values(" << 1 + (u / 10) % kDepts << ", " << u << ", 1);\n";
    }
    sql << "commit;\n";
    Sql(install / "db" / "kivodb.mdb", sql.str());
    setenv("KIVO_REGISTRY", (quota.dir / "registry.ini").c_str(), 1);
    if (kivo::registry::SetString(kivo::registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                                  kivo::codepage::Utf8ToUtf16(install.string())) != kivo::registry::kSuccess) {
      std::abort();
    }
  }
  // Back to the quota database as delivered: every row of the refresh is new.
  void EmptyQuotaTables() const {
    Sql(quota.dir / "kivoioctr.mdb", "delete from kivoio_dept; delete from kivoio_user; delete from kivoio_deptuser;");
  }
};

// Argument 0 runs the refresh on the rollback journal the quota database had before, 1 on
// the write-ahead log it is delivered with: the two side by side in one run.
void SetJournal(const LargeOrganization& org, const benchmark::State& state) {
  Sql(org.quota.dir / "kivoioctr.mdb", state.range(0) ? "pragma journal_mode = wal;" : "pragma journal_mode = delete;");
}

// The first refresh of a quota database: every row is inserted.
void BM_SyncOrganizationFirst(benchmark::State& state) {
  LargeOrganization org;
  SetJournal(org, state);
  KivoDbHelper h;
  for (auto _ : state) {
    state.PauseTiming();
    org.EmptyQuotaTables();
    state.ResumeTiming();
    h.SyncOrganization();
  }
}
BENCHMARK(BM_SyncOrganizationFirst)->ArgName("wal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A refresh with nothing new: every row is updated.
void BM_SyncOrganizationAgain(benchmark::State& state) {
  LargeOrganization org;
  SetJournal(org, state);
  KivoDbHelper h;
  h.SyncOrganization();
  for (auto _ : state) h.SyncOrganization();
}
BENCHMARK(BM_SyncOrganizationAgain)->ArgName("wal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
