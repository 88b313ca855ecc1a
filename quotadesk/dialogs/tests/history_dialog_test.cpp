// The history dialog on real quota and server databases.
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "quotadesk/dialogs/dialoglocks.h"
#include "quotadesk/dialogs/iocontrolsetupdlg.h"
#include "quotadesk/dialogs/iohistorydlg.h"
#include "quotadesk/dialogs/tests/dialog_fixture.h"

namespace kivo::quotadesk::test {

// Runs the history dialog against fresh copies of the databases for each test case.
class HistoryDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void templateAndStart();
  void rootShowsEveryRowNewestFirst();
  void departmentWithoutSubDepartments();
  void emptyHistory();
  void clickFillsDetails();
  void clickBelowRowsAndFocusLoss();
  void tabLeavesTheListAndTheTree();
  void quickChangesEndWithTheLast();
  void emptyDepartmentTable();
  void historyLoadWaitsForHistoryListLock();
  void resultsAfterTheEndAreDropped();
  void enterEndsTheDialog();
  void screenshot();

 private:
  // The organisation copied from the sample server by the permission dialog's refresh.
  void Sync();
  void AddHistory();
  bool Open();
  QTreeWidget* Tree() const { return Ctl<QTreeWidget>(dlg_.get(), "1012"); }
  QTableWidget* List() const { return Ctl<QTableWidget>(dlg_.get(), "1033"); }
  // "sender / recipient / content" as the three fields show them.
  QString Details() const;
  QStringList ListRows() const;
  void Select(int deptId);
  void ClickRow(int row);
  void ClickBelowRows();
  void Sql(const std::string& sql) { QCOMPARE(Exec(folders_->QuotaDb(), sql), std::string()); }

  std::unique_ptr<DatabaseFolders> folders_;
  std::unique_ptr<CIoHistoryDlg> dlg_;
};

void HistoryDialogTest::init() {
  folders_ = std::make_unique<DatabaseFolders>();
  QVERIFY(folders_->ok());
}

// The dialog goes first, so its channel is closed before the folders' destructor settles the
// remaining workers and the files are removed.
void HistoryDialogTest::cleanup() {
  dlg_.reset();
  folders_.reset();
}

// The first Settle lets the setup dialog's start-up loads finish before the refresh is clicked;
// the second lets the refresh copy the organisation into the quota database.
void HistoryDialogTest::Sync() {
  CIoControlSetupDlg setup;
  setup.show();
  Settle();
  QTest::mouseClick(Ctl<QPushButton>(&setup, "1013"), Qt::LeftButton);
  Settle();
  // The sample server has five departments, so five rows in kivoio_dept show that the copy is
  // complete.
  QCOMPARE(Rows(folders_->QuotaDb(), "select count(*) from kivoio_dept"), std::vector<std::string>{"5"});
}

// Six rows in no time order. Their contents name the case each covers: a user unknown to the
// organisation (99), one in no department (6), an inactive user (3), and a row already cleared
// (user 5, isclear 1).
void HistoryDialogTest::AddHistory() {
  struct Row {
    int userid;
    const char* to;
    const char* from;
    const char* content;
    const char* timex;
    int isclear;
  };
  const Row rows[] = {
      {2, "13800000002", "张三", "hello", "2024-03-05 09:03:07", 0},
      {99, "13800000099", "old", "gone user", "2024-03-01 12:00:00", 0},
      {5, "13800000005", "王五", "第二条", "2024-03-06 10:00:00", 1},
      {3, "13800000003", "李四", "inactive", "2024-03-04 08:00:00", 0},
      {6, "13800000006", "赵六", "no department", "2024-03-07 23:59:59", 0},
      {1, "13800000001", "管理员", "top", "2024-03-02 00:00:00", 0},
  };
  // Values go straight into the SQL text; none of them contains a quote.
  for (const Row& r : rows) {
    Sql(std::string("insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) "
                    "values(") +
        std::to_string(r.userid) + ", '" + r.to + "', '" + r.from + "', '" + r.content + "', 'u', '" + r.timex +
        "', 1, " + std::to_string(r.isclear) + ")");
  }
}

// Waiting for activation lets the focus and key tests work. Settle then delivers the history load
// started by the tree's first selection.
bool HistoryDialogTest::Open() {
  dlg_ = std::make_unique<CIoHistoryDlg>();
  dlg_->show();
  dlg_->activateWindow();
  if (!QTest::qWaitForWindowActive(dlg_.get())) return false;
  Settle();
  return true;
}

