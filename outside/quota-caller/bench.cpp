/*
 * Measures the latency and throughput of the loaded control object's CanSend and RecordSms against
 * seeded quota databases in a temporary folder. RunBench first builds a server database and a
 * registry store, points KIVO_EXE_DIR at the folder and loads the library. Then, for each history
 * size, it copies the quota database beside the program into a subfolder of its own, fills it with
 * PrepareQuotaDb and runs Measure once per thread count. Each size also times the same counting
 * queries on plain SQLite connections and one CanSend blocked by a held write transaction. It ends
 * by counting the records that arrived and the error lines logged, and TempDir removes everything
 * when RunBench returns.
 */
#include "outside/quota-caller/bench.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "outside/quota-caller/quotalib.h"
#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;

namespace kivo::quotacaller {
namespace {

using Clock = std::chrono::steady_clock;

// The id of the only sys_user row that PrepareServerDb writes, and the user under which every
// bench RecordSms call records.
constexpr int kBenchUser = 1;
// Together with kDepts this shapes the seed: user u joins department 1 + (u - 1) % 10, so users 1,
// 11, ..., 91 share department 1.
constexpr int kUsers = 100;
constexpr int kDepts = 10;

// Parses positive ints separated by commas into out, e.g. "1,8" gives {1, 8}. It fails on zero, a
// sign other than minus (a minus fails the value check), an empty item ("1,,8"), a trailing comma
// ("1,8,"), overflow or an empty text.
bool ParseList(const char* text, std::vector<int>& out) {
  out.clear();
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end) {
    int value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || value < 1) return false;
    out.push_back(value);
    p = next;
    // Each number must be followed by a comma or by the end; the increment consumes the comma.
    if (p < end && *p++ != ',') return false;
    // Catches a comma that was the last character, since the loop would otherwise end with a list
    // that looks valid.
    if (p == end && *(p - 1) == ',') return false;
  }
  return !out.empty();
}

// Removes the bench folder whatever way the bench ends.
struct TempDir {
  fs::path path;
  // Errors are swallowed so the destructor never throws; the path stays empty until mkdtemp
  // succeeds, and an empty path removes nothing.
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// One SQLite connection, closed with its owner.
class Sqlite {
 public:
  explicit Sqlite(const fs::path& file) {
    // On failure the handle may still be set, so the message comes from SQLite when it can;
    // callers check error() because the constructor cannot report.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open " + file.string();
    }
    // Lets a statement wait up to 10 s for a lock that another connection holds before it fails as
    // busy.
    if (db_) sqlite3_busy_timeout(db_, 10000);
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs one or more statements separated by ';' and discards their rows; on failure it keeps
  // SQLite's message in error_ and frees SQLite's copy.
  bool Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error_ = message ? message : "statement failed";
      sqlite3_free(message);
      return false;
    }
    return true;
  }
  // Prepares, steps through every row and finalizes, as a text statement is run.
  bool Read(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    // True only when stepping reached SQLITE_DONE; a busy or error step ends the loop early and
    // gives false.
    return rc == SQLITE_DONE;
  }
  sqlite3* get() const { return db_; }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// Formats a time as local YYYY-MM-DD HH:MM:SS, the text form in which timex is seeded.
std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A fresh quota database: users 1..100 spread over ten departments, `rows` history rows
// of today spread over the users.
bool PrepareQuotaDb(const fs::path& source, const fs::path& target, int rows, std::string& error) {
  std::error_code ec;
  // Each history size starts from a fresh copy, which replaces any file already at target.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + source.string() + ": " + ec.message();
    return false;
  }
  Sqlite db(target);
  // One transaction around all the inserts, so they are written in a single commit instead of one
  // per statement.
  if (!db.error().empty() || !db.Exec("begin")) {
    error = db.error();
    return false;
  }
  for (int u = 1; u <= kUsers; ++u) {
    db.Exec("insert into kivoio_deptuser(deptId, userId, sortId) values(" + std::to_string(1 + (u - 1) % kDepts) +
            ", " + std::to_string(u) + ", 0)");
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) "
                     "values(?, '13800000000', 'bench', 'bench text', ?, ?, 0, 0)",
                     -1, &st, nullptr);
  // One timestamp serves every seeded row and outlives the loop, so SQLITE_STATIC is valid for it;
  // unique changes each row and is bound as SQLITE_TRANSIENT so that SQLite copies it.
  std::string now = Stamp(std::time(nullptr));
  for (int i = 0; i < rows; ++i) {
    std::string unique = "seed-" + std::to_string(i);
    // Row i belongs to user 1 + i % 100, so with 10000 rows each user, the bench user included,
    // gets 100 rows.
    sqlite3_bind_int(st, 1, 1 + i % kUsers);
    sqlite3_bind_text(st, 2, unique.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, now.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(st);
    // Reset lets the same prepared statement be stepped again with new bindings.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (!db.Exec("commit")) {
    error = db.error();
    return false;
  }
  return true;
}

