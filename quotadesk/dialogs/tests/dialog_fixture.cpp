/*
 * Gives each test case its own copies of the quota and server databases, plus helpers to inspect
 * them and the dialogs. DatabaseFolders copies both files into a temporary folder and points the
 * environment and a private registry file at them. It reports ok only if every step succeeded, and
 * its destructor drains workers before the folder is deleted. Exec and Rows reach the files
 * directly through SQLite, Settle delivers what workers posted, and the tree helpers match items
 * by the department id stored under Qt::UserRole.
 */
#include "quotadesk/dialogs/tests/dialog_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <sqlite3.h>
#include <stdlib.h>

#include "platform/registry/registry.h"
#include "quotadesk/dialogs/dialogworkers.h"
#include "warden/daylog/daylog.h"

namespace kivo::quotadesk::test {

DatabaseFolders::DatabaseFolders() {
  // Any failed step returns early and leaves ok_ false, which the tests check before going on.
  if (!dir_.isValid()) return;
  const QString bin = dir_.filePath(QStringLiteral("bin"));
  const QString install = dir_.filePath(QStringLiteral("kivo"));
  // bin receives the quota database and kivo/db the server database, matching the paths that
  // QuotaDb and ServerDb build.
  if (!QDir().mkpath(bin) || !QDir().mkpath(install + QStringLiteral("/db"))) return;
  if (!QFile::copy(QStringLiteral(KIVO_TEST_QUOTA_DB), QString::fromStdString(QuotaDb()))) return;
  if (!QFile::copy(QStringLiteral(KIVO_TEST_SAMPLE_SERVER_DB), QString::fromStdString(ServerDb()))) return;
  // Copies of build outputs may be read-only.
  QFile::setPermissions(QString::fromStdString(QuotaDb()), QFile::ReadOwner | QFile::WriteOwner);
  QFile::setPermissions(QString::fromStdString(ServerDb()), QFile::ReadOwner | QFile::WriteOwner);
  // Qt's environment calls hold the lock QtTest's watchdog thread reads under.
  qputenv("KIVO_EXE_DIR", bin.toLocal8Bit());
  qputenv("KIVO_REGISTRY", dir_.filePath(QStringLiteral("registry.ini")).toLocal8Bit());
  // KIVO_ODBC_CONNECT is removed, so every test starts without it.
  qunsetenv("KIVO_ODBC_CONNECT");
  // ok_ becomes true only here, once the install folder that leads to the server database copy has
  // been recorded.
  ok_ = registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\KivoServer", u"INSTALLDIR",
                            install.toStdU16String()) == registry::kSuccess;
}

DatabaseFolders::~DatabaseFolders() {
  // No worker may still read the folders (or the environment) of this test.
  Settle();
}

std::string DatabaseFolders::QuotaDb() const { return dir_.filePath(QStringLiteral("bin/kivoioctr.mdb")).toStdString(); }

std::string DatabaseFolders::ServerDb() const {
  return dir_.filePath(QStringLiteral("kivo/db/kivodb.mdb")).toStdString();
}

// READWRITE without CREATE makes a missing file fail with "cannot open" rather than create an
// empty database.
std::string Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle, which has to be closed.
    sqlite3_close(h);
    return "cannot open " + db;
  }
  // Waits up to 5 seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(h, 5000);
  char* error = nullptr;
  // sqlite3_exec runs each statement in sql in turn, so one call can carry several statements
  // separated by semicolons; it stops at the first error.
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
  // Success gives the empty string the tests compare against. A failure without message text gives
  // "error".
  std::string message = rc == SQLITE_OK ? "" : (error ? error : "error");
  sqlite3_free(error);
  sqlite3_close(h);
  return message;
}

// Opened read-only. Failures come back as a single row of text, so a failed comparison shows them.
std::vector<std::string> Rows(const std::string& db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"cannot open " + db};
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("bad query: ") + sqlite3_errmsg(h));
    sqlite3_close(h);
    return rows;
  }
  // The loop stops at the first step that does not yield a row, whether the query is done or
  // failed.
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += '|';
      const unsigned char* text = sqlite3_column_text(st, i);
      // A SQL NULL appears as the text NULL. For example, a config row reads "2|1|33|2|0".
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

void Settle() {
  // A delivered result may start the next worker (a tree load selects the root, which
  // loads its members); a few rounds reach the end of every such chain.
  for (int round = 0; round < 8; ++round) {
    WaitForWorkers();
    // sendPostedEvents delivers what workers posted, and processEvents then handles whatever those
    // deliveries queued.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

namespace {
// Checks the item itself before its children, depth first. The first match wins, so a repeated id
// returns the earlier item.
QTreeWidgetItem* FindIn(QTreeWidgetItem* item, int id) {
  if (item->data(0, Qt::UserRole).toInt() == id) return item;
  for (int i = 0; i < item->childCount(); ++i) {
    if (QTreeWidgetItem* found = FindIn(item->child(i), id)) return found;
  }
  return nullptr;
}

QString ItemText(const QTreeWidgetItem* item) {
  QString text = item->text(0) + QLatin1Char('(') + QString::number(item->data(0, Qt::UserRole).toInt()) +
                 QLatin1Char(')');
  // A leaf gives just "name(id)"; a parent appends its children in brackets, for example
  // "研发部(2)[测试组(3)]".
  if (item->childCount() == 0) return text;
  QStringList children;
  for (int i = 0; i < item->childCount(); ++i) children << ItemText(item->child(i));
  return text + QLatin1Char('[') + children.join(QLatin1Char(' ')) + QLatin1Char(']');
}
}  // namespace

QTreeWidgetItem* FindDept(const QTreeWidget* tree, int id) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    if (QTreeWidgetItem* found = FindIn(tree->topLevelItem(i), id)) return found;
  }
  return nullptr;
}

QString TreeText(const QTreeWidget* tree) {
  QStringList top;
  // Top-level items are joined by spaces, as children are.
  for (int i = 0; i < tree->topLevelItemCount(); ++i) top << ItemText(tree->topLevelItem(i));
  return top.join(QLatin1Char(' '));
}

int RunTests(QObject* test, int argc, char** argv) {
  // The application object must exist before any widget, so it is made before any test runs.
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quotadesk"));
  // The day log is made once per process, in the folder KIVO_EXE_DIR names at that time.
  QTemporaryDir logDir;
  // Without a log folder or a logger, the binary returns 2 before running a single test.
  if (!logDir.isValid()) return 2;
  ::setenv("KIVO_EXE_DIR", logDir.path().toLocal8Bit().constData(), 1);
  if (!daylog::EnsureFileLogger()) return 2;
  // qExec runs every private slot of test in turn, calling init before each one and cleanup after
  // it.
  const int rc = QTest::qExec(test, argc, argv);
  // Workers still running after the last test are waited for before app and logDir go out of
  // scope.
  WaitForWorkers();
  return rc;
}

}  // namespace kivo::quotadesk::test
