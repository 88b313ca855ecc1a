// Cost of the connection-per-statement design: one open and close, and a full recount
// of a user in a department (nine connections).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