// Creates kivo/db/kivodb.mdb under root with the bench user as its only sys_user row, then stores
// the kivo folder as INSTALLDIR in the registry store.
bool PrepareServerDb(const fs::path& root, std::string& error) {
  fs::path install = root / "kivo";
  std::error_code ec;
  fs::create_directories(install / "db", ec);
  Sqlite db(install / "db" / "kivodb.mdb");
  if (!db.error().empty() ||
      !db.Exec("create table sys_user(id integer primary key, username varchar(255), name varchar(255), "
               "accountstate integer);"
               "insert into sys_user values(" + std::to_string(kBenchUser) + ", 'bench', 'Bench', 0);")) {
    error = db.error();
    return false;
  }
  // KIVO_REGISTRY names a registry store file inside the bench folder; it is set before the store
  // is written.
  setenv("KIVO_REGISTRY", (root / "registry.ini").c_str(), 1);
  if (registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                          codepage::Utf8ToUtf16(install.string())) != registry::kSuccess) {
    error = "cannot write the registry store";
    return false;
  }
  return true;
}

// The statements a CanSend for a user in a department reads, in its order: the recount
// of the user, the department and the company, then the decision's reads.
const char* const kCountingQueries[] = {
    "select userid, smsright, total, righttype, usedtotal from kivoio_user_config where userid = 1;",
    "select count(*) from kivoio_smshistory where userid = 1 and isclear = 0;",
    "select count(*) from kivoio_user_config where userId = 1",
    "select count(*) from kivoio_deptuser where userid = 1",
    "select deptid from kivoio_deptuser where userid = 1",
    "select deptid, smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = 1;",
    "select count(*) from kivoio_smshistory where userid in (select userid from kivoio_deptuser where deptid = 1) and isclear = 0;",
    "select count(*) from kivoio_dept_config where deptid = 1",
    "select deptid, smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = 0;",
    "select count(*) from kivoio_smshistory where isclear = 0",
    "select count(*) from kivoio_dept_config where deptid = 0",
    "select userid, smsright, total, righttype, usedtotal from kivoio_user_config where userid = 1;",
    "select count(*) from kivoio_deptuser where userid = 1",
    "select deptid from kivoio_deptuser where userid = 1",
    "select deptid, smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = 1;",
    "select deptid, smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = 0;",
};

// The sorted latencies of one measurement in microseconds, plus the wall time of the whole run.
struct Result {
  std::vector<double> micros;  // one latency per call
  double seconds = 0;
};

// Runs `calls` calls shared out among `threads`; call(thread, n) makes one.
Result Measure(int threads, int calls, const std::function<void(int, int)>& call) {
  // Each thread makes calls / threads calls, at least one. For example, 200 calls over 8 threads
  // gives 25 each, while over 3 threads it gives 66 each, 198 in all.
  int perThread = std::max(1, calls / threads);
  // One latency vector per thread, so no two threads ever write the same storage while they run.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  auto run = [&](int t) {
    std::vector<double>& mine = lat[static_cast<std::size_t>(t)];
    mine.reserve(static_cast<std::size_t>(perThread));
    for (int n = 0; n < perThread; ++n) {
      auto start = Clock::now();
      call(t, n);
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
  // Wall time runs from thread start to the last join, so calls per second include thread
  // start-up.
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(run, t);
  for (std::thread& th : pool) th.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : lat) r.micros.insert(r.micros.end(), v.begin(), v.end());
  // Sorted so that Percentile can index directly.
  std::sort(r.micros.begin(), r.micros.end());
  return r;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The index is p times the count, clamped to the last element: with 200 latencies, p = 0.99
  // picks index 198 and p = 0.5 picks index 100.
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(at, sorted.size() - 1)];
}

