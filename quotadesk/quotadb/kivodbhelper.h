#pragma once
// The quota database layer: the quota database kivoioctr.mdb in the executable's folder
// and the Kivo server's database (read only) under its install folder, both through
// ODBC. Every member opens the connections it needs and closes them before returning;
// database failures are written to the day log and read as nothing, 0 or a default row.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc.h"
#include "quotadesk/quotadb/cstring.h"

namespace kivo::quotadb {

// Folder of the running executable as the file system names it (bytes), ending in '/'.
std::string GetModuleDir();
// Connect strings of the quota database and of the server database.
CString BuildQuotaDbConnect();
CString BuildKivoDbConnect();

// Reads the current row of a record set into a Row.
template <typename Row>
class RowReader {
 public:
  virtual Row operator()(odbc::Recordset& rs) = 0;

 protected:
  ~RowReader() = default;
};

// One ODBC connection, opened by the constructor and closed by the destructor.
class DbConnection {
 public:
  explicit DbConnection(const CString& connect);
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  bool IsOpen() const { return open_; }

  // One statement in a transaction of its own; a failure is logged and rolled back.
  // False when it was not committed (also when the database is not open).
  bool Execute(const CString& sql);
  // First column of the first row, or 0.
  int ExecuteScalar(const CString& sql);
  // Every row through the reader; on a failure, the rows read before it. `failed`, when
  // given, tells whether the query or a row failed (not whether the database was open).
  template <typename Row>
  std::vector<Row> Query(const CString& sql, RowReader<Row>& reader, bool* failed = nullptr) {
    std::vector<Row> rows;
    bool ok = ForEachRow(sql, [&](odbc::Recordset& rs) { rows.push_back(reader(rs)); });
    if (failed) *failed = !ok;
    return rows;
  }

 private:
  bool ForEachRow(const CString& sql, const std::function<void(odbc::Recordset&)>& onRow);

  CString connect_;
  bool open_ = false;
  odbc::Database db_;
};

// What the driver sees of a statement: a bare column name `to` becomes [to]; nothing
// else changes.
std::u16string QuoteBareTo(std::u16string_view sql);

struct UserRecord {
  int userId = 0;
  std::string userName;
  std::string realName;
};

struct DeptRecord {
  int deptId = 0;
  int deptParentId = 0;
  std::string deptName;
  int sortId = 0;
};

struct DeptUserRecord {
  int deptId = 0;
  int userId = 0;
  int sortId = 0;
};

struct QuotaConfig {
  int id = 0;
  int smsright = 0;
  int total = 0;
  int righttype = 1;
  int usedtotal = 0;
};

struct SmsHistoryRecord {
  int smsid = 0;
  int userid = 0;
  std::string to;
  std::string from;
  std::string content;
  std::string uniqueid;
  std::string timex;
};

// Row readers. Each reads by column index; a row that cannot be read is logged and comes
// back as the reader's default row, and `failed` is set.
struct UserRowReader : RowReader<UserRecord> {
  UserRecord operator()(odbc::Recordset& rs) override;
  bool failed = false;
};
struct DeptRowReader : RowReader<DeptRecord> {
  DeptRecord operator()(odbc::Recordset& rs) override;
  bool failed = false;
};
struct DeptUserRowReader : RowReader<DeptUserRecord> {
  DeptUserRecord operator()(odbc::Recordset& rs) override;
  bool failed = false;
};
struct SmsHistoryRowReader : RowReader<SmsHistoryRecord> {
  SmsHistoryRecord operator()(odbc::Recordset& rs) override;
  bool failed = false;
};
struct UserConfigRowReader : RowReader<QuotaConfig> {
  QuotaConfig operator()(odbc::Recordset& rs) override;
  bool failed = false;
};
struct DeptConfigRowReader : RowReader<QuotaConfig> {
  QuotaConfig operator()(odbc::Recordset& rs) override;
  bool failed = false;
};

class KivoDbHelper {
 public:
  // Organisation: copied from the server database into the quota database.
  void SyncOrganization();
  void SyncDepts();
  void SyncUsers();
  void SyncDeptUsers();
  // Users of one department by ascending id; 0: the users in no department.
  std::vector<UserRecord> GetDeptMembers(int deptId);
  std::vector<DeptRecord> GetDepts();

  // Quotas. A missing row reads as {id, 1, 0, 1, 0}.
  QuotaConfig GetUserConfig(int userId);
  QuotaConfig GetDeptConfig(int deptId);
  // The writes tell whether every statement was committed.
  bool UpsertUserConfig(int userId, int smsright, int total, int righttype, int usedtotal);
  bool UpsertDeptConfig(int deptId, int smsright, int total, int righttype, int usedtotal);
  bool ApplyToDeptUsers(int deptId, int smsright, int total, int righttype, int usedtotal);
  void RecountUserUsed(int userId);
  void RecountDeptUsed(int deptId);
  void ResetUserUsed(int userId);
  void ResetDeptUsed(int deptId);
  std::vector<SmsHistoryRecord> GetSmsHistory();
  std::vector<SmsHistoryRecord> GetDeptSmsHistory(int deptId);

  // The quota control library's three members.
  // Whether the user may send `count` SMS now; recounts first, counts nothing itself.
  bool CheckQuota(int userId, int count);
  // Records one sent SMS (texts in the ANSI code page) and recounts the user.
  void AddSmsHistory(int userId, const std::string& to, const std::string& from, const std::string& content,
                     const std::string& uniqueid);
  // The server's id of an account name in decimal, or empty when there is none.
  std::string LookupUserId(const std::string& userName);

 private:
  // The config row as GetUserConfig/GetDeptConfig give it; `failed` tells a row that
  // could not be read from a missing one.
  QuotaConfig ReadUserConfig(int userId, bool& failed);
  QuotaConfig ReadDeptConfig(int deptId, bool& failed);
};

}  // namespace kivo::quotadb
