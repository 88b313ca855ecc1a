/*
 * Wraps one SQLite connection and the service's history statements built on it. Open first checks
 * and narrows the file on disk, then opens it, applies the journal settings and runs AfterConnect.
 * Execute and Query both go through Prepare, which binds named parameters and refuses a text
 * holding more than one statement. Query returns every column as UTF-16 text, so the typed helpers
 * turn numbers back with ToInt64. Execute and Query, and so every statement helper, throw while
 * the connection is closed.
 */
#include "relaycore/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/fstrust/fstrust.h"

namespace kivo::relay {

namespace {

// A null handle yields the fixed text; an empty context leaves SQLite's message as it is,
// otherwise it prefixes it, e.g. "parameter :msgId: datatype mismatch".
[[noreturn]] void Throw(sqlite3* db, const std::string& context) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  throw EDatabaseError(context.empty() ? message : context + ": " + message);
}

// Finalizing in the deleter means a throw in Prepare or in a step loop still releases the prepared
// statement.
struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// True for null or for text made only of spaces, tabs, CR and LF, so the trailing "; " of
// statements such as kCreateHistory is accepted.
bool Blank(const char* text) {
  for (; text != nullptr && *text != '\0'; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  return true;
}

Statement Prepare(sqlite3* db, std::string_view sql, const TSQLParams& params) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The size is passed so the view need not be null-terminated; tail is left pointing just past
  // the first statement.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    Throw(db, "");
  Statement stmt(raw);
  // A text of only whitespace or comments compiles with SQLITE_OK but gives no statement.
  if (!stmt) throw EDatabaseError("empty statement");
  // One statement per text: a second one would run unseen.
  if (tail != nullptr && tail < sql.data() + sql.size() &&
      !Blank(std::string(tail, sql.data() + sql.size()).c_str()))
    throw EDatabaseError("more than one statement in one text");

  // Each name is looked up with its colon, so ":msgId" matches and "msgId" throws as not found.
  for (const auto& param : params) {
    const int index = sqlite3_bind_parameter_index(stmt.get(), param.Name.c_str());
    if (index == 0) throw EDatabaseError("parameter " + param.Name + " not found");
    int rc;
    if (const auto* number = std::get_if<std::int32_t>(&param.Value)) {
      rc = sqlite3_bind_int(stmt.get(), index, *number);
    } else if (const auto* wide = std::get_if<std::int64_t>(&param.Value)) {
      rc = sqlite3_bind_int64(stmt.get(), index, *wide);
    } else {
      const auto& text = std::get<std::u16string>(param.Value);
      // The length is in bytes, not characters, and SQLITE_TRANSIENT makes SQLite keep its own
      // copy of the text.
      rc = sqlite3_bind_text16(stmt.get(), index, text.data(),
                               static_cast<int>(text.size() * sizeof(char16_t)),
                               SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) Throw(db, "parameter " + param.Name);
  }
  // Every bound name was found, so equal counts mean each placeholder has a value: a statement
  // with :msgId and :timex given only :msgId gives 2 against 1 and throws.
  if (sqlite3_bind_parameter_count(stmt.get()) != static_cast<int>(params.size()))
    throw EDatabaseError("a parameter of the statement has no value");
  return stmt;
}

// A NULL column gives a null pointer and reads as empty; a number comes back as its text. The byte
// count is halved to get the character count.
std::u16string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(stmt, column));
  if (text == nullptr) return {};
  return std::u16string(text, static_cast<std::size_t>(sqlite3_column_bytes16(stmt, column)) /
                                  sizeof(char16_t));
}

}  // namespace

TSQLConnection::~TSQLConnection() { Close(); }

sqlite3* TSQLConnection::Handle() {
  if (db_ == nullptr) throw EDatabaseError("the connection is closed");
  return db_;
}