QString HistoryDialogTest::Details() const {
  return Ctl<QLineEdit>(dlg_.get(), "1030")->text() + " / " + Ctl<QLineEdit>(dlg_.get(), "1031")->text() + " / " +
         Ctl<QPlainTextEdit>(dlg_.get(), "1032")->toPlainText();
}

// Reads every cell, relying on OnHistoryRows having set an item in each of the five columns.
QStringList HistoryDialogTest::ListRows() const {
  QStringList rows;
  for (int r = 0; r < List()->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < List()->columnCount(); ++c) cells << List()->item(r, c)->text();
    rows << cells.join(QLatin1Char('|'));
  }
  return rows;
}

void HistoryDialogTest::Select(int deptId) {
  QTreeWidgetItem* item = FindDept(Tree(), deptId);
  QVERIFY(item);
  Tree()->setCurrentItem(item);
  Settle();
}

void HistoryDialogTest::ClickRow(int row) {
  QVERIFY(row < List()->rowCount());
  // The click lands on the centre of the row's column 2 cell, in viewport coordinates, where the
  // dialog's viewport filter sees the left-button release.
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, List()->visualItemRect(List()->item(row, 2)).center());
  Settle();
}

void HistoryDialogTest::ClickBelowRows() {
  // A point 20 pixels from the left and 4 above the viewport's bottom lies beyond the last row,
  // which the next line checks.
  const QPoint below(20, List()->viewport()->height() - 4);
  QVERIFY(!List()->indexAt(below).isValid());
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, below);
  Settle();
}

// Times appear without leading zeros: "2024-03-05 09:03:07" as inserted is expected as "2024-3-5
// 9:3:7".
const QString kRow6 = QStringLiteral(u"13800000006|6|赵六|2024-3-7 23:59:59|no department");
const QString kRow5 = QStringLiteral(u"13800000005|5|王五|2024-3-6 10:0:0|第二条");
const QString kRow2 = QStringLiteral(u"13800000002|2|张三|2024-3-5 9:3:7|hello");
const QString kRow3 = QStringLiteral(u"13800000003|3|李四|2024-3-4 8:0:0|inactive");
const QString kRow1 = QStringLiteral(u"13800000001|1|管理员|2024-3-2 0:0:0|top");
const QString kRow99 = QStringLiteral(u"13800000099|99|old|2024-3-1 12:0:0|gone user");

// Geometry is checked before show because BuildTemplate runs in the constructor. For example, the
// list's 129, 7, 262, 169 dialog units become 194, 11, 393, 275 pixels.
void HistoryDialogTest::templateAndStart() {
  Sync();
  dlg_ = std::make_unique<CIoHistoryDlg>();
  QCOMPARE(dlg_->windowTitle(), QStringLiteral(u"发送历史记录"));
  QCOMPARE(dlg_->size(), QSize(597, 423));
  QCOMPARE(List()->geometry(), QRect(194, 11, 393, 275));
  QCOMPARE(Tree()->geometry(), QRect(11, 11, 173, 400));
  QCOMPARE(Ctl<QLineEdit>(dlg_.get(), "1030")->geometry(), QRect(252, 315, 99, 21));
  QCOMPARE(Ctl<QLineEdit>(dlg_.get(), "1031")->geometry(), QRect(411, 315, 99, 21));
  QCOMPARE(Ctl<QPlainTextEdit>(dlg_.get(), "1032")->geometry(), QRect(252, 341, 324, 59));
  QVERIFY(Ctl<QLineEdit>(dlg_.get(), "1030")->isReadOnly());
  QVERIFY(Ctl<QLineEdit>(dlg_.get(), "1031")->isReadOnly());
  QVERIFY(Ctl<QPlainTextEdit>(dlg_.get(), "1032")->isReadOnly());
  QStringList labels;
  // Only the three detail labels are QLabels; the group box title is not among them.
  for (const QLabel* label : dlg_->findChildren<QLabel*>()) labels << label->text();
  QCOMPARE(labels, (QStringList{QStringLiteral(u"发信人"), QStringLiteral(u"收信人"), QStringLiteral(u"内容")}));

  // The tree is whole when the dialog first shows; the history comes after.
  dlg_->show();
  // Compared without Settle, because the tree is filled during show and not by a worker.
  QCOMPARE(TreeText(Tree()),
           QStringLiteral(u"系统组织构架(0)[总公司(1)[研发部(2)[测试组(3)] O'Brien Sales(4)] 市场部(5)]"));
  QVERIFY(Tree()->topLevelItem(0)->isSelected());
  QVERIFY(Tree()->topLevelItem(0)->isExpanded());
  QStringList headers;
  QList<int> widths;
  for (int c = 0; c < List()->columnCount(); ++c) {
    headers << List()->horizontalHeaderItem(c)->text();
    widths << List()->columnWidth(c);
  }
  QCOMPARE(headers, (QStringList{QStringLiteral(u"接收手机"), QStringLiteral(u"发送帐号"), QStringLiteral(u"发送人"),
                                 QStringLiteral(u"发送时间"), QStringLiteral(u"发送内容")}));
  QCOMPARE(widths, (QList<int>{80, 70, 60, 100, 96}));
  // Three empty fields joined by " / " give " /  / ".
  QCOMPARE(Details(), QStringLiteral(" /  / "));
}

