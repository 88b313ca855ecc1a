/*
 * Keeps the local quota database in step with the server's departments and users, and holds each
 * user's and department's SMS quota. DbConnection opens one ODBC connection per operation, probes
 * it for the date functions the statements use, and passes each statement through QuoteBareTo. Row
 * readers turn result rows into records and raise their failed flag on a read error. The sync
 * methods copy server rows into the local tables in the order departments, users, memberships. The
 * quota methods count uncleared SMS history per period, write the counts into the config tables
 * and compare them with the limits, with department id 0 as the company row.
 */
#include "quotadesk/quotadb/kivodbhelper.h"

#include <cstdint>
#include <optional>

#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "quotadesk/quotadb/settings.h"
#include "quotadesk/quotadb/textconv.h"
#include "warden/daylog/daylog.h"
#include "warden/daylog/printf.h"

namespace kivo::quotadb {
namespace {

// Writes the driver's message through a fixed format, so a '%' in it stays as it is.
void LogDbError(const odbc::DBException& e, int line) {
  // The buffer holds 512 UTF-16 units, so a longer driver message reaches the log at most that
  // long; nothing is logged when GetErrorMessage returns false.
  char16_t text[512] = {};
  if (e.GetErrorMessage(text, 512)) {
    daylog::LogAtW(daylog::LogLocation{"error", ".\\KivoDbHelper", line}, u"%s", text);
  }
}
// Passes the caller's line, so each log entry names the catch that wrote it.
#define KIVO_LOG_DB_ERROR(e) LogDbError((e), __LINE__)

// Units at 0x80 and above count as word characters, so a non-ASCII letter next to "to" makes a
// longer word that QuoteBareTo leaves alone.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c >= 0x80;
}

// A text for a statement: widened, its single quotes doubled.
CString Quote(const std::string& text) {
  // O'Neil becomes O''Neil, which the statement reads back as O'Neil inside its '...'.
  CString wide = StringToCString(text);
  wide.Replace(u"'", u"''");
  return wide;
}

// The list "(3,7,12)" of a delete: the first id with "%d", each further one with ",%d".
template <typename Record, typename Id>
CString IdList(const std::vector<Record>& records, Id id) {
  // An empty vector gives an empty list; the delete callers build the list only when their vector
  // is not empty.
  CString list;
  bool first = true;
  for (const Record& r : records) {
    // id is a pointer to member, so r.*id reads that field of each record, formatted with %d.
    list.AppendFormat(first ? u"%d" : u",%d", r.*id);
    first = false;
  }
  return list;
}

int ReadInt(odbc::Recordset& rs, short column) {
  odbc::DBVariant value;
  rs.GetFieldValue(column, value);
  return value.AsLong();
}

std::string ReadText(odbc::Recordset& rs, short column) {
  std::u16string text;
  rs.GetFieldValue(column, text);
  return WStringToString(text);
}

// BOF and EOF together mean the result holds no rows, so there is no current row to read.
bool NoCurrentRow(const odbc::Recordset& rs) { return rs.IsBOF() && rs.IsEOF(); }

}  // namespace

// The folder as the file system gives it: a path is bytes, and a code page that cannot
// hold one of its characters would name another folder.
std::string GetModuleDir() { return daylog::DirectoryOf(daylog::ExecutablePath()); }

// The quota database file lies in the executable's own folder.
CString BuildQuotaDbConnect() {
  // The folder ends in its separator, so the path holds two before the file name.
  return CString(OdbcConnectFor(GetModuleDir() + "/kivoioctr.mdb"));
}

