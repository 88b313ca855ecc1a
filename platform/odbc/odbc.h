#pragma once
// The ODBC database and record-set classes the quota programs use, on unixODBC.
//
// Connect strings and statements go to the driver as UTF-8 through the narrow entry
// points (our own conversion, independent of the process locale); text columns are read
// as SQL_C_WCHAR. Failures raise DBException with the driver's message.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kivo::odbc {

class DBException : public std::exception {
 public:
  DBException(std::u16string message, std::string sqlState);
  const char* what() const noexcept override { return utf8_.c_str(); }

  // Copies the driver's message into `buffer` of `maxChars` characters. Like the class
  // library, at most maxChars - 2 characters are copied, then a terminator. False when
  // there is no message (nothing is copied then).
  bool GetErrorMessage(char16_t* buffer, unsigned maxChars) const;
  const std::u16string& Message() const { return message_; }
  const std::string& SqlState() const { return sqlState_; }

 private:
  std::u16string message_;
  std::string sqlState_;
  std::string utf8_;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Connects without any dialog; true on success. Raises DBException when the driver
  // manager or the driver refuses.
  bool OpenEx(std::u16string_view connect);
  bool IsOpen() const { return dbc_ != nullptr; }
  void Close();

  // Transactions: auto-commit off until CommitTrans or Rollback. False on failure.
  bool BeginTrans();
  bool CommitTrans();
  bool Rollback();

  // Runs a statement that returns no rows; a statement that changes no row is no
  // failure. Raises DBException.
  void ExecuteSQL(std::u16string_view sql);

  void* Handle() const { return dbc_; }

 private:
  void* env_ = nullptr;
  void* dbc_ = nullptr;
};

struct DBTimestamp {
  int16_t year = 0;
  uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t fraction = 0;
};

// A field value, typed by the column's SQL type when read with the default type.
struct DBVariant {
  enum Type { Null, Long, Double, Date, String };
  Type m_dwType = Null;
  int32_t m_lVal = 0;
  double m_dblVal = 0;
  DBTimestamp m_date;
  std::u16string m_str;

  // The 32-bit integer the value stands for (a number text is read as a number, as the
  // SQLite driver reports computed columns as text).
  int32_t AsLong() const;
};

class Recordset {
 public:
  // Field types for GetFieldValue.
  enum FieldType { DefaultType, LongType, TimestampType, TextType };

  explicit Recordset(Database* db) : db_(db) {}
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  // Runs the query and stands on its first row (a snapshot, forward reading). True on
  // success; raises DBException when the driver refuses.
  bool Open(std::u16string_view sql);
  bool IsOpen() const { return stmt_ != nullptr; }
  void Close();

  bool IsBOF() const { return bof_; }
  bool IsEOF() const { return eof_; }
  // Moves to the next row; at the end IsEOF becomes true. Raises DBException.
  void MoveNext();

  // Reads column `index` (from 0) of the current row. Raises DBException.
  void GetFieldValue(short index, DBVariant& value, FieldType type = DefaultType);
  void GetFieldValue(short index, std::u16string& value);

 private:
  void Fetch();
  // False when the field is NULL (the text is then empty).
  bool ReadText(short index, std::u16string& value);

  Database* db_;
  void* stmt_ = nullptr;
  bool bof_ = true;
  bool eof_ = true;
};

}  // namespace kivo::odbc