void PrintRow(int rows, int threads, const char* what, const Result& r) {
  // Latencies are stored in microseconds and printed in milliseconds; throughput is the number of
  // calls over the wall time of the run.
  std::printf("%8d %7d  %-30s %6zu %10.2f %10.2f %10.1f\n", rows, threads, what, r.micros.size(),
              Percentile(r.micros, 0.50) / 1000.0, Percentile(r.micros, 0.99) / 1000.0,
              static_cast<double>(r.micros.size()) / r.seconds);
  std::fflush(stdout);
}

// The "error" lines of the day logs in a folder and its subfolders.
long long ErrorLines(const fs::path& folder) {
  long long n = 0;
  // This iterator has no error_code, so an unreadable folder throws filesystem_error instead of
  // giving a count.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // A line counts once, however often the marker appears in it.
      if (line.find("[error]") != std::string::npos) ++n;
    }
  }
  return n;
}

}  // namespace

// argv starts at the first option after the command, and every option takes a value. ParseList
// clears its output, so a repeated option replaces the earlier one.
bool ParseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& error) {
  for (int i = 0; i < argc; ++i) {
    std::string opt = argv[i];
    // A last option with no value is rejected before its name is checked, so an unknown option at
    // the end is reported as needing a value.
    if (i + 1 >= argc) {
      error = "bench: " + opt + " needs a value";
      return false;
    }
    const char* value = argv[++i];
    if (opt == "--rows") {
      if (!ParseList(value, options.rows)) {
        error = "bench: --rows takes positive numbers separated by commas";
        return false;
      }
    } else if (opt == "--threads") {
      if (!ParseList(value, options.threads)) {
        error = "bench: --threads takes positive numbers separated by commas";
        return false;
      }
    } else if (opt == "--calls") {
      std::vector<int> one;
      // ParseList accepts a list, so the size check is what rejects "--calls 5,6".
      if (!ParseList(value, one) || one.size() != 1) {
        error = "bench: --calls takes one positive number";
        return false;
      }
      options.calls = one.front();
    } else {
      error = "bench: unknown option " + opt;
      return false;
    }
  }
  return true;
}