CString BuildKivoDbConnect() {
  std::u16string folder;
  // Without the key the folder stays empty and the path becomes /db/kivodb.mdb from the file
  // system root.
  std::optional<registry::Key> key;
  if (registry::Key::Open(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", key) ==
          registry::kSuccess &&
      key) {
    std::u16string value;
    key->QueryString(u"INSTALLDIR", value, 261);
    // Building from c_str() drops everything from the first NUL, such as a terminator stored with
    // the registry value.
    folder = std::u16string(value.c_str());
  }
  // The registry holds text; the file system takes its UTF-8 bytes.
  return CString(OdbcConnectFor(codepage::Utf16ToUtf8(folder) + "/db/kivodb.mdb"));
}

// Wraps each bare word "to", in any letter case, in brackets so it reads as a name: "select
// userid, to from t" becomes "select userid, [to] from t". Text in single or double quotes,
// brackets or backticks is copied untouched, and longer words such as into or top stay as they
// are.
std::u16string QuoteBareTo(std::u16string_view sql) {
  std::u16string out;
  out.reserve(sql.size() + 8);
  std::size_t i = 0;
  while (i < sql.size()) {
    char16_t c = sql[i];
    if (c == u'\'' || c == u'"' || c == u'[' || c == u'`') {
      // Copy a quoted text or identifier whole; a doubled quote stays inside it.
      char16_t close = c == u'[' ? u']' : c;
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == close) {
          // Inside quotes a doubled closing quote, as in 'it''s', belongs to the text; a bracketed
          // name ends at its first ].
          if (close != u']' && j + 1 < sql.size() && sql[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // A quote that never closes runs to the end of the statement and is copied as it is.
      std::size_t end = j < sql.size() ? j + 1 : j;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (IsWordChar(c)) {
      std::size_t j = i;
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      std::u16string_view word = sql.substr(i, j - i);
      if (word.size() == 2 && (word[0] == u't' || word[0] == u'T') && (word[1] == u'o' || word[1] == u'O')) {
        out += u'[';
        out.append(word);
        out += u']';
      } else {
        out.append(word);
      }
      i = j;
    } else {
      // Spaces, commas, operators and other units pass through one at a time.
      out += c;
      ++i;
    }
  }
  return out;
}

// ---- connection ----

DbConnection::DbConnection(const CString& connect) : connect_(connect) {
  LoadAccessFunctions();
  try {
    if (db_.OpenEx(connect_.str())) {
      // A connection whose Access functions are missing (the extension did not load)
      // would fail on every quota statement: it counts as not opened.
      odbc::Recordset probe(&db_);
      probe.Open(u"select now(), date(), datediff('d', now(), now())");
      probe.Close();
      open_ = true;
    }
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    // Any failure while opening or probing leaves open_ false, so every later Execute,
    // ExecuteScalar and ForEachRow returns at once; the handle is closed here because the
    // destructor closes only an opened one.
    db_.Close();
  }
}

DbConnection::~DbConnection() {
  if (open_) db_.Close();
}

bool DbConnection::Execute(const CString& sql) {
  if (!open_) return false;
  // Each statement runs in its own transaction: committed on success, logged and rolled back on a
  // driver error.
  db_.BeginTrans();
  try {
    db_.ExecuteSQL(QuoteBareTo(sql.str()));
    db_.CommitTrans();
    return true;
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    db_.Rollback();
    return false;
  }
}

int DbConnection::ExecuteScalar(const CString& sql) {
  // Every failure (unopened connection, failed Open, no rows, driver error) returns 0, the same
  // value as a zero count, so the callers' count checks treat a failed count as no row.
  if (!open_) return 0;
  try {
    odbc::Recordset rs(&db_);
    if (!rs.Open(QuoteBareTo(sql.str()))) {
      rs.Close();
      return 0;
    }
    // IsBOF right after Open means an empty result; otherwise field 0 of the first row is the
    // value.
    if (rs.IsBOF()) return 0;
    odbc::DBVariant value;
    rs.GetFieldValue(0, value);
    int result = value.AsLong();
    rs.Close();
    return result;
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    return 0;
  }
}

bool DbConnection::ForEachRow(const CString& sql, const std::function<void(odbc::Recordset&)>& onRow) {
  // An unopened connection returns true having delivered no rows.
  if (!open_) return true;
  try {
    odbc::Recordset rs(&db_);
    if (!rs.Open(QuoteBareTo(sql.str()))) {
      rs.Close();
      return false;
    }
    // An empty result never calls onRow and returns true; otherwise onRow sees each row in order
    // with the recordset on that row.
    if (rs.IsBOF()) return true;
    while (!rs.IsEOF()) {
      onRow(rs);
      rs.MoveNext();
    }
    rs.Close();
    return true;
  } catch (const odbc::DBException& e) {
    // A throw from onRow or MoveNext ends the walk with false; rows already passed to onRow stay
    // delivered.
    KIVO_LOG_DB_ERROR(e);
    return false;
  }
}

// ---- row readers ----

UserRecord UserRowReader::operator()(odbc::Recordset& rs) {
  // A driver error while reading marks the reader failed and gives a default record, so a caller
  // can tell a broken read from a short result.
  try {
    UserRecord r;
    r.userId = ReadInt(rs, 0);
    r.userName = ReadText(rs, 1);
    r.realName = ReadText(rs, 2);
    return r;
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    failed = true;
    return UserRecord{};
  }
}

DeptRecord DeptRowReader::operator()(odbc::Recordset& rs) {
  // A recordset with no current row gives a default record without marking failure.
  if (NoCurrentRow(rs)) return DeptRecord{};
  try {
    DeptRecord r;
    r.deptId = ReadInt(rs, 0);
    r.deptParentId = ReadInt(rs, 1);
    r.deptName = ReadText(rs, 2);
    r.sortId = ReadInt(rs, 3);
    return r;
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    failed = true;
    return DeptRecord{};
  }
}

DeptUserRecord DeptUserRowReader::operator()(odbc::Recordset& rs) {
  if (NoCurrentRow(rs)) return DeptUserRecord{};
  try {
    DeptUserRecord r;
    r.deptId = ReadInt(rs, 0);
    r.userId = ReadInt(rs, 1);
    r.sortId = ReadInt(rs, 2);
    return r;
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    failed = true;
    return DeptUserRecord{};
  }
}

SmsHistoryRecord SmsHistoryRowReader::operator()(odbc::Recordset& rs) {
  SmsHistoryRecord r;
  if (NoCurrentRow(rs)) return r;
  try {
    r.smsid = ReadInt(rs, 0);
    r.userid = ReadInt(rs, 1);
    r.to = ReadText(rs, 2);
    r.from = ReadText(rs, 3);
    r.content = ReadText(rs, 4);
    r.uniqueid = ReadText(rs, 5);
    odbc::DBVariant when;
    // The column is asked for as a timestamp; any other returned type leaves timex empty.
    rs.GetFieldValue(6, when, odbc::Recordset::TimestampType);
    if (when.m_dwType == odbc::DBVariant::Date) {
      // Fields are not zero-padded: month 3, day 5, hour 9, minute 7, second 0 give the year
      // followed by -3-5 9:7:0.
      r.timex = WStringToString(daylog::FormatWide(u"%d-%d-%d %d:%d:%d", when.m_date.year, when.m_date.month,
                                                   when.m_date.day, when.m_date.hour, when.m_date.minute,
                                                   when.m_date.second));
    }
    return r;
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    failed = true;
    // On failure the ids are zeroed, while texts read before the error stay in the record.
    r.smsid = 0;
    r.userid = 0;
    return r;
  }
}

namespace {

// The column order matches both config selects: id, smsright, total, righttype, usedtotal.
QuotaConfig ReadConfigRow(odbc::Recordset& rs) {
  QuotaConfig c;
  c.id = ReadInt(rs, 0);
  c.smsright = ReadInt(rs, 1);
  c.total = ReadInt(rs, 2);
  c.righttype = ReadInt(rs, 3);
  c.usedtotal = ReadInt(rs, 4);
  return c;
}

}  // namespace

QuotaConfig UserConfigRowReader::operator()(odbc::Recordset& rs) {
  if (NoCurrentRow(rs)) return QuotaConfig{};
  try {
    return ReadConfigRow(rs);
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    failed = true;
    return QuotaConfig{};
  }
}

QuotaConfig DeptConfigRowReader::operator()(odbc::Recordset& rs) {
  if (NoCurrentRow(rs)) return QuotaConfig{};
  try {
    return ReadConfigRow(rs);
  } catch (const odbc::DBException& e) {
    KIVO_LOG_DB_ERROR(e);
    failed = true;
    return QuotaConfig{};
  }
}

// ---- organisation ----

void KivoDbHelper::SyncOrganization() {
  // SyncDeptUsers prunes memberships against the local department and user tables, so those two
  // are refreshed first.
  SyncDepts();
  SyncUsers();
  SyncDeptUsers();
}

void KivoDbHelper::SyncDepts() {
  std::vector<DeptRecord> depts;
  bool readFailed = false;
  {
    // The server connection lives in its own block and closes before the local one opens.
    DbConnection server(BuildKivoDbConnect());
    DeptRowReader reader;
    depts = server.Query(CString(u"select deptid, pdeptid, deptname, sortid from kivo_dept;"), reader, &readFailed);
    // The query's own flag and a row read error both count as a failed read.
    readFailed = readFailed || reader.failed;
  }
  DbConnection db(BuildQuotaDbConnect());
  // Only a complete, non-empty server list may delete: an unreachable server or a
  // broken read must never empty the table.
  if (!depts.empty() && !readFailed) {
    CString sql(u"delete from kivoio_dept where deptid not in (");
    sql += IdList(depts, &DeptRecord::deptId);
    sql += u")";
    db.Execute(sql);
  }
  CString sql;
  for (const DeptRecord& d : depts) {
    sql.Format(u"select count(*) from kivoio_dept where deptid = %d;", d.deptId);
    // A zero count, or a failed one that reads as 0, leads to an insert; otherwise the row is
    // updated. Each statement has its own transaction, so one failing row does not undo the
    // others.
    if (db.ExecuteScalar(sql) <= 0) {
      sql.Format(u"insert into kivoio_dept(deptid, deptparentid, deptname, sortid) values(%d, %d, '%s', %d);",
                 d.deptId, d.deptParentId, Quote(d.deptName).GetString(), d.sortId);
    } else {
      sql.Format(u"update kivoio_dept set deptparentid = %d, deptname = '%s', sortid = %d where deptid = %d;",
                 d.deptParentId, Quote(d.deptName).GetString(), d.sortId, d.deptId);
    }
    db.Execute(sql);
  }
}

void KivoDbHelper::SyncUsers() {
  std::vector<UserRecord> users;
  bool readFailed = false;
  {
    DbConnection server(BuildKivoDbConnect());
    UserRowReader reader;
    // Only accounts whose accountstate is null or 0 are copied; the others drop out of kivoio_user
    // at the delete below.
    users = server.Query(CString(u"select id, username, name from sys_user where accountstate is null or accountstate = 0;"),
                         reader, &readFailed);
    readFailed = readFailed || reader.failed;
  }
  DbConnection db(BuildQuotaDbConnect());
  if (!users.empty() && !readFailed) {
    CString sql(u"delete from kivoio_user where userid not in (");
    sql += IdList(users, &UserRecord::userId);
    sql += u")";
    db.Execute(sql);
  }
  CString sql;
  for (const UserRecord& u : users) {
    sql.Format(u"Select count(*) from kivoio_user where userid = %d", u.userId);
    if (db.ExecuteScalar(sql) <= 0) {
      sql.Format(u"insert into kivoio_user(userId, userName, realName) values(%d, '%s', '%s');", u.userId,
                 Quote(u.userName).GetString(), Quote(u.realName).GetString());
    } else {
      sql.Format(u"update kivoio_user set username = '%s', realname = '%s' where userid = %d;",
                 Quote(u.userName).GetString(), Quote(u.realName).GetString(), u.userId);
    }
    db.Execute(sql);
  }
}

void KivoDbHelper::SyncDeptUsers() {
  std::vector<DeptUserRecord> members;
  {
    DbConnection server(BuildKivoDbConnect());
    DeptUserRowReader reader;
    // This list is never used to delete: the two deletes below drop only memberships whose
    // department or user no longer exists locally.
    members = server.Query(CString(u"select deptid, userid, sortid from kivo_deptuser;"), reader);
  }
  DbConnection db(BuildQuotaDbConnect());
  // A membership removed on the server while its department and user remain stays in this table.
  db.Execute(CString(u"delete from kivoio_deptuser where deptid not in (select deptid from kivoio_dept);"));
  db.Execute(CString(u"delete from kivoio_deptuser where userid not in (select userid from kivoio_user);"));
  CString sql;
  for (const DeptUserRecord& m : members) {
    sql.Format(u"select count(*) from kivoio_deptuser where deptid = %d and userid = %d;", m.deptId, m.userId);
    if (db.ExecuteScalar(sql) <= 0) {
      sql.Format(u"insert into kivoio_deptuser(deptid, userid, sortid) values(%d, %d, %d);", m.deptId, m.userId,
                 m.sortId);
    } else {
      sql.Format(u"update kivoio_deptuser set sortid = %d where deptid = %d and userid = %d;", m.sortId, m.deptId,
                 m.userId);
    }
    db.Execute(sql);
  }
}

std::vector<UserRecord> KivoDbHelper::GetDeptMembers(int deptId) {
  DbConnection db(BuildQuotaDbConnect());
  CString sql(u"select kivoio_user.userId, kivoio_user.userName, kivoio_user.realName ");
  // Id 0 asks for the users in no department; any other id asks for that department's members,
  // ordered by userId.
  if (deptId != 0) {
    sql += u"from kivoio_user inner join kivoio_deptuser on kivoio_user.userId = kivoio_deptuser.userId ";
    sql.AppendFormat(u"where kivoio_deptuser.deptId = %d order by kivoio_user.userId;", deptId);
  } else {
    sql += u"from kivoio_user ";
    sql += u"where userid not in ";
    sql += u"(select distinct userid from kivoio_deptuser) ";
  }
  UserRowReader reader;
  return db.Query(sql, reader);
}

std::vector<DeptRecord> KivoDbHelper::GetDepts() {
  DbConnection db(BuildQuotaDbConnect());
  DeptRowReader reader;
  return db.Query(CString(u"SELECT kivoio_dept.deptId, kivoio_dept.deptParentId, kivoio_dept.deptName, kivoio_dept.sortId FROM kivoio_dept;"),
                  reader);
}

// ---- quotas ----

QuotaConfig KivoDbHelper::ReadUserConfig(int userId, bool& failed) {
  DbConnection db(BuildQuotaDbConnect());
  CString sql;
  sql.Format(u"select userid, smsright, total, righttype, usedtotal from kivoio_user_config where userid = %d;", userId);
  UserConfigRowReader reader;
  bool queryFailed = false;
  std::vector<QuotaConfig> rows = db.Query(sql, reader, &queryFailed);
  // Only the first row counts; with none, the default row below is returned and failed reports
  // only whether the query itself failed.
  if (!rows.empty()) {
    failed = reader.failed;
    return rows.front();
  }
  failed = queryFailed;
  // Defaults: right to send 1, total 0 meaning no limit, period type 1 (all uncleared history),
  // nothing used.
  return QuotaConfig{userId, 1, 0, 1, 0};
}

QuotaConfig KivoDbHelper::ReadDeptConfig(int deptId, bool& failed) {
  DbConnection db(BuildQuotaDbConnect());
  CString sql;
  sql.Format(u"select deptid, smsright, total, righttype, usedtotal from kivoio_dept_config where deptid = %d;", deptId);
  DeptConfigRowReader reader;
  bool queryFailed = false;
  std::vector<QuotaConfig> rows = db.Query(sql, reader, &queryFailed);
  if (!rows.empty()) {
    failed = reader.failed;
    return rows.front();
  }
  failed = queryFailed;
  return QuotaConfig{deptId, 1, 0, 1, 0};
}

QuotaConfig KivoDbHelper::GetUserConfig(int userId) {
  // The failure flag is dropped; a broken row read comes back as the reader's default record.
  bool failed = false;
  return ReadUserConfig(userId, failed);
}

QuotaConfig KivoDbHelper::GetDeptConfig(int deptId) {
  bool failed = false;
  return ReadDeptConfig(deptId, failed);
}

bool KivoDbHelper::UpsertUserConfig(int userId, int smsright, int total, int righttype, int usedtotal) {
  DbConnection db(BuildQuotaDbConnect());
  CString sql;
  sql.Format(u"select count(*) from kivoio_user_config where userId = %d", userId);
  // A failed count reads as 0 and so takes the insert branch.
  if (db.ExecuteScalar(sql) <= 0) {
    sql.Format(u"insert into kivoio_user_config(userid, smsright, total, righttype, usedtotal) values(%d, %d, %d, %d, %d);",
               userId, smsright, total, righttype, usedtotal);
  } else {
    sql.Format(u"update kivoio_user_config set smsright = %d, total = %d, righttype = %d, usedtotal = %d where userid = %d;",
               smsright, total, righttype, usedtotal, userId);
  }
  return db.Execute(sql);
}

bool KivoDbHelper::UpsertDeptConfig(int deptId, int smsright, int total, int righttype, int usedtotal) {
  DbConnection db(BuildQuotaDbConnect());
  CString sql;
  sql.Format(u"select count(*) from kivoio_dept_config where deptid = %d", deptId);
  if (db.ExecuteScalar(sql) <= 0) {
    sql.Format(u"insert into kivoio_dept_config(deptid, smsright, total, righttype, usedtotal) values(%d, %d, %d, %d, %d);",
               deptId, smsright, total, righttype, usedtotal);
  } else {
    sql.Format(u"update kivoio_dept_config set smsright = %d, total = %d, righttype = %d, usedtotal = %d where deptid = %d;",
               smsright, total, righttype, usedtotal, deptId);
  }
  return db.Execute(sql);
}

bool KivoDbHelper::ApplyToDeptUsers(int deptId, int smsright, int total, int righttype, int usedtotal) {
  // Writes one set of quota values to each member of a department, or with id 0 to each user in
  // any department: existing config rows are updated, then members without one get a row inserted.
  DbConnection db(BuildQuotaDbConnect());
  CString update;
  update.Format(u"update kivoio_user_config set smsright = %d, total = %d, rightType = %d, usedTotal = %d ", smsright,
                total, righttype, usedtotal);
  CString insert(u"insert into kivoio_user_config(userid, smsright, total, righttype, usedtotal) ");
  insert.AppendFormat(u"select userid, %d, %d, %d, %d ", smsright, total, righttype, usedtotal);
  insert += u"from kivoio_deptuser ";
  if (deptId != 0) {
    update.AppendFormat(u"where userId in (select userId from kivoio_deptuser where deptid = %d); ", deptId);
    insert.AppendFormat(u"where deptid = %d and ", deptId);
    insert += u"userid not in (select userid from kivoio_user_config) ";
  } else {
    update += u"where userId in (select userId from kivoio_deptuser); ";
    insert += u"where userid not in (select userid from kivoio_user_config) ";
  }
  // Both statements run even if the update fails; the result is true only when both succeed.
  const bool updated = db.Execute(update);
  const bool inserted = db.Execute(insert);
  return updated && inserted;
}

void KivoDbHelper::RecountUserUsed(int userId) {
  DbConnection db(BuildQuotaDbConnect());
  bool readFailed = false;
  QuotaConfig c = ReadUserConfig(userId, readFailed);
  // n starts at the stored count, which is kept for a period type other than 1, 2 or 3.
  int n = c.usedtotal;
  CString sql;
  // Type 1 counts every uncleared SMS, 2 those of the current calendar month, 3 those of today;
  // datediff('m', timex, date()) = 0 holds when timex lies in the same month as the local date.
  switch (c.righttype) {
    case 1:
      sql.Format(u"select count(*) from kivoio_smshistory where userid = %d and isclear = 0;", userId);
      // A failed count gives 0.
      n = db.ExecuteScalar(sql);
      break;
    case 2:
      sql.Format(u"select count(*) from kivoio_smshistory where userid = %d and isclear = 0 and datediff('m', timex, date()) = 0;", userId);
      n = db.ExecuteScalar(sql);
      break;
    case 3:
      sql.Format(u"select count(*) from kivoio_smshistory where userid = %d and isclear = 0 and datediff('d', timex, date()) = 0;", userId);
      n = db.ExecuteScalar(sql);
      break;
    default:
      break;
  }
  // A row that could not be read must not be written back over the stored one.
  if (!readFailed) UpsertUserConfig(userId, c.smsright, c.total, c.righttype, n);
  sql.Format(u"select count(*) from kivoio_deptuser where userid = %d", userId);
  // A user in several departments recounts only the department whose deptid the query returns
  // first; the company row is recounted in every case.
  if (db.ExecuteScalar(sql) != 0) {
    sql.Format(u"select deptid from kivoio_deptuser where userid = %d", userId);
    RecountDeptUsed(db.ExecuteScalar(sql));
  }
  RecountDeptUsed(0);
}

void KivoDbHelper::RecountDeptUsed(int deptId) {
  DbConnection db(BuildQuotaDbConnect());
  bool readFailed = false;
  QuotaConfig c = ReadDeptConfig(deptId, readFailed);
  int n = c.usedtotal;
  CString sql;
  // A non-zero id counts its members' history; id 0 counts all history.
  if (deptId != 0) {
    switch (c.righttype) {
      case 1:
        sql.Format(u"select count(*) from kivoio_smshistory where userid in (select userid from kivoio_deptuser where deptid = %d) and isclear = 0;", deptId);
        break;
      case 2:
        sql.Format(u"select count(*) from kivoio_smshistory where userid in (select userid from kivoio_deptuser where deptid = %d) and isclear = 0 and datediff('m', timex, date()) = 0;", deptId);
        break;
      case 3:
        sql.Format(u"select count(*) from kivoio_smshistory where userid in (select userid from kivoio_deptuser where deptid = %d) and isclear = 0 and datediff('d', timex, date()) = 0;", deptId);
        break;
      default:
        break;
    }
  } else {
    switch (c.righttype) {
      case 1:
        sql = u"select count(*) from kivoio_smshistory where isclear = 0";
        break;
      case 2:
        sql = u"select count(*) from kivoio_smshistory where isclear = 0 and datediff('m', timex, date()) = 0;";
        break;
      case 3:
        sql = u"select count(*) from kivoio_smshistory where isclear = 0 and datediff('d', timex, date()) = 0;";
        break;
      default:
        break;
    }
  }
  // An empty sql, for an unknown period type, keeps the stored count.
  if (!sql.IsEmpty()) n = db.ExecuteScalar(sql);
  if (!readFailed) UpsertDeptConfig(deptId, c.smsright, c.total, c.righttype, n);
}

void KivoDbHelper::ResetUserUsed(int userId) {
  DbConnection db(BuildQuotaDbConnect());
  bool readFailed = false;
  QuotaConfig c = ReadUserConfig(userId, readFailed);
  // Without the stored period there is no knowing which rows to clear.
  if (readFailed) return;
  CString sql;
  // The same period rule as RecountUserUsed picks the rows to mark cleared; an unknown period type
  // changes nothing.
  switch (c.righttype) {
    case 1:
      sql.Format(u"update kivoio_smshistory set isclear = 1 where userid = %d;", userId);
      break;
    case 2:
      sql.Format(u"update kivoio_smshistory set isclear = 1 where userid = %d and datediff('m', timex, date()) = 0;", userId);
      break;
    case 3:
      sql.Format(u"update kivoio_smshistory set isclear = 1 where userid = %d and datediff('d', timex, date()) = 0;", userId);
      break;
    default:
      return;
  }
  db.Execute(sql);
  // c.id is the userid column read back, or userId itself when no row existed.
  UpsertUserConfig(c.id, c.smsright, c.total, c.righttype, 0);
  // The recount also refreshes the user's department and the company rows.
  RecountUserUsed(userId);
}

void KivoDbHelper::ResetDeptUsed(int deptId) {
  DbConnection db(BuildQuotaDbConnect());
  bool readFailed = false;
  QuotaConfig c = ReadDeptConfig(deptId, readFailed);
  if (readFailed) return;
  CString sql;
  if (deptId != 0) {
    switch (c.righttype) {
      case 1:
        sql.Format(u"update kivoio_smshistory set isclear = 1 where userid in (select userid from kivoio_deptuser where deptid = %d);", deptId);
        break;
      case 2:
        sql.Format(u"update kivoio_smshistory set isclear = 1 where userid in (select userid from kivoio_deptuser where deptid = %d) and datediff('m', timex, date()) = 0;", deptId);
        break;
      case 3:
        sql.Format(u"update kivoio_smshistory set isclear = 1 where userid in (select userid from kivoio_deptuser where deptid = %d) and datediff('d', timex, date()) = 0;", deptId);
        break;
      default:
        return;
    }
  } else {
    switch (c.righttype) {
      case 1:
        sql = u"update kivoio_smshistory set isclear = 1;";
        break;
      case 2:
        sql = u"update kivoio_smshistory set isclear = 1 where datediff('m', timex, date()) = 0;";
        break;
      case 3:
        sql = u"update kivoio_smshistory set isclear = 1 where datediff('d', timex, date()) = 0;";
        break;
      default:
        return;
    }
  }
  db.Execute(sql);
  // The department is recounted after its history is cleared; its members' counters are then set
  // to 0 directly instead of being recounted.
  RecountDeptUsed(deptId);
  if (deptId != 0) {
    sql.Format(u"update kivoio_user_config set usedtotal = 0 where userid in (select userid from kivoio_deptuser where deptid = %d);", deptId);
    db.Execute(sql);
  } else {
    // A company reset zeroes every user and department counter.
    db.Execute(CString(u"update kivoio_user_config set usedtotal = 0;"));
    db.Execute(CString(u"update kivoio_dept_config set usedtotal = 0;"));
  }
}

std::vector<SmsHistoryRecord> KivoDbHelper::GetSmsHistory() {
  DbConnection db(BuildQuotaDbConnect());
  SmsHistoryRowReader reader;
  // QuoteBareTo brackets the bare to column; the reader takes columns 0 to 6, so issent and
  // isclear are selected but not read. Newest first.
  return db.Query(CString(u"select smsid, userid, to, [from], content, uniqueid, timex, issent, isclear from kivoio_smshistory order by timex desc;"),
                  reader);
}

std::vector<SmsHistoryRecord> KivoDbHelper::GetDeptSmsHistory(int deptId) {
  DbConnection db(BuildQuotaDbConnect());
  CString sql(u"select smsid, userid, to, [from], content, uniqueid, timex, issent, isclear from kivoio_smshistory ");
  // Here id 0 has no company meaning: it selects only members listed under deptid 0.
  sql.AppendFormat(u"where userid in (select userid from kivoio_deptuser where deptid = %d) order by timex desc; ", deptId);
  SmsHistoryRowReader reader;
  return db.Query(sql, reader);
}

// ---- quota control ----

namespace {

// SMS left under a limit, with the wrap-around of 32-bit arithmetic (no overflow trap).
int Left(int total, int used) {
  // Total 10 and used 12 give -2, which is below any positive count.
  return static_cast<int>(static_cast<std::uint32_t>(total) - static_cast<std::uint32_t>(used));
}

// No right to send, or fewer than `count` SMS left under a limit (0 = no limit).
bool Forbids(const QuotaConfig& c, int count) {
  // Total 100, used 98 and count 3 leave 2, so the send is forbidden; a total of 0 never limits.
  return c.smsright == 0 || (c.total != 0 && Left(c.total, c.usedtotal) < count);
}

}  // namespace

bool KivoDbHelper::CheckQuota(int userId, int count) {
  DbConnection db(BuildQuotaDbConnect());
  // Recounting first makes the counters include every stored send before they are compared.
  RecountUserUsed(userId);
  QuotaConfig user = GetUserConfig(userId);
  CString sql;
  sql.Format(u"select count(*) from kivoio_deptuser where userid = %d", userId);
  int deptId = 0;
  if (db.ExecuteScalar(sql) > 0) {
    sql.Format(u"select deptid from kivoio_deptuser where userid = %d", userId);
    // As in RecountUserUsed, a user in several departments is checked against the department the
    // query returns first.
    deptId = db.ExecuteScalar(sql);
  }
  // A user in no department meets the company's row twice. A row that cannot be read
  // comes back with no right to send, and so refuses.
  QuotaConfig dept = GetDeptConfig(deptId);
  QuotaConfig company = GetDeptConfig(0);
  // Company, then department, then user: any one of them refusing refuses the send.
  if (Forbids(company, count) || Forbids(dept, count)) return false;
  if (user.smsright == 0) return false;
  if (user.total == 0) return true;
  return Left(user.total, user.usedtotal) >= count;
}

void KivoDbHelper::AddSmsHistory(int userId, const std::string& to, const std::string& from,
                                 const std::string& content, const std::string& uniqueid) {
  {
    // The insert's connection closes before the recount opens its own.
    DbConnection db(BuildQuotaDbConnect());
    CString sql;
    // timex comes from now(), the local time as text; the four texts are quoted with their single
    // quotes doubled.
    sql.Format(u"insert into kivoio_smshistory(userid, to, [from], content, uniqueid, timex, issent, isclear) values(%d, '%s', '%s', '%s', '%s', now(), 0, 0);",
               userId, Quote(to).GetString(), Quote(from).GetString(), Quote(content).GetString(),
               Quote(uniqueid).GetString());
    db.Execute(sql);
  }
  // Also after a failed insert: the counters follow whatever the history holds.
  RecountUserUsed(userId);
}

std::string KivoDbHelper::LookupUserId(const std::string& userName) {
  // Looks the name up on the server with no account state filter; the id comes back as decimal
  // text, or an empty string when no row is read.
  DbConnection db(BuildKivoDbConnect());
  CString sql;
  sql.Format(u"select id, username, name from sys_user where username = '%s';", Quote(userName).GetString());
  UserRowReader reader;
  std::vector<UserRecord> users = db.Query(sql, reader);
  if (users.empty()) return std::string();
  return std::to_string(users.front().userId);
}

}  // namespace kivo::quotadb