void HistoryDialogTest::rootShowsEveryRowNewestFirst() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  // Cleared rows, users in no department and users gone from the organisation included.
  QCOMPARE(ListRows(), (QStringList{kRow6, kRow5, kRow2, kRow3, kRow1, kRow99}));
}

void HistoryDialogTest::departmentWithoutSubDepartments() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  Select(1);
  // Department 1 lists only user 1's row.
  QCOMPARE(ListRows(), QStringList{kRow1});
  Select(2);
  // Department 2 gives users 5 and 2 but not user 3, so rows of sub-department 3 are not included.
  QCOMPARE(ListRows(), (QStringList{kRow5, kRow2}));
  Select(3);
  QCOMPARE(ListRows(), (QStringList{kRow5, kRow3}));
  Select(4);
  // Department 4 has a member, but no history row belongs to it.
  QCOMPARE(ListRows(), QStringList());
}

void HistoryDialogTest::emptyHistory() {
  Sync();
  QVERIFY(Open());
  QCOMPARE(List()->rowCount(), 0);
  // With no rows, any point in the viewport misses, so the click takes the clearing path.
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
  Settle();
  QCOMPARE(Details(), QStringLiteral(" /  / "));
}

void HistoryDialogTest::clickFillsDetails() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  ClickRow(1);
  // Row 1 in newest-first order is user 5's row. Its sender reads as the name, then the account in
  // brackets.
  QCOMPARE(Details(), QStringLiteral(u"王五(5) / 13800000005 / 第二条"));
  ClickRow(2);
  QCOMPARE(Details(), QStringLiteral(u"张三(2) / 13800000002 / hello"));
}

void HistoryDialogTest::clickBelowRowsAndFocusLoss() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  ClickRow(0);
  QCOMPARE(Details(), QStringLiteral(u"赵六(6) / 13800000006 / no department"));
  ClickBelowRows();
  QCOMPARE(Details(), QStringLiteral(" /  / "));
  // Clicking beside the rows drops the selection as well as the details.
  QVERIFY(List()->selectionModel()->selectedRows().isEmpty());

  // Focus leaving the list keeps the fields while a row is selected...
  ClickRow(3);
  // The click gave the list focus, which the focus-out checks below depend on.
  QVERIFY(List()->hasFocus());
  Tree()->setFocus(Qt::MouseFocusReason);
  QCOMPARE(Details(), QStringLiteral(u"李四(3) / 13800000003 / inactive"));
  // ...and empties them when none is.
  List()->setFocus(Qt::MouseFocusReason);
  List()->clearSelection();
  Tree()->setFocus(Qt::MouseFocusReason);
  QCOMPARE(Details(), QStringLiteral(" /  / "));
}

// Tab and Shift+Tab move between controls; they never walk the rows of the list.
void HistoryDialogTest::tabLeavesTheListAndTheTree() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  const auto focus = [] { return QApplication::focusWidget(); };
  ClickRow(1);
  QVERIFY(List()->hasFocus());
  QTest::keyClick(List(), Qt::Key_Tab);
  // Tab goes from the list to the tree, leaving row 1 selected and its details in place.
  QCOMPARE(focus(), static_cast<QWidget*>(Tree()));
  QCOMPARE(List()->selectionModel()->selectedRows().size(), 1);
  QCOMPARE(List()->selectionModel()->selectedRows().front().row(), 1);
  QCOMPARE(Details(), QStringLiteral(u"王五(5) / 13800000005 / 第二条"));
  QCOMPARE(ListRows().size(), 6);  // the tree's focus selected nothing new

  List()->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(List(), Qt::Key_Backtab);
  // Shift+Tab goes back from the list to the content box.
  QCOMPARE(focus(), static_cast<QWidget*>(Ctl<QWidget>(dlg_.get(), "1032")));
  QCOMPARE(List()->selectionModel()->selectedRows().front().row(), 1);

  Tree()->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(Tree(), Qt::Key_Tab);
  // From the tree, Tab reaches the sender field.
  QCOMPARE(focus(), static_cast<QWidget*>(Ctl<QWidget>(dlg_.get(), "1030")));
  Tree()->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(Tree(), Qt::Key_Backtab);
  // Shift+Tab reaches the list. The tree's current item stays the root, so no new load starts and
  // the details remain.
  QCOMPARE(focus(), static_cast<QWidget*>(List()));
  QCOMPARE(Tree()->currentItem(), Tree()->topLevelItem(0));
  QCOMPARE(Details(), QStringLiteral(u"王五(5) / 13800000005 / 第二条"));
}

