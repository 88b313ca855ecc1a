#pragma once
// The service's local history: kivodb.dat, an SQLite file beside the program with one
// row per SMS request, one per result, and the last balance.
//
// One connection, opened at service start and closed at service stop, used only on the
// service thread. Busy time-out 0: a lock held by any other process fails a statement
// at once. Statements commit by themselves, except where a result's two writes must
// stand or fall together (TSQLTransaction). Texts are bound as UTF-16 and stored as
// Unicode; parameters are bound by name, never written into a statement's text.
// Every failure throws EDatabaseError and writes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/filelog/filelog.h"

struct sqlite3;

namespace kivo::relay {

// A failure of the connection or of a statement.
class EDatabaseError : public filelog::NamedFailure {
 public:
  explicit EDatabaseError(const std::string& message)
      : filelog::NamedFailure("EDatabaseError", message) {}
};

// A named parameter: the name as it stands in the statement, with its colon.
struct TSQLParam {
  std::string Name;
  std::variant<std::int32_t, std::int64_t, std::u16string> Value;
};
using TSQLParams = std::vector<TSQLParam>;
// A row of a query, each column read as text (NULL reads as empty).
using TSQLRow = std::vector<std::u16string>;

// The connection to the SQLite file.
class TSQLConnection {
 public:
  using TNotifyEvent = std::function<void(TSQLConnection& Sender)>;

  TSQLConnection() = default;
  ~TSQLConnection();
  TSQLConnection(const TSQLConnection&) = delete;
  TSQLConnection& operator=(const TSQLConnection&) = delete;

  // Stored settings.
  std::u16string ConnectionName = u"Devart SQLite";
  std::u16string DriverName = u"DevartSQLite";
  std::filesystem::path Database;  // the "Database" parameter: the file's full path
  int BusyTimeout = 0;             // ms
  // Journal of the file: "wal" lets a commit cost one sync of the log instead of the
  // rollback journal's several; with synchronous "full" a commit survives a crash of the
  // process or of the machine alike.
  std::string JournalMode = "wal";
  std::string Synchronous = "full";
  bool EnableSharedCache = false;
  TNotifyEvent AfterConnect;

  // Opens Database (created when missing) and runs AfterConnect; a failure of either
  // leaves the connection closed and throws.
  void Open();
  void Close();
  bool Connected() const { return db_ != nullptr; }

  // Runs a statement; rows it yields are ignored.
  void Execute(std::string_view sql, const TSQLParams& params = {});
  // Runs a query and fetches its whole result.
  std::vector<TSQLRow> Query(std::string_view sql, const TSQLParams& params = {});

  // An explicit transaction; statements between them commit together or not at all.
  void StartTransaction();
  void Commit();
  void Rollback() noexcept;
  bool InTransaction() const;

 private:
  sqlite3* Handle();
  sqlite3* db_ = nullptr;
};

// Rolls back what it started unless Commit was called: an exception between two writes
// leaves neither.
class TSQLTransaction {
 public:
  explicit TSQLTransaction(TSQLConnection& connection) : connection_(connection) {
    connection_.StartTransaction();
  }
  ~TSQLTransaction() {
    if (!done_) connection_.Rollback();
  }
  TSQLTransaction(const TSQLTransaction&) = delete;
  TSQLTransaction& operator=(const TSQLTransaction&) = delete;
  void Commit() {
    connection_.Commit();
    done_ = true;
  }

