/*
 * Wraps the ODBC C API in three pieces: Database owns an environment and connection handle pair,
 * Recordset borrows that connection to run a query on a statement handle and walk its rows
 * forward, and DBException gathers the driver's diagnostic records when a call fails. Connect
 * strings and statements are converted from UTF-16 to UTF-8 and sent through the narrow entry
 * points, while text columns come back as wide characters. Database::OpenEx must succeed before
 * ExecuteSQL or Recordset::Open. Recordset keeps bof_ and eof_ itself from each SQLFetch result,
 * so field reads and moves can refuse when no row is current.
 */
#include "platform/odbc/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <vector>

#include "platform/codepage/codepage.h"

namespace kivo::odbc {
namespace {

// ReadText appends SQLWCHAR buffers straight into a std::u16string through a reinterpret_cast,
// which is sound only while both are two bytes wide.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "text columns are read as UTF-16");

// SQL_SUCCESS_WITH_INFO counts as success throughout, and the warnings it carries are not read.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The diagnostics of a handle as one exception: every record's message, one a line.
DBException Diagnostics(SQLSMALLINT type, SQLHANDLE handle, const char* fallback) {
  std::string messages;
  std::string firstState;
  // Records are numbered from 1, and the loop ends at the first record SQLGetDiagRec cannot
  // return.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    std::vector<SQLCHAR> text(1024);
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text.data(),
                                 static_cast<SQLSMALLINT>(text.size()), &length);
    // The length comes back in characters without the terminator, so a length at or above the
    // buffer size means the text was cut; e.g. a 1500-character message grows the buffer to 1501
    // and reads record i again.
    if (Ok(rc) && static_cast<std::size_t>(length) >= text.size()) {
      text.resize(static_cast<std::size_t>(length) + 1);
      rc = SQLGetDiagRec(type, handle, i, state, &native, text.data(), static_cast<SQLSMALLINT>(text.size()), &length);
    }
    if (!Ok(rc)) break;
    // Only the first record's SQLSTATE becomes the exception's state.
    if (firstState.empty()) firstState = reinterpret_cast<const char*>(state);
    if (!messages.empty()) messages += '\n';
    messages += reinterpret_cast<const char*>(text.data());
  }
  // With no record at all, the caller's fallback text is the message and the state stays empty.
  if (messages.empty()) messages = fallback;
  // The driver's texts are UTF-8 (SQLite's own and the driver manager's ASCII).
  return DBException(codepage::Utf8ToUtf16(messages), firstState);
}

std::string Utf8(std::u16string_view text) { return codepage::Utf16ToUtf8(text); }

}  // namespace

// utf8_ is built from message_ after the move, which works only because members initialise in
// declaration order and message_ is declared before utf8_.
DBException::DBException(std::u16string message, std::string sqlState)
    : message_(std::move(message)), sqlState_(std::move(sqlState)), utf8_(codepage::Utf16ToUtf8(message_)) {}

bool DBException::GetErrorMessage(char16_t* buffer, unsigned maxChars) const {
  if (!buffer || maxChars < 2 || message_.empty()) return false;
  // Two slots are held back; e.g. maxChars 512 copies at most 510 characters and writes the
  // terminator at index 510.
  std::size_t n = std::min<std::size_t>(message_.size(), maxChars - 2);
  message_.copy(buffer, n);
  buffer[n] = u'\0';
  return true;
}

// Double truncates toward zero, String parses a leading base-10 integer (0 when the text starts
// with no digits), and Null, Date and any other type give 0.
int32_t DBVariant::AsLong() const {
  switch (m_dwType) {
    case Long: return m_lVal;
    case Double: return static_cast<int32_t>(m_dblVal);
    case String: return static_cast<int32_t>(std::strtol(codepage::Utf16ToUtf8(m_str).c_str(), nullptr, 10));
    default: return 0;
  }
}

Database::~Database() { Close(); }

// Any earlier connection is closed first, so a failed OpenEx leaves the object closed rather than
// on its old connection.
bool Database::OpenEx(std::u16string_view connect) {
  Close();
  SQLHENV env = SQL_NULL_HENV;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    throw DBException(u"cannot allocate an ODBC environment", "HY001");
  }
  // The ODBC version must be set before a connection handle is allocated on this environment, or
  // the driver manager refuses that allocation.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    // Diagnostics live on the handle, so they are gathered before it is freed.
    DBException e = Diagnostics(SQL_HANDLE_ENV, env, "cannot allocate an ODBC connection");
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    throw e;
  }
  std::string text = Utf8(connect);
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  // SQL_DRIVER_NOPROMPT with a null window means the driver connects from the string alone and
  // fails instead of showing a dialog.
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                  static_cast<SQLSMALLINT>(text.size()), out, sizeof out, &outLength,
                                  SQL_DRIVER_NOPROMPT);
  if (!Ok(rc)) {
    DBException e = Diagnostics(SQL_HANDLE_DBC, dbc, "connect failed");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    throw e;
  }
  // The handles are stored only after success, so IsOpen stays false on every failure path.
  env_ = env;
  dbc_ = dbc;
  return true;
}