namespace {

// The history holds every SMS text and mobile: only the service's user and group may read
// it. SQLite gives its journal files the database file's mode, so this covers them too.
constexpr mode_t kDatabaseMode = 0640;

// Only a regular file of the service's own user with one name, never reached through a link,
// and closed to others: made so, or narrowed when an earlier run left it wider. Its folder
// may be shared with a group or open to all with the sticky bit, as long as it is root's or
// ours.
void MakePrivate(const std::filesystem::path& file) {
  // A bare file name has no parent, so the current folder is the one checked.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const fstrust::Opened dir = fstrust::OpenFolder(folder.string(), fstrust::policy::kSharedSticky);
  if (!dir) throw EDatabaseError("refusing the folder of " + file.string() + ": " + dir.reason);
  const fstrust::Opened opened = fstrust::OpenFile(dir.fd.get(), file.filename().string(), O_RDWR | O_CREAT,
                                                   kDatabaseMode, fstrust::Narrowing(fstrust::policy::kPrivate, 0027));
  if (!opened) throw EDatabaseError("refusing " + file.string() + ": " + opened.reason);
}

}  // namespace

// Already open: returns without applying the settings again.
void TSQLConnection::Open() {
  if (db_ != nullptr) return;
  if (Database.empty()) throw EDatabaseError("no database file is set");
  // Runs before SQLite touches the file, so the file already exists with its narrowed mode when it
  // is opened.
  MakePrivate(Database);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                    (EnableSharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(Database.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even on failure; its message is read before the handle is
    // closed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw EDatabaseError(message + ": " + Database.string());
  }
  sqlite3_extended_result_codes(db, 1);
  // In milliseconds; with the default 0, a lock held elsewhere fails a statement at once.
  sqlite3_busy_timeout(db, BusyTimeout);
  db_ = db;
  try {
    // Names from the stored settings, not outside input; kept to letters all the same.
    for (const std::string* value : {&JournalMode, &Synchronous})
      if (value->find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        throw EDatabaseError("invalid journal setting " + *value);
    if (!JournalMode.empty()) Execute("pragma journal_mode = " + JournalMode);
    if (!Synchronous.empty()) Execute("pragma synchronous = " + Synchronous);
    if (AfterConnect) AfterConnect(*this);
  } catch (...) {
    // Any failure after opening closes the handle, so a later Open starts again from the
    // beginning.
    Close();
    throw;
  }
}

void TSQLConnection::Close() {
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Steps until SQLITE_DONE, so a statement that yields rows still runs to its end; any other code
// throws with SQLite's message.
void TSQLConnection::Execute(std::string_view sql, const TSQLParams& params) {
  sqlite3* db = Handle();
  Statement stmt = Prepare(db, sql, params);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) Throw(db, "");
  }
}

std::vector<TSQLRow> TSQLConnection::Query(std::string_view sql, const TSQLParams& params) {
  sqlite3* db = Handle();
  Statement stmt = Prepare(db, sql, params);
  std::vector<TSQLRow> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) Throw(db, "");
    TSQLRow row;
    const int columns = sqlite3_column_count(stmt.get());
    // Each column is read as text whatever its stored type, in the order of the statement's select
    // list.
    for (int c = 0; c < columns; ++c) row.push_back(ColumnText(stmt.get(), c));
    rows.push_back(std::move(row));
  }
}

// "immediate" takes the write lock at the start, so a competing writer makes the transaction fail
// here rather than at a later write.
void TSQLConnection::StartTransaction() { Execute("begin immediate"); }

void TSQLConnection::Commit() { Execute("commit"); }

// Errors are ignored and nothing throws, since TSQLTransaction's destructor calls this; autocommit
// 0 means a transaction is still open.
void TSQLConnection::Rollback() noexcept {
  // After a failed commit SQLite may already have rolled back by itself.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
}

bool TSQLConnection::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// The tables come before kInsertBalanceRow, which needs t_balance; that insert adds row id 1 only
// when it is missing, so running the whole list on every connect changes nothing the second time.
void RunSetupStatements(TSQLConnection& connection) {
  connection.Execute(sql::kCreateHistory);
  connection.Execute(sql::kCreateResult);
  connection.Execute(sql::kCreateBalance);
  connection.Execute(sql::kInsertBalanceRow);
  connection.Execute(sql::kCreateUnreported);
  connection.Execute(sql::kCreateUnanswered);
  connection.Execute(sql::kCreateIncoming);
}

