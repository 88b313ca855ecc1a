// The service page's two dialog handlers, as their message-map entries run them: each
// opens its dialog modally, with no parent, on the quota database of the program's
// folder, and returns to the page once the dialog is closed.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <memory>

#include "quotadesk/dialogs/iocontrolsetupdlg.h"
#include "quotadesk/dialogs/iohistorydlg.h"
#include "quotadesk/dialogs/tests/dialog_fixture.h"
#include "quotadesk/quotadb/kivodbhelper.h"
#include "quotadesk/serviceproppage.h"

namespace kivo::quotadesk::test {

namespace {

// The organisation of the sample server, as the quota database holds it after a sync.
const QString kOrganisation = QStringLiteral(u"系统组织构架(0)[总公司(1)[研发部(2)[测试组(3)] O'Brien Sales(4)] 市场部(5)]");

// Counts widgets of type Dialog among all the application's widgets, hidden ones included. A count
// of 0 after a handler therefore means the dialog was destroyed, not merely hidden.
template <typename Dialog>
int LiveCount() {
  int count = 0;
  for (QWidget* w : QApplication::allWidgets()) count += qobject_cast<Dialog*>(w) != nullptr;
  return count;
}

}  // namespace

// QtTest runs init before and cleanup after each private slot. Every test therefore gets its own
// database folders, its own empty service-manager folder and a freshly created page.
class PageDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void permissionSetupRunsItsDialogModally();
  void historyQueryRunsItsDialogModally();

 private:
  // Calls `handler` and, once a modal dialog of type Dialog is up, runs `inspect` on it
  // (which closes it). The number of such dialogs seen; a bound closes a dialog that
  // `inspect` leaves open.
  template <typename Dialog>
  int RunHandler(const std::function<void()>& handler, const std::function<void(Dialog&)>& inspect);
  // Exec's empty result counts as success. A failing QCOMPARE only returns from this helper, and
  // the calling test goes on running.
  void Sql(const std::string& sql) { QCOMPARE(Exec(folders_->QuotaDb(), sql), std::string()); }
  // mkpath comes first because saving the grabbed image fails when its folder does not exist.
  static void SaveScreenshot(QWidget& w, const char* name) {
    QVERIFY(QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR)));
    QVERIFY(w.grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/") + QLatin1String(name)));
  }

  std::unique_ptr<DatabaseFolders> folders_;
  std::unique_ptr<QTemporaryDir> noManager_;
  std::unique_ptr<CServicePropPage> page_;
};

void PageDialogsTest::init() {
  folders_ = std::make_unique<DatabaseFolders>();
  QVERIFY(folders_->ok());
  // No service manager: the page shows nothing of the service; the handlers need none.
  noManager_ = std::make_unique<QTemporaryDir>();
  ::setenv("KIVO_SCM_DIR", noManager_->path().toLocal8Bit().constData(), 1);
  // Fills the quota database's organisation, which both dialogs show as their tree and which
  // kOrganisation describes.
  quotadb::KivoDbHelper().SyncOrganization();
  page_ = std::make_unique<CServicePropPage>();
  page_->show();
  page_->EnsureCreated();
  // With the page's own timer stopped, no periodic refresh runs inside the dialogs' nested event
  // loops.
  page_->m_timer->stop();
  // Waiting for the page to be exposed lets the modal dialogs open over a window that is actually
  // shown.
  QVERIFY(QTest::qWaitForWindowExposed(page_.get()));
}

// The page, created on the folders' database, is destroyed first. The folders go next, and the
// temporary service-manager folder goes last.
void PageDialogsTest::cleanup() {
  page_.reset();
  folders_.reset();
  noManager_.reset();
}

template <typename Dialog>
int PageDialogsTest::RunHandler(const std::function<void()>& handler, const std::function<void(Dialog&)>& inspect) {
  int seen = 0;
  QTimer poll;
  // handler() blocks in the dialog's own event loop until the dialog closes, so this timer fires
  // inside that loop. The lambda captures poll and seen by reference, which stay alive because
  // RunHandler does not return before then.
  connect(&poll, &QTimer::timeout, this, [&] {
    auto* dlg = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    // Skips ticks before the dialog is shown and ticks where the active modal widget is some other
    // type, such as a message box.
    if (!dlg || !dlg->isVisible()) return;
    // Stopping before inspect keeps the nested event loops of Settle and QTest clicks from calling
    // inspect a second time.
    poll.stop();
    ++seen;
    inspect(*dlg);
  });
  QTimer bound;
  bound.setSingleShot(true);
  // After 60000 ms the bound rejects a Dialog still up, so a test that forgets to close it ends
  // instead of hanging. It also stops being active, which the check below reports.
  connect(&bound, &QTimer::timeout, this, [] {
    if (auto* dlg = qobject_cast<Dialog*>(QApplication::activeModalWidget())) dlg->reject();
  });
  poll.start(10);
  bound.start(60000);
  handler();
  // QVERIFY2 returns without a value on failure, which an int function cannot do. The immediately
  // invoked lambda takes that return, and QtTest still records the failure.
  [&] { QVERIFY2(bound.isActive(), "the dialog was not closed by the test"); }();
  return seen;
}