// The connection is disconnected and freed before its environment; each pointer is nulled, so
// Close may run again, as the destructor does.
void Database::Close() {
  if (dbc_) {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = nullptr;
  }
  if (env_) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = nullptr;
  }
}

bool Database::BeginTrans() {
  if (!dbc_) return false;
  // Turning auto-commit off makes the following statements part of one transaction until
  // SQLEndTran.
  return Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
}

bool Database::CommitTrans() {
  if (!dbc_) return false;
  bool ok = Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT));
  // Auto-commit is switched back on whether or not the commit worked, and that call's own result
  // is ignored; the return value reflects SQLEndTran alone.
  SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  return ok;
}

bool Database::Rollback() {
  if (!dbc_) return false;
  // As in CommitTrans, auto-commit comes back on regardless of the rollback's outcome.
  bool ok = Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK));
  SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  return ok;
}

void Database::ExecuteSQL(std::u16string_view sql) {
  // Unlike the transaction calls, a closed database raises here instead of returning false.
  if (!dbc_) throw DBException(u"the database is not open", "08003");
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
    throw Diagnostics(SQL_HANDLE_DBC, dbc_, "cannot allocate a statement");
  }
  std::string text = Utf8(sql);
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  // SQL_NO_DATA is what an UPDATE or DELETE that touched no row returns, so it is not treated as
  // an error.
  if (!Ok(rc) && rc != SQL_NO_DATA) {
    DBException e = Diagnostics(SQL_HANDLE_STMT, stmt, "statement failed");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    throw e;
  }
  // The statement handle lives only for this call, and any rows it produced go with it.
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

Recordset::~Recordset() { Close(); }

bool Recordset::Open(std::u16string_view sql) {
  // Close releases any earlier statement and sets both marks, so a throw below leaves IsOpen
  // false.
  Close();
  if (!db_ || !db_->IsOpen()) throw DBException(u"the database is not open", "08003");
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, db_->Handle(), &stmt))) {
    throw Diagnostics(SQL_HANDLE_DBC, db_->Handle(), "cannot allocate a statement");
  }
  std::string text = Utf8(sql);
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  if (!Ok(rc) && rc != SQL_NO_DATA) {
    DBException e = Diagnostics(SQL_HANDLE_STMT, stmt, "query failed");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    throw e;
  }
  stmt_ = stmt;
  // Fetch only ever sets eof_ to true, so both marks are cleared before the first fetch.
  bof_ = eof_ = false;
  // The first row is fetched at once; if that fetch throws, stmt_ is already held and is freed by
  // Close or the destructor.
  Fetch();
  bof_ = eof_;  // an empty result stands at both marks
  return true;
}

void Recordset::Close() {
  if (stmt_) {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = nullptr;
  }
  // A closed record set reports both BOF and EOF, which also makes MoveNext and the field reads
  // throw.
  bof_ = eof_ = true;
}

void Recordset::Fetch() {
  // eof_ is set on SQL_NO_DATA and left untouched on success, so callers clear it beforehand.
  SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    eof_ = true;
  } else if (!Ok(rc)) {
    throw Diagnostics(SQL_HANDLE_STMT, stmt_, "fetch failed");
  }
}

void Recordset::MoveNext() {
  if (!stmt_) throw DBException(u"the record set is not open", "HY010");
  // The move that passes the last row sets eof_; any further move throws instead of calling
  // SQLFetch again.
  if (eof_) throw DBException(u"attempt to move past the end of the record set", "HY109");
  bof_ = false;
  Fetch();
}