// New requests always start at status 0; msgId is the primary key, so a repeated msgId fails the
// insert and throws.
void InsertHistory(TSQLConnection& connection, std::u16string_view msgId,
                   std::u16string_view sender, std::u16string_view mobiles,
                   std::u16string_view msg, std::u16string_view cookie, std::int32_t timex) {
  connection.Execute(sql::kInsertHistory, {{":msgId", std::u16string(msgId)},
                                           {":sender", std::u16string(sender)},
                                           {":mobiles", std::u16string(mobiles)},
                                           {":msg", std::u16string(msg)},
                                           {":cookie", std::u16string(cookie)},
                                           {":status", std::int32_t{0}},
                                           {":timex", timex}});
}

// The test is strictly greater than 30: a request stored at timex 100 is returned for now 131, not
// for now 130.
std::vector<TWaitingRow> SelectWaiting(TSQLConnection& connection, std::int32_t now) {
  std::vector<TWaitingRow> waiting;
  for (auto& row : connection.Query(sql::kSelectWaiting, {{":timex", now}}))
    waiting.push_back({std::move(row.at(0)), std::move(row.at(1))});
  return waiting;
}

void SetStatusDone(TSQLConnection& connection, std::u16string_view msgId) {
  connection.Execute(sql::kSetStatusDone, {{":msgId", std::u16string(msgId)}});
}

// msgId is t_history's primary key, so there is at most one row.
std::optional<TSenderCookie> SelectSenderCookie(TSQLConnection& connection,
                                                std::u16string_view msgId) {
  auto rows = connection.Query(sql::kSelectSenderCookie, {{":msgId", std::u16string(msgId)}});
  if (rows.empty()) return std::nullopt;
  return TSenderCookie{std::move(rows[0].at(0)), std::move(rows[0].at(1))};
}

void InsertResult(TSQLConnection& connection, std::u16string_view msgId,
                  std::u16string_view mobiles, std::int32_t result, std::int32_t timex) {
  connection.Execute(sql::kInsertResult, {{":msgId", std::u16string(msgId)},
                                          {":mobiles", std::u16string(mobiles)},
                                          {":result", result},
                                          {":timex", timex}});
}

// Touches only row id 1, which RunSetupStatements guarantees exists.
void UpdateBalance(TSQLConnection& connection, std::int32_t balance, std::int32_t timex) {
  connection.Execute(sql::kUpdateBalance, {{":balance", balance}, {":timex", timex}});
}

namespace {

// Accepts an optional leading minus and digits only, no spaces or plus. "-42" builds 42 and then
// negates it; an empty text or a lone "-" gives 0.
std::int64_t ToInt64(const std::u16string& text) {
  std::int64_t value = 0;
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && text[0] == u'-') {
    negative = true;
    i = 1;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') throw EDatabaseError("not a number in a number column");
    value = value * 10 + (text[i] - u'0');
  }
  return negative ? -value : value;
}

}  // namespace

void InsertUnreported(TSQLConnection& connection, std::u16string_view msgId,
                      std::u16string_view mobile, std::int32_t result, std::int32_t timex) {
  connection.Execute(sql::kInsertUnreported, {{":msgId", std::u16string(msgId)},
                                              {":mobile", std::u16string(mobile)},
                                              {":result", result},
                                              {":timex", timex}});
}

// `after` works as a cursor over the row ids. The left join keeps a result whose request row is
// missing, with empty sender and cookie.
std::vector<TUnreportedRow> SelectUnreported(TSQLConnection& connection, std::int64_t after,
                                             std::int32_t limit) {
  std::vector<TUnreportedRow> waiting;
  for (auto& row : connection.Query(sql::kSelectUnreported, {{":after", after}, {":limit", limit}})) {
    TUnreportedRow r;
    r.id = ToInt64(row.at(0));
    r.mobile = std::move(row.at(1));
    r.result = static_cast<std::int32_t>(ToInt64(row.at(2)));
    r.sender = std::move(row.at(3));
    r.cookie = std::move(row.at(4));
    waiting.push_back(std::move(r));
  }
  return waiting;
}

