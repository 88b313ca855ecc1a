#pragma once
// Each test case's own quota database (a copy of the delivered kivoioctr.mdb in the
// executable's folder) and server install folder (a copy of the sample kivodb.mdb, found
// through a registry file of the test's own), and helpers to drive the dialogs.
#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QWidget>

#include <string>
#include <vector>

namespace kivo::quotadesk::test {

class DatabaseFolders {
 public:
  DatabaseFolders();
  ~DatabaseFolders();
  DatabaseFolders(const DatabaseFolders&) = delete;
  DatabaseFolders& operator=(const DatabaseFolders&) = delete;

  bool ok() const { return ok_; }
  std::string QuotaDb() const;
  std::string ServerDb() const;

 private:
  QTemporaryDir dir_;
  bool ok_ = false;
};

// Direct SQL on a database file, beside the layer the dialogs use. Exec returns the
// driver's error text, empty on success.
std::string Exec(const std::string& db, const std::string& sql);
// Rows of a query, the columns of a row joined with '|'.
std::vector<std::string> Rows(const std::string& db, const std::string& sql);

// Runs every worker to its end and delivers what they posted, until nothing is left.
void Settle();

// The control with the template id `id`.
template <typename T>
T* Ctl(const QWidget* dialog, const char* id) {
  return dialog->findChild<T*>(QString::fromLatin1(id));
}

// The tree item whose data is the department `id`, or null.
QTreeWidgetItem* FindDept(const QTreeWidget* tree, int id);
// The tree as text: "name(id)" of each item, children in brackets, depth first.
QString TreeText(const QTreeWidget* tree);

// The test runner of one binary: an application named "Quotadesk" and a day log in a
// temporary folder of its own.
int RunTests(QObject* test, int argc, char** argv);

}  // namespace kivo::quotadesk::test

// Readable failures for the rows the tests compare.
namespace QTest {
template <>
inline char* toString(const std::vector<std::string>& rows) {
  QStringList list;
  for (const std::string& row : rows) list << QString::fromStdString(row);
  return toString(QLatin1Char('{') + list.join(QStringLiteral(", ")) + QLatin1Char('}'));
}
}  // namespace QTest