void HistoryDialogTest::quickChangesEndWithTheLast() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  for (int round = 0; round < 3; ++round) {
    // Each setCurrentItem starts a load with a higher number. Settle lets all four finish, but
    // only the last is shown: department 1 after the first pass and department 3 after the second.
    for (int d : {2, 3, 0, 1}) Tree()->setCurrentItem(FindDept(Tree(), d));
    Settle();
    QCOMPARE(ListRows(), QStringList{kRow1});
    for (int d : {1, 0, 2, 3}) Tree()->setCurrentItem(FindDept(Tree(), d));
    Settle();
    QCOMPARE(ListRows(), (QStringList{kRow5, kRow3}));
  }
}

void HistoryDialogTest::emptyDepartmentTable() {
  // Without Sync the quota database has no departments, so the tree is the bare root, left
  // collapsed, and the root still lists every history row.
  AddHistory();
  QVERIFY(Open());
  QCOMPARE(TreeText(Tree()), QStringLiteral(u"系统组织构架(0)"));
  QVERIFY(!Tree()->topLevelItem(0)->isExpanded());
  QCOMPARE(ListRows(), (QStringList{kRow6, kRow5, kRow2, kRow3, kRow1, kRow99}));
}

void HistoryDialogTest::historyLoadWaitsForHistoryListLock() {
  Sync();
  AddHistory();
  {
    // The test thread holds HistoryListLock while the dialog opens, so the load started by the
    // tree waits; 300 ms later the table is still empty.
    daylog::ScopedLock hold(&HistoryListLock);
    dlg_ = std::make_unique<CIoHistoryDlg>();
    dlg_->show();
    QTest::qWait(300);
    QCOMPARE(List()->rowCount(), 0);
  }
  // Once the lock is released the load finishes; QTRY polls for up to 20 seconds for all six rows.
  QTRY_COMPARE_WITH_TIMEOUT(List()->rowCount(), 6, 20000);
}

void HistoryDialogTest::resultsAfterTheEndAreDropped() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  {
    daylog::ScopedLock hold(&HistoryListLock);
    Tree()->setCurrentItem(FindDept(Tree(), 2));  // its load now waits for the lock
    // reject ends the run through done while the load is still blocked.
    dlg_->reject();
  }
  // Settle lets the blocked load finish. Its result is dropped, so the table that LoadHistory
  // emptied stays empty.
  Settle();
  QCOMPARE(List()->rowCount(), 0);
}

void HistoryDialogTest::enterEndsTheDialog() {
  // No database setup is needed, since Enter ends the dialog whatever it shows.
  QVERIFY(Open());
  QTest::keyClick(dlg_.get(), Qt::Key_Return);
  QVERIFY(!dlg_->isVisible());
  // Enter leads to accept, so the result is Accepted.
  QCOMPARE(dlg_->result(), int(QDialog::Accepted));
}

void HistoryDialogTest::screenshot() {
  Sync();
  AddHistory();
  QVERIFY(Open());
  ClickRow(1);
  QCOMPARE(Details(), QStringLiteral(u"王五(5) / 13800000005 / 第二条"));
  QVERIFY(QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR)));
  // The picture shows row 1 selected with its details filled in.
  QVERIFY(dlg_->grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/quotadesk-history.png")));
}

}  // namespace kivo::quotadesk::test

int main(int argc, char** argv) {
  // The test object lives for the whole of qExec inside RunTests.
  kivo::quotadesk::test::HistoryDialogTest test;
  return kivo::quotadesk::test::RunTests(&test, argc, argv);
}

#include "history_dialog_test.moc"