void PageDialogsTest::permissionSetupRunsItsDialogModally() {
  QCOMPARE(LiveCount<CIoControlSetupDlg>(), 0);
  // With no service manager the page's button for this dialog is disabled, so the handler is
  // called directly instead of by a click.
  QVERIFY(!page_->findChild<QPushButton*>(QStringLiteral("1016"))->isEnabled());
  QString tree, caption;
  bool modal = false, parentless = false;
  const int seen = RunHandler<CIoControlSetupDlg>([this] { page_->OnPermissionSetup(); }, [&](CIoControlSetupDlg& dlg) {
    modal = dlg.isModal() && dlg.windowModality() == Qt::ApplicationModal;
    parentless = dlg.parentWidget() == nullptr;
    Settle();
    auto* treeCtl = Ctl<QTreeWidget>(&dlg, "1012");
    tree = TreeText(treeCtl);
    // Selecting department 2 fills the member table (1017). Clicking column 2 of its second row
    // then selects a member, and label 1029 shows that member.
    treeCtl->setCurrentItem(FindDept(treeCtl, 2));
    Settle();
    auto* members = Ctl<QTableWidget>(&dlg, "1017");
    // The guard keeps item(1, 2) from being used when the table has fewer than two rows.
    if (members->rowCount() > 1) {
      QTest::mouseClick(members->viewport(), Qt::LeftButton, {},
                        members->visualItemRect(members->item(1, 2)).center());
      Settle();
    }
    caption = Ctl<QLabel>(&dlg, "1029")->text();
    SaveScreenshot(dlg, "quotadesk-page-permission.png");
    QTest::mouseClick(Ctl<QPushButton>(&dlg, "2"), Qt::LeftButton);  // "退出"
  });
  QCOMPARE(seen, 1);
  QVERIFY(modal);
  QVERIFY(parentless);
  QCOMPARE(tree, kOrganisation);
  QCOMPARE(caption, QStringLiteral(u"员工:王五(5)"));
  // Back on the page: the dialog is gone.
  QCOMPARE(LiveCount<CIoControlSetupDlg>(), 0);
  QVERIFY(page_->isVisible());
  QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void PageDialogsTest::historyQueryRunsItsDialogModally() {
  // Two sent, uncleared messages for users 2 and 5. The row with the later timex is expected first
  // in the recipient list.
  Sql("insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) values"
      "(2, '13800000002', '张三', '会议改到三点', 'u1', '2024-03-05 09:03:07', 1, 0),"
      "(5, '13800000005', '王五', '余额提醒', 'u2', '2024-03-06 10:00:00', 1, 0)");
  QVERIFY(!page_->findChild<QPushButton*>(QStringLiteral("1017"))->isEnabled());
  QString tree, details;
  QStringList recipients;
  bool modal = false, parentless = false;
  const int seen = RunHandler<CIoHistoryDlg>([this] { page_->OnHistoryQuery(); }, [&](CIoHistoryDlg& dlg) {
    modal = dlg.isModal() && dlg.windowModality() == Qt::ApplicationModal;
    parentless = dlg.parentWidget() == nullptr;
    Settle();
    tree = TreeText(Ctl<QTreeWidget>(&dlg, "1012"));
    auto* list = Ctl<QTableWidget>(&dlg, "1033");
    for (int r = 0; r < list->rowCount(); ++r) recipients << list->item(r, 0)->text();
    // Clicking the first row fills the detail fields 1030, 1031 and 1032 with that record, which
    // is user 5's here.
    if (list->rowCount() > 0) {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0, 2)).center());
      Settle();
    }
    details = Ctl<QLineEdit>(&dlg, "1030")->text() + QStringLiteral(" / ") + Ctl<QLineEdit>(&dlg, "1031")->text() +
              QStringLiteral(" / ") + Ctl<QPlainTextEdit>(&dlg, "1032")->toPlainText();
    SaveScreenshot(dlg, "quotadesk-page-history.png");
    // Escape closes the dialog through its reject path, not through a button.
    QTest::keyClick(&dlg, Qt::Key_Escape);
  });
  QCOMPARE(seen, 1);
  QVERIFY(modal);
  QVERIFY(parentless);
  QCOMPARE(tree, kOrganisation);
  QCOMPARE(recipients, (QStringList{QStringLiteral("13800000005"), QStringLiteral("13800000002")}));
  QCOMPARE(details, QStringLiteral(u"王五(5) / 13800000005 / 余额提醒"));
  QCOMPARE(LiveCount<CIoHistoryDlg>(), 0);
  QVERIFY(page_->isVisible());
  QVERIFY(QApplication::activeModalWidget() == nullptr);
}

}  // namespace kivo::quotadesk::test

// RunTests comes from the dialog fixture header and runs the slots of this test object.
int main(int argc, char** argv) {
  kivo::quotadesk::test::PageDialogsTest test;
  return kivo::quotadesk::test::RunTests(&test, argc, argv);
}

#include "page_dialogs_test.moc"
