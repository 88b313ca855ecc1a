// SQLite functions that stand for the Access functions the quota statements use:
//   now()                 local date and time, 'YYYY-MM-DD HH:MM:SS'
//   date()                local date, 'YYYY-MM-DD' (SQLite's own date() keeps its forms
//                         with arguments)
//   datediff(i, a, b)     number of interval boundaries from a to b, i one of
//                         'yyyy', 'q', 'm', 'y', 'd', 'h', 'n', 's'
// Loaded into each connection by the ODBC driver (LoadExt=). It also keeps the write-ahead
// log's -wal and -shm files after the last connection closes: they are made once, at
// install, beside the database in a folder only root may write, and a user of the
// database's group could not make them again.
#include <sqlite3ext.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

SQLITE_EXTENSION_INIT1

namespace {

struct Moment {
  long long year, month, day, hour, minute, second;
};

// Days from 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, long long m, long long d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, Moment& m) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  m.day = doy - (153 * mp + 2) / 5 + 1;
  m.month = mp + (mp < 10 ? 3 : -9);
  m.year = yoe + era * 400 + (m.month <= 2);
}

bool ReadNumber(const char*& p, int digits, long long& out) {
  out = 0;
  for (int i = 0; i < digits; ++i, ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    out = out * 10 + (*p - '0');
  }
  return true;
}

bool ParseText(const char* p, Moment& m) {
  m = Moment{0, 0, 0, 0, 0, 0};
  while (*p == ' ') ++p;
  if (!ReadNumber(p, 4, m.year) || *p++ != '-' || !ReadNumber(p, 2, m.month) || *p++ != '-' ||
      !ReadNumber(p, 2, m.day)) {
    return false;
  }
  if (m.month < 1 || m.month > 12 || m.day < 1 || m.day > 31) return false;
  if (*p == ' ' || *p == 'T') {
    ++p;
    if (!ReadNumber(p, 2, m.hour) || *p++ != ':' || !ReadNumber(p, 2, m.minute)) return false;
    if (*p == ':') {
      ++p;
      if (!ReadNumber(p, 2, m.second)) return false;
      if (*p == '.') {
        ++p;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
      }
    }
  }
  while (*p == ' ') ++p;
  return *p == '\0';
}

// A value as Access holds it: text in ISO form, or a number of days since 1899-12-30.
bool ToMoment(sqlite3_value* v, Moment& m) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT:
      return ParseText(reinterpret_cast<const char*>(sqlite3_value_text(v)), m);
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
      double days = sqlite3_value_double(v);
      double whole = std::floor(days);
      CivilFromDays(static_cast<long long>(whole) + DaysFromCivil(1899, 12, 30), m);
      long long secs = std::llround((days - whole) * 86400.0);
      m.hour = secs / 3600;
      m.minute = secs / 60 % 60;
      m.second = secs % 60;
      return true;
    }
    default:
      return false;
  }
}

std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void Now(sqlite3_context* ctx, int, sqlite3_value**) {
  std::tm tm = LocalNow();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

void Date(sqlite3_context* ctx, int, sqlite3_value**) {
  std::tm tm = LocalNow();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

void DateDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* raw = sqlite3_value_text(argv[0]);
  if (!raw) {
    sqlite3_result_error(ctx, "datediff: invalid interval", -1);
    return;
  }
  char interval[8] = {0};
  std::size_t n = std::strlen(reinterpret_cast<const char*>(raw));
  if (n == 0 || n >= sizeof interval) {
    sqlite3_result_error(ctx, "datediff: invalid interval", -1);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) interval[i] = static_cast<char>(std::tolower(raw[i]));
  Moment a, b;
  if (!ToMoment(argv[1], a) || !ToMoment(argv[2], b)) {
    sqlite3_result_null(ctx);
    return;
  }
  long long da = DaysFromCivil(a.year, a.month, a.day);
  long long db = DaysFromCivil(b.year, b.month, b.day);
  long long result;
  if (!std::strcmp(interval, "yyyy")) {
    result = b.year - a.year;
  } else if (!std::strcmp(interval, "q")) {
    result = (b.year * 4 + (b.month - 1) / 3) - (a.year * 4 + (a.month - 1) / 3);
  } else if (!std::strcmp(interval, "m")) {
    result = (b.year * 12 + b.month) - (a.year * 12 + a.month);
  } else if (!std::strcmp(interval, "d") || !std::strcmp(interval, "y")) {
    result = db - da;
  } else if (!std::strcmp(interval, "h")) {
    result = (db * 24 + b.hour) - (da * 24 + a.hour);
  } else if (!std::strcmp(interval, "n")) {
    result = ((db * 24 + b.hour) * 60 + b.minute) - ((da * 24 + a.hour) * 60 + a.minute);
  } else if (!std::strcmp(interval, "s")) {
    result = (((db * 24 + b.hour) * 60 + b.minute) * 60 + b.second) -
             (((da * 24 + a.hour) * 60 + a.minute) * 60 + a.second);
  } else {
    sqlite3_result_error(ctx, "datediff: invalid interval", -1);
    return;
  }
  sqlite3_result_int64(ctx, result);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_extension_init(
    sqlite3* db, char** errorMessage, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  (void)errorMessage;
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);  // a file without a log ignores it
  int rc = sqlite3_create_function(db, "now", 0, SQLITE_UTF8, nullptr, Now, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_function(db, "date", 0, SQLITE_UTF8, nullptr, Date, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function(db, "datediff", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, DateDiff,
                                 nullptr, nullptr);
  }
  return rc;
}