 private:
  TSQLConnection& connection_;
  bool done_ = false;
};

// The statements, texts exact.
namespace sql {
inline constexpr std::string_view kCreateHistory =
    " create table if not exists t_history(msgId text primary key,  sender text, mobiles "
    "text, msg text, cookie text, status int,  timex int); ";
inline constexpr std::string_view kCreateResult =
    "create table if not exists t_result(msgId text, mobiles text, result int, timex int)";
inline constexpr std::string_view kCreateBalance =
    "create table if not exists t_balance  (id int primary key, balance int,  timex int)";
inline constexpr std::string_view kInsertBalanceRow =
    "insert into t_balance(id, balance, timex)  select 1, 0, 0 where not exists (select * "
    "from t_balance where id = 1)";

inline constexpr std::string_view kInsertHistory =
    "insert into t_history(msgId, sender, mobiles, msg, cookie, status,  timex) "
    "values(:msgId, :sender, :mobiles, :msg, :cookie,  :status, :timex);";
inline constexpr std::string_view kSelectWaiting =
    "select msgId, mobiles from t_history where status = 0 and (:timex - timex) > 30;";
inline constexpr std::string_view kSetStatusDone =
    "update t_history set status = 1 where msgId = :msgId; ";
inline constexpr std::string_view kSelectSenderCookie =
    "select sender, cookie from t_history where msgId = :msgId;";
inline constexpr std::string_view kInsertResult =
    "insert into t_result(msgId, mobiles, result, timex)  values(:msgId, :mobiles, :result, "
    ":timex); ";
inline constexpr std::string_view kUpdateBalance =
    "update t_balance set balance = :balance, timex = :timex where id = 1;";

// Results not yet reported to the Kivo server, one row per mobile, in the order they came.
// A table of its own: the other tables keep their columns and meaning, and a row goes
// once its report is taken.
inline constexpr std::string_view kCreateUnreported =
    "create table if not exists t_unreported(id integer primary key, msgId text, mobile text, "
    "result int, timex int)";
inline constexpr std::string_view kInsertUnreported =
    "insert into t_unreported(msgId, mobile, result, timex) values(:msgId, :mobile, :result, "
    ":timex);";
inline constexpr std::string_view kSelectUnreported =
    "select u.id, u.mobile, u.result, h.sender, h.cookie from t_unreported u left join "
    "t_history h on h.msgId = u.msgId where u.id > :after order by u.id limit :limit;";
inline constexpr std::string_view kDeleteUnreported = "delete from t_unreported where id <= :id;";
inline constexpr std::string_view kCountUnreported = "select count(*) from t_unreported;";

// A request's own columns, read before its result is recorded: whether an earlier result
// came, and which mobiles it had.
inline constexpr std::string_view kSelectRequest =
    "select mobiles, status, timex from t_history where msgId = :msgId;";
// Mobiles the gateway has not answered yet, of requests whose first answer covered only
// some of their mobiles; one row per mobile, with the request's own time. A table of its
// own: t_history keeps one status per request ("a result has been recorded").
inline constexpr std::string_view kCreateUnanswered =
    "create table if not exists t_unanswered(id integer primary key, msgId text, mobile text, "
    "timex int)";
inline constexpr std::string_view kInsertUnanswered =
    "insert into t_unanswered(msgId, mobile, timex) values(:msgId, :mobile, :timex);";
inline constexpr std::string_view kSelectUnansweredDue =
    "select msgId, mobile from t_unanswered where (:timex - timex) > 30 order by id;";
inline constexpr std::string_view kDeleteUnanswered =
    "delete from t_unanswered where id = (select min(id) from t_unanswered where msgId = :msgId "
    "and mobile = :mobile);";

// Incoming SMS the Kivo server has not taken yet, in the order they came; a row goes once
// the server has it.
inline constexpr std::string_view kCreateIncoming =
    "create table if not exists t_incoming(id integer primary key, seqId text, mobile text, "
    "receiver text, msg text, timex int)";
inline constexpr std::string_view kInsertIncoming =
    "insert into t_incoming(seqId, mobile, receiver, msg, timex) values(:seqId, :mobile, "
    ":receiver, :msg, :timex);";
inline constexpr std::string_view kSelectIncoming =
    "select id, seqId, mobile, receiver, msg from t_incoming order by id limit :limit;";
inline constexpr std::string_view kDeleteIncoming = "delete from t_incoming where id = :id;";
inline constexpr std::string_view kCountIncoming = "select count(*) from t_incoming;";
}  // namespace sql

// The set-up statements, in order; run on every connect. The tables of what waits
// (unreported results, unanswered mobiles, incoming SMS) come last, after those of the
// history itself.
void RunSetupStatements(TSQLConnection& connection);

// The statements of the service's operations, with their parameters.
void InsertHistory(TSQLConnection& connection, std::u16string_view msgId,
                   std::u16string_view sender, std::u16string_view mobiles,
                   std::u16string_view msg, std::u16string_view cookie, std::int32_t timex);

struct TWaitingRow {
  std::u16string msgId;
  std::u16string mobiles;
};
// Requests still waiting more than 30 whole seconds before `now`.
std::vector<TWaitingRow> SelectWaiting(TSQLConnection& connection, std::int32_t now);

void SetStatusDone(TSQLConnection& connection, std::u16string_view msgId);

struct TSenderCookie {
  std::u16string sender;
  std::u16string cookie;
};
// The first row's sender and cookie; none when the request is unknown.
std::optional<TSenderCookie> SelectSenderCookie(TSQLConnection& connection,
                                                std::u16string_view msgId);

void InsertResult(TSQLConnection& connection, std::u16string_view msgId,
                  std::u16string_view mobiles, std::int32_t result, std::int32_t timex);

void UpdateBalance(TSQLConnection& connection, std::int32_t balance, std::int32_t timex);

// One mobile's result that waits for its report.
void InsertUnreported(TSQLConnection& connection, std::u16string_view msgId,
                      std::u16string_view mobile, std::int32_t result, std::int32_t timex);

struct TUnreportedRow {
  std::int64_t id = 0;
  std::u16string mobile;
  std::int32_t result = 0;
  std::u16string sender;  // of the request, as the report needs them
  std::u16string cookie;
};
// The oldest waiting results after row `after`, at most `limit` of them.
std::vector<TUnreportedRow> SelectUnreported(TSQLConnection& connection, std::int64_t after,
                                             std::int32_t limit);
// Forgets the waiting results up to row `id`, once they are reported.
void DeleteUnreported(TSQLConnection& connection, std::int64_t id);
std::int64_t CountUnreported(TSQLConnection& connection);

struct TRequestRow {
  std::u16string mobiles;
  bool done = false;  // status 1: a result was recorded before
  std::int32_t timex = 0;
};
std::optional<TRequestRow> SelectRequest(TSQLConnection& connection, std::u16string_view msgId);

// One mobile of a request still waiting for the gateway's answer.
void InsertUnanswered(TSQLConnection& connection, std::u16string_view msgId,
                      std::u16string_view mobile, std::int32_t timex);
// Answered after all: one row of it goes.
void DeleteUnanswered(TSQLConnection& connection, std::u16string_view msgId,
                      std::u16string_view mobile);
// Unanswered mobiles more than 30 whole seconds older than `now`: per request, its
// mobiles joined by ";", requests and mobiles oldest first.
std::vector<TWaitingRow> SelectUnansweredDue(TSQLConnection& connection, std::int32_t now);

// One incoming SMS that waits for the Kivo server.
struct TIncomingRow {
  std::int64_t id = 0;
  std::u16string seqId;
  std::u16string mobile;
  std::u16string receiver;
  std::u16string msg;
};
void InsertIncoming(TSQLConnection& connection, const TIncomingRow& sms, std::int32_t timex);
// The oldest waiting ones, at most `limit`.
std::vector<TIncomingRow> SelectIncoming(TSQLConnection& connection, std::int32_t limit);
void DeleteIncoming(TSQLConnection& connection, std::int64_t id);
std::int64_t CountIncoming(TSQLConnection& connection);

}  // namespace kivo::relay