void Recordset::GetFieldValue(short index, DBVariant& value, FieldType type) {
  if (!stmt_ || eof_) throw DBException(u"no current record", "24000");
  // Callers count from 0 and ODBC columns from 1: index 0 reads column 1.
  SQLUSMALLINT column = static_cast<SQLUSMALLINT>(index + 1);
  if (type == DefaultType) {
    SQLSMALLINT sqlType = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0, nullable = 0;
    // Only the SQL type is wanted, so no name buffer is passed.
    SQLRETURN rc = SQLDescribeCol(stmt_, column, nullptr, 0, nullptr, &sqlType, &size, &digits, &nullable);
    if (!Ok(rc)) throw Diagnostics(SQL_HANDLE_STMT, stmt_, "cannot describe the column");
    switch (sqlType) {
      case SQL_INTEGER: case SQL_SMALLINT: case SQL_TINYINT: case SQL_BIT: case SQL_BIGINT:
        type = LongType;
        break;
      case SQL_TYPE_TIMESTAMP: case SQL_TYPE_DATE: case SQL_TIMESTAMP: case SQL_DATE:
        type = TimestampType;
        break;
      // Floating and decimal columns are read at once as a C double and the method returns here,
      // never reaching the second switch.
      case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE: case SQL_NUMERIC: case SQL_DECIMAL: {
        double d = 0;
        SQLLEN ind = 0;
        rc = SQLGetData(stmt_, column, SQL_C_DOUBLE, &d, sizeof d, &ind);
        if (!Ok(rc)) throw Diagnostics(SQL_HANDLE_STMT, stmt_, "cannot read the field");
        value = DBVariant();
        if (ind != SQL_NULL_DATA) {
          value.m_dwType = DBVariant::Double;
          value.m_dblVal = d;
        }
        return;
      }
      default:
        // Character types and any type not listed above are read as text.
        type = TextType;
        break;
    }
  }
  // value is reset to Null first, so a NULL field leaves it Null while the call still succeeds.
  value = DBVariant();
  SQLLEN ind = 0;
  SQLRETURN rc;
  switch (type) {
    case LongType: {
      SQLINTEGER v = 0;
      rc = SQLGetData(stmt_, column, SQL_C_SLONG, &v, sizeof v, &ind);
      if (!Ok(rc)) throw Diagnostics(SQL_HANDLE_STMT, stmt_, "cannot read the field");
      if (ind != SQL_NULL_DATA) {
        value.m_dwType = DBVariant::Long;
        value.m_lVal = v;
      }
      return;
    }
    case TimestampType: {
      SQL_TIMESTAMP_STRUCT ts{};
      rc = SQLGetData(stmt_, column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
      if (!Ok(rc)) throw Diagnostics(SQL_HANDLE_STMT, stmt_, "cannot read the field");
      if (ind != SQL_NULL_DATA) {
        value.m_dwType = DBVariant::Date;
        value.m_date = DBTimestamp{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction};
      }
      return;
    }
    default: {
      std::u16string text;
      // ReadText returns false for NULL, which leaves value Null.
      if (ReadText(index, text)) {
        value.m_dwType = DBVariant::String;
        value.m_str = std::move(text);
      }
      return;
    }
  }
}

// This overload drops the NULL flag: a NULL field just leaves value empty.
void Recordset::GetFieldValue(short index, std::u16string& value) { ReadText(index, value); }

bool Recordset::ReadText(short index, std::u16string& value) {
  if (!stmt_ || eof_) throw DBException(u"no current record", "24000");
  SQLUSMALLINT column = static_cast<SQLUSMALLINT>(index + 1);
  value.clear();
  // 256 SQLWCHARs hold 255 characters plus the terminator the driver writes after each piece.
  std::vector<SQLWCHAR> buffer(256);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt_, column, SQL_C_WCHAR, buffer.data(),
                              static_cast<SQLLEN>(buffer.size() * sizeof(SQLWCHAR)), &ind);
    // SQL_NO_DATA arrives on a call made after the whole field was already returned.
    if (rc == SQL_NO_DATA) return true;
    if (!Ok(rc)) throw Diagnostics(SQL_HANDLE_STMT, stmt_, "cannot read the field");
    if (ind == SQL_NULL_DATA) return false;
    // ind is the byte count still left before this call, without the terminator, or SQL_NO_TOTAL
    // when the driver cannot tell.
    std::size_t capacity = buffer.size() - 1;
    std::size_t got = capacity;
    // E.g. 600 characters left: ind 1200 bytes exceeds capacity, so 255 are taken; then 345 left
    // takes 255; the third call has ind 180 bytes, so 90 are taken.
    if (ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) < capacity) {
      got = static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
    }
    value.append(reinterpret_cast<const char16_t*>(buffer.data()), got);
    // SQL_SUCCESS means this piece was the last one.
    if (rc == SQL_SUCCESS) return true;
    // SQL_SUCCESS_WITH_INFO: truncated, the rest follows in the next call.
    if (got < capacity) return true;
  }
}

}  // namespace kivo::odbc