int RunBench(const BenchOptions& options, const std::string& libPath) {
  // The seed is the quota database beside the program; only copies of it are filled.
  fs::path source = fs::path(ProgramDir()) / "kivoioctr.mdb";
  if (!fs::exists(source)) {
    std::fprintf(stderr, "quota-caller: bench needs the quota database %s\n", source.c_str());
    return 3;
  }
  TempDir dir;
  // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, which is why data() is passed and
  // the string is then used as the path.
  std::string tmpl = (fs::temp_directory_path() / "quota-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("quota-caller: mkdtemp");
    return 3;
  }
  // Set only after mkdtemp succeeded, so TempDir removes the folder on every later return.
  dir.path = tmpl;
  std::string error;
  if (!PrepareServerDb(dir.path, error)) {
    std::fprintf(stderr, "quota-caller: %s\n", error.c_str());
    return 3;
  }
  // The library takes its quota database and day log from the program's folder; the
  // bench points that at a folder of its own for each history size (a database file is
  // never replaced under connections that a pool may keep), so the real database is
  // never touched.
  setenv("KIVO_EXE_DIR", dir.path.c_str(), 1);
  std::unique_ptr<QuotaLibrary> lib = QuotaLibrary::Load(libPath, error);
  if (!lib) {
    std::fprintf(stderr, "quota-caller: %s\n", error.c_str());
    return 3;
  }
  // One control object shared by every measurement and thread below. It is declared after lib, so
  // it is closed before the library is unloaded.
  SmsControl control(*lib);
  if (!control.get()) {
    std::fprintf(stderr, "quota-caller: OpenKivoSmsControl returned no object\n");
    return 4;
  }
  int status = 0;
  long long recorded = 0;
  std::printf("%8s %7s  %-30s %6s %10s %10s %10s\n", "rows", "threads", "operation", "calls", "p50 ms", "p99 ms",
              "calls/s");
  for (int rows : options.rows) {
    // Each size gets its own folder and database copy, and KIVO_EXE_DIR is switched to that folder
    // before the copy is made.
    fs::path folder = dir.path / ("rows-" + std::to_string(rows));
    fs::create_directories(folder);
    setenv("KIVO_EXE_DIR", folder.c_str(), 1);
    fs::path quotaDb = folder / "kivoioctr.mdb";
    if (!PrepareQuotaDb(source, quotaDb, rows, error)) {
      std::fprintf(stderr, "quota-caller: %s\n", error.c_str());
      return 3;
    }
    for (int threads : options.threads) {
      // Atomic because any of the measuring threads may set it.
      std::atomic<bool> refused{false};
      Result r = Measure(threads, options.calls, [&](int, int) {
        // A refusal is reported on stderr but does not change the exit status.
        if (!control->CanSend("bench", 1)) refused = true;
      });
      PrintRow(rows, threads, "CanSend", r);
      if (refused) std::fprintf(stderr, "quota-caller: a CanSend was refused\n");
      r = Measure(threads, options.calls, [&](int t, int n) {
        // The id carries the thread count, the thread and the call, e.g. bench-8-3-24, so ids stay
        // distinct across every measurement on this database.
        control->RecordSms(kBenchUser, "13800000000", "bench", "bench text",
                           "bench-" + std::to_string(threads) + "-" + std::to_string(t) + "-" + std::to_string(n));
      });
      PrintRow(rows, threads, "RecordSms", r);
      // The same counting queries on one open connection per thread.
      std::vector<std::unique_ptr<Sqlite>> conns;
      // Opened before Measure, so connection set-up is not timed; thread t uses only conns[t].
      for (int t = 0; t < threads; ++t) conns.push_back(std::make_unique<Sqlite>(quotaDb));
      std::atomic<bool> failed{false};
      r = Measure(threads, options.calls, [&](int t, int) {
        for (const char* sql : kCountingQueries) {
          if (!conns[static_cast<std::size_t>(t)]->Read(sql)) failed = true;
        }
      });
      PrintRow(rows, threads, "baseline: CanSend's queries", r);
      if (failed) std::fprintf(stderr, "quota-caller: a baseline query failed\n");
      // Counts the same calls Measure made, max(1, calls / threads) per thread: 8 threads and 200
      // calls record 200, 3 threads record 198.
      recorded += static_cast<long long>(std::max(1, options.calls / threads)) * threads;
    }
    // How long a check waits while another program holds a write transaction for 1 s.
    {
      Sqlite writer(quotaDb);
      // begin immediate takes the write lock at once, and the update, which sets usedtotal to
      // itself, keeps the transaction open without changing any value.
      writer.Exec("begin immediate; update kivoio_dept_config set usedtotal = usedtotal where deptid = -1;");
      std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The commit comes from a second thread after 1 s; release is joined inside this block, so
        // writer outlives it.
        writer.Exec("commit");
      });
      // A single call, whose latency shows how long CanSend stays blocked while the writer holds
      // the lock.
      Result r = Measure(1, 1, [&](int, int) { control->CanSend("bench", 1); });
      release.join();
      PrintRow(rows, 1, "CanSend, a writer holds 1 s", r);
    }
    // Nothing may have been lost on the way: every record is there, no error was logged.
    Sqlite check(quotaDb);
    sqlite3_stmt* st = nullptr;
    // It stays -1 if the count query fails, which never equals recorded and so fails the run.
    long long present = -1;
    // Counts only rows from the bench's RecordSms calls; the seeded rows carry the seed- prefix
    // and are left out.
    if (sqlite3_prepare_v2(check.get(), "select count(*) from kivoio_smshistory where uniqueid like 'bench-%'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      present = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    // Scans the whole bench folder, so error lines from earlier history sizes are counted again
    // here.
    long long errors = ErrorLines(dir.path);
    std::printf("%8d  check: %lld of %lld records present, %lld error lines in the day log\n", rows, present,
                recorded, errors);
    // A missing record or any error line sets the exit status to 1, but the remaining sizes still
    // run.
    if (present != recorded || errors != 0) status = 1;
    // Reset because the next size uses a fresh database.
    recorded = 0;
  }
  return status;
}

}  // namespace kivo::quotacaller