// Removes every row up to and including `id`, so one call clears a whole reported batch, e.g. ids
// 5 to 9 with id 9.
void DeleteUnreported(TSQLConnection& connection, std::int64_t id) {
  connection.Execute(sql::kDeleteUnreported, {{":id", id}});
}

// count(*) always yields one row; the empty check only guards the index.
std::int64_t CountUnreported(TSQLConnection& connection) {
  const auto rows = connection.Query(sql::kCountUnreported);
  return rows.empty() ? 0 : ToInt64(rows[0].at(0));
}

// Any nonzero status counts as done.
std::optional<TRequestRow> SelectRequest(TSQLConnection& connection, std::u16string_view msgId) {
  auto rows = connection.Query(sql::kSelectRequest, {{":msgId", std::u16string(msgId)}});
  if (rows.empty()) return std::nullopt;
  TRequestRow request;
  request.mobiles = std::move(rows[0].at(0));
  request.done = ToInt64(rows[0].at(1)) != 0;
  request.timex = static_cast<std::int32_t>(ToInt64(rows[0].at(2)));
  return request;
}

void InsertUnanswered(TSQLConnection& connection, std::u16string_view msgId,
                      std::u16string_view mobile, std::int32_t timex) {
  connection.Execute(sql::kInsertUnanswered, {{":msgId", std::u16string(msgId)},
                                              {":mobile", std::u16string(mobile)},
                                              {":timex", timex}});
}

// Removes only the oldest matching row, so a mobile stored twice for one request needs two calls.
void DeleteUnanswered(TSQLConnection& connection, std::u16string_view msgId,
                      std::u16string_view mobile) {
  connection.Execute(sql::kDeleteUnanswered, {{":msgId", std::u16string(msgId)},
                                              {":mobile", std::u16string(mobile)}});
}

// Rows come ordered by id, and a request keeps the place of its first row: (A,1), (B,2), (A,3)
// give A with "1;3" and then B with "2".
std::vector<TWaitingRow> SelectUnansweredDue(TSQLConnection& connection, std::int32_t now) {
  std::vector<TWaitingRow> due;
  std::unordered_map<std::u16string, std::size_t> requests;  // msgId -> its place in `due`
  for (auto& row : connection.Query(sql::kSelectUnansweredDue, {{":timex", now}})) {
    const auto [at, added] = requests.try_emplace(row.at(0), due.size());
    if (added)
      due.push_back({std::move(row.at(0)), std::move(row.at(1))});
    else
      due[at->second].mobiles += u";" + row.at(1);
  }
  return due;
}

// sms.id is not bound; the table assigns the id itself.
void InsertIncoming(TSQLConnection& connection, const TIncomingRow& sms, std::int32_t timex) {
  connection.Execute(sql::kInsertIncoming, {{":seqId", sms.seqId},
                                            {":mobile", sms.mobile},
                                            {":receiver", sms.receiver},
                                            {":msg", sms.msg},
                                            {":timex", timex}});
}

// Oldest first by id, so a batch is taken in arrival order.
std::vector<TIncomingRow> SelectIncoming(TSQLConnection& connection, std::int32_t limit) {
  std::vector<TIncomingRow> waiting;
  for (auto& row : connection.Query(sql::kSelectIncoming, {{":limit", limit}})) {
    TIncomingRow r;
    r.id = ToInt64(row.at(0));
    r.seqId = std::move(row.at(1));
    r.mobile = std::move(row.at(2));
    r.receiver = std::move(row.at(3));
    r.msg = std::move(row.at(4));
    waiting.push_back(std::move(r));
  }
  return waiting;
}

// Removes exactly one row, unlike DeleteUnreported, which removes everything up to an id.
void DeleteIncoming(TSQLConnection& connection, std::int64_t id) {
  connection.Execute(sql::kDeleteIncoming, {{":id", id}});
}

std::int64_t CountIncoming(TSQLConnection& connection) {
  const auto rows = connection.Query(sql::kCountIncoming);
  return rows.empty() ? 0 : ToInt64(rows[0].at(0));
}

}  // namespace kivo::relay
