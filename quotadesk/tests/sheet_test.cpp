// The property sheet and the configuration page: page order, saving, the password
// rule, Cancel, and the screenshots of both pages and the busy dialog.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <memory>

#include "build_settings.h"
#include "platform/registry/registry.h"
#include "quotadesk/consoleapp.h"
#include "quotadesk/mainpropertysheet.h"
#include "quotadesk/progressdlg.h"
#include "quotadesk/tests/test_support.h"

namespace kivo::quotadesk::testing {

// Qt test object whose private slots run in order, each against a fresh console folder and
// kivo-scmd that init() creates and cleanup() destroys.
class SheetTest : public QObject {
  Q_OBJECT

 private:
  // Set up anew for each test by init(); the folder must exist first, because it sets KIVO_EXE_DIR
  // and KIVO_REGISTRY.
  std::unique_ptr<ConsoleFolder> folder_;
  std::unique_ptr<ScmDaemon> scmd_;
  // URLs that the link hook was asked to open, in order.
  QStringList opened_;

  // Builds and shows a sheet whose message boxes fail the test and whose link opens are recorded
  // rather than performed.
  std::unique_ptr<CMainPropertySheet> MakeSheet() {
    ConsoleHooks hooks;
    // Any message box during a test is unexpected, so its text becomes the failure message.
    hooks.messageBox = [](QWidget*, const QString& text) { QFAIL(qPrintable(text)); };
    LinkHooks link;
    link.shellOpen = [this](const QUrl& url) {
      opened_ << url.toString();
      return true;
    };
    auto sheet = std::make_unique<CMainPropertySheet>(SheetCaption(), nullptr, 0, hooks, link);
    sheet->show();
    if (!QTest::qWaitForWindowExposed(sheet.get())) qWarning("sheet not exposed");
    // Stopping the service page's timer keeps its labels fixed; servicePageScreenshot calls
    // OnTimer by hand when it needs an update.
    sheet->m_servicePage.m_timer->stop();
    return sheet;
  }
  // Types characters outside Latin-1, as an input method hands them over.
  static void TypeText(QWidget* w, const QString& text) {
    // Each character goes in as a key event carrying only text, with Key_unknown, which keyClicks
    // cannot produce for these characters.
    for (const QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(w, &press);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(w, &release);
    }
  }
  // The dialog's controls are found by numeric object names; a missing name returns null and
  // crashes the test at the call site.
  static QLineEdit* Edit(QWidget& w, const char* id) { return w.findChild<QLineEdit*>(QLatin1String(id)); }
  // Shows the configuration page (creating it the first time).
  static CConfigPropPage& ShowConfig(CMainPropertySheet& sheet) {
    sheet.SetActivePage(sheet.Tabs()->indexOf(&sheet.m_configPage));
    return sheet.m_configPage;
  }
  // SCREENSHOT_DIR comes from the build; mkpath creates it if it does not exist yet.
  void SaveScreenshot(QWidget& w, const char* name) {
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    QVERIFY(w.grab().save(QStringLiteral(SCREENSHOT_DIR) + QLatin1Char('/') + QLatin1String(name)));
  }

 private slots:
  // The folder is made before the daemon so the daemon starts after KIVO_EXE_DIR is set, which it
  // then removes from its own environment.
  void init() {
    folder_ = std::make_unique<ConsoleFolder>();
    scmd_ = std::make_unique<ScmDaemon>();
    opened_.clear();
  }
  // Reverse order of init(): the daemon is stopped before its environment folder disappears.
  void cleanup() {
    scmd_.reset();
    folder_.reset();
  }

  void captionIconAndButtons() {
    auto sheet = MakeSheet();
    QCOMPARE(sheet->windowTitle(), QStringLiteral("TavioKivo3.61短信插件服务管理器"));
    const QList<QSize> sizes = sheet->windowIcon().availableSizes();
    QVERIFY(sizes.contains(QSize(32, 32)));
    QVERIFY(sizes.contains(QSize(16, 16)));
    // The sheet starts with this button disabled.
    QVERIFY(!sheet->findChild<QPushButton*>(QStringLiteral("12321"))->isEnabled());
    QCOMPARE(sheet->m_configPage.size(), QSize(408, 322));
  }

  // No file: the configuration page first; once the four values are saved, the service page.
  void pageOrderFollowsTheLoadedValues() {
    {
      auto sheet = MakeSheet();
      QCOMPARE(sheet->GetPage(0), static_cast<CPropertyPage*>(&sheet->m_configPage));
      QCOMPARE(sheet->GetActivePage(), static_cast<CPropertyPage*>(&sheet->m_configPage));
      QCOMPARE(sheet->Tabs()->tabText(0), QStringLiteral("配置信息"));
      QCOMPARE(sheet->Tabs()->tabText(1), QStringLiteral("服务"));
      QVERIFY(!sheet->m_servicePage.HasWindow());
      CConfigPropPage& page = sheet->m_configPage;
      // The server address is left untyped, so the saved value is the default shown in the edit.
      QTest::keyClicks(Edit(page, "1010"), QStringLiteral("/data/sms"));
      QTest::keyClicks(Edit(page, "1012"), QStringLiteral("02188886666"));
      QTest::keyClicks(Edit(page, "1016"), QStringLiteral("secret"));
      // The button named "1" accepts the sheet, as the Accepted result shows.
      sheet->findChild<QPushButton*>(QStringLiteral("1"))->click();
      QCOMPARE(sheet->result(), int(QDialog::Accepted));
    }
    // The inner scope has already destroyed the sheet, so this reads what OK saved.
    QCOMPARE(folder_->Get(u"appsetting", u"password"), u"5E34CA6A7E089EA0A655B12EBE7B5CB1EA");
    QCOMPARE(folder_->Get(u"appsetting", u"serveraddress"), std::u16string(KIVO_DEFAULT_GATEWAY_HOST));
    {
      auto sheet = MakeSheet();
      QCOMPARE(sheet->GetPage(0), static_cast<CPropertyPage*>(&sheet->m_servicePage));
      // The page that is not shown first has no window yet; it is created on first display.
      QVERIFY(!sheet->m_configPage.HasWindow());
    }
    // A present but empty server address puts the configuration page first again.
    folder_->Put(u"appsetting", u"serveraddress", u"");
    // Only the empty server address differs from the second sheet, and it alone decides the order.
    auto third = MakeSheet();
    QCOMPARE(third->GetPage(0), static_cast<CPropertyPage*>(&third->m_configPage));
  }

  void registryFolderCountsForThePageOrder() {
    QCOMPARE(registry::SetString(registry::Root::LocalMachine, u"SOFTWARE\\Morvane\\PeloServer", u"INSTALLDIR",
                                 u"/opt/pelo"),
             registry::kSuccess);
    // The stored empty folder is replaced by the registry value, so all four values count as set.
    folder_->PutComplete();
    folder_->Put(u"appsetting", u"kivoserversmspath", u"");
    auto sheet = MakeSheet();
    QCOMPARE(sheet->GetPage(0), static_cast<CPropertyPage*>(&sheet->m_servicePage));
    // ShowConfig creates the page on demand; its folder edit shows the derived folder.
    QCOMPARE(Edit(ShowConfig(*sheet), "1010")->text(), QStringLiteral("/opt/pelo/SmsMessage"));
  }

  // OK on a sheet that never showed the configuration page keeps what was loaded.
  void okWithoutTheConfigurationPageKeepsTheLoadedValues() {
    folder_->PutComplete();
    folder_->Put(u"appsetting", u"weburl", u"http://keep");
    auto sheet = MakeSheet();
    QCOMPARE(sheet->GetActivePage(), static_cast<CPropertyPage*>(&sheet->m_servicePage));
    sheet->findChild<QPushButton*>(QStringLiteral("1"))->click();
    // The page was never created, yet OK saved all four loaded values and left weburl alone.
    QVERIFY(!sheet->m_configPage.HasWindow());
    QCOMPARE(folder_->Get(u"appsetting", u"kivoserversmspath"), u"/data/sms");
    QCOMPARE(folder_->Get(u"appsetting", u"enterpriseid"), u"02188886666");
    QCOMPARE(folder_->Get(u"appsetting", u"password"), u"5E34CA6A7E089EA0A655B12EBE7B5CB1EA");
    QCOMPARE(folder_->Get(u"appsetting", u"serveraddress"), u"gw.example.test");
    QCOMPARE(folder_->Get(u"appsetting", u"weburl"), u"http://keep");
  }

  void applyKeepsOrReplacesThePassword() {
    folder_->PutComplete();
    auto sheet = MakeSheet();
    CConfigPropPage& page = ShowConfig(*sheet);
    QLineEdit* password = Edit(page, "1016");
    // The edit holds the stored 34-character entry, hidden by password echo.
    QCOMPARE(password->text().size(), 34);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QPushButton* apply = sheet->ApplyButton();

    // Unchanged: the stored digest stays.
    QTest::keyClicks(Edit(page, "1012"), QStringLiteral("9"));
    // A change on any edit enables Apply; a click saves and disables it again.
    QVERIFY(apply->isEnabled());
    apply->click();
    QVERIFY(!apply->isEnabled());
    QCOMPARE(folder_->Get(u"appsetting", u"enterpriseid"), u"021888866669");
    QCOMPARE(folder_->Get(u"appsetting", u"password"), u"5E34CA6A7E089EA0A655B12EBE7B5CB1EA");

    // Cleared: the stored digest stays.
    password->clear();
    // Typing and then deleting marks the page changed while the edit stays empty, so Apply saves
    // with no password text.
    QTest::keyClicks(password, QStringLiteral("x"));
    QTest::keyClick(password, Qt::Key_Backspace);
    QVERIFY(apply->isEnabled());
    apply->click();
    QCOMPARE(folder_->Get(u"appsetting", u"password"), u"5E34CA6A7E089EA0A655B12EBE7B5CB1EA");

    // New: MD5 of its ANSI (GBK) bytes.
    TypeText(password, QStringLiteral("密码"));
    apply->click();
    const std::u16string stored = folder_->Get(u"appsetting", u"password");
    // Only the first 32 characters, the digest, are compared; the last two are the checksum.
    QCOMPARE(QString::fromStdU16String(stored).left(32), QStringLiteral("D2293E30F0C964C5F6242486AA8A483C"));
    // The edit keeps the typed text; a further save stores the same digest again.
    QCOMPARE(password->text(), QStringLiteral("密码"));
    apply->click();
    // Saving the unchanged edit again hashes the same text and stores the same entry.
    QCOMPARE(folder_->Get(u"appsetting", u"password"), stored);
  }

  void cancelSavesNothing() {
    folder_->PutComplete();
    auto sheet = MakeSheet();
    CConfigPropPage& page = ShowConfig(*sheet);
    // The edit is cleared first so the typed text replaces the loaded address instead of being
    // appended to it.
    Edit(page, "1017")->clear();
    QTest::keyClicks(Edit(page, "1017"), QStringLiteral("other.example"));
    QTest::keyClicks(Edit(page, "1016"), QStringLiteral("new"));
    // The button named "2" rejects the sheet, and neither edited value reaches the file.
    sheet->findChild<QPushButton*>(QStringLiteral("2"))->click();
    QCOMPARE(sheet->result(), int(QDialog::Rejected));
    QCOMPARE(folder_->Get(u"appsetting", u"serveraddress"), u"gw.example.test");
    QCOMPARE(folder_->Get(u"appsetting", u"password"), u"5E34CA6A7E089EA0A655B12EBE7B5CB1EA");
  }

  // Values typed on the configuration page count once the user has left it.
  void valuesTypedThenLeftAreSavedFromTheServicePage() {
    folder_->PutComplete();
    auto sheet = MakeSheet();
    CConfigPropPage& page = ShowConfig(*sheet);
    Edit(page, "1012")->clear();
    QTest::keyClicks(Edit(page, "1012"), QStringLiteral("777"));
    // Switching away from the page before OK, which is then clicked on the service page.
    sheet->SetActivePage(sheet->Tabs()->indexOf(&sheet->m_servicePage));
    sheet->findChild<QPushButton*>(QStringLiteral("1"))->click();
    QCOMPARE(folder_->Get(u"appsetting", u"enterpriseid"), u"777");
  }

  // A paste keeps the text up to its first line break: nothing after it reaches the file.
  void pastedLineBreaksStayOutOfTheFile() {
    folder_->PutComplete();
    auto sheet = MakeSheet();
    CConfigPropPage& page = ShowConfig(*sheet);
    const struct {
      const char* id;
      bool replace;
      QString pasted;
      QString kept;
    } cases[] = {
        {"1012", true, QStringLiteral("abc\n[smsconn]\nsuccess=1"), QStringLiteral("abc")},
        {"1017", false, QStringLiteral("\r\nweburl=http://evil"), QStringLiteral("gw.example.test")},
        {"1010", true, QStringLiteral("/srv/sms\r[smsbalance]\rresult=x"), QStringLiteral("/srv/sms")},
    };
    for (const auto& c : cases) {
      QLineEdit* edit = Edit(page, c.id);
      edit->setFocus();
      // For 1017 nothing is selected, so the paste is appended; the pasted text starts with a line
      // break, so nothing is kept and the address is unchanged.
      if (c.replace) edit->selectAll();
      QApplication::clipboard()->setText(c.pasted);
      QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
      QCOMPARE(edit->text(), c.kept);
    }
    // Apply is enabled by the edits that changed.
    QVERIFY(sheet->ApplyButton()->isEnabled());
    sheet->ApplyButton()->click();
    QCOMPARE(folder_->Get(u"appsetting", u"enterpriseid"), u"abc");
    QCOMPARE(folder_->Get(u"appsetting", u"serveraddress"), u"gw.example.test");
    QCOMPARE(folder_->Get(u"appsetting", u"kivoserversmspath"), u"/srv/sms");
    // None of the lines that followed a break became a key or a section.
    QCOMPARE(folder_->Get(u"appsetting", u"weburl"), u"<absent>");
    QCOMPARE(folder_->Get(u"smsconn", u"success"), u"<absent>");
    QCOMPARE(folder_->Get(u"smsbalance", u"result"), u"<absent>");
  }

  void configurationPageShowsTheFile() {
    folder_->Put(u"appsetting", u"enterpriseid", u"123");
    auto sheet = MakeSheet();
    CConfigPropPage& page = sheet->m_configPage;
    QCOMPARE(sheet->GetActivePage(), static_cast<CPropertyPage*>(&page));
    // With no serveraddress key the edit shows the default host.
    QCOMPARE(Edit(page, "1017")->text(), QString::fromUtf16(KIVO_DEFAULT_GATEWAY_HOST));  // no key: default
    QCOMPARE(Edit(page, "1016")->text(), QString());
    QCOMPARE(Edit(page, "1012")->text(), QStringLiteral("123"));
    SaveScreenshot(*sheet, "quotadesk-config-page.png");

    folder_->Put(u"appsetting", u"serveraddress", u"");
    auto second = MakeSheet();
    // A present but empty key shows an empty edit, not the default.
    QCOMPARE(Edit(second->m_configPage, "1017")->text(), QString());
  }

  void everyEditEnablesApplyNow() {
    // A fresh sheet for each edit, so Apply starts disabled each time; with no file the
    // configuration page is already shown.
    for (const char* id : {"1010", "1012", "1016", "1017"}) {
      auto sheet = MakeSheet();
      QVERIFY(!sheet->ApplyButton()->isEnabled());
      QTest::keyClicks(Edit(sheet->m_configPage, id), QStringLiteral("a"));
      QVERIFY2(sheet->ApplyButton()->isEnabled(), id);
    }
  }

  void tabOrderRunsFromTheEnterpriseNumberToTheFolder() {
    auto sheet = MakeSheet();
    // The window must be active for focus and Tab to move between edits.
    sheet->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(sheet.get()));
    CConfigPropPage& page = sheet->m_configPage;
    Edit(page, "1012")->setFocus();
    QStringList order;
    for (int i = 0; i < 3; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, (QStringList{QStringLiteral("1016"), QStringLiteral("1017"), QStringLiteral("1010")}));
  }

  void linkOpensTheOperatorsLoginPage() {
    folder_->PutComplete();
    auto sheet = MakeSheet();
    CConfigPropPage& page = ShowConfig(*sheet);
    CLinkStatic* link = page.findChild<CLinkStatic*>(QStringLiteral("1034"));
    QCOMPARE(link->text(), QStringLiteral("访问网站(可以通过网站查询余额,修改密码)"));
    // The link target is the default host on port 8081, not the stored server address.
    const QString url = QStringLiteral("http://") + QString::fromUtf16(KIVO_DEFAULT_GATEWAY_HOST) +
                        QStringLiteral(":8081/kivosms/login.jsp");
    QCOMPARE(link->toolTip(), url);
    // Clicking at (4,4) lands on the link's text.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(4, 4));
    QCOMPARE(opened_, QStringList{url});
    // A click also marks the link as visited.
    QVERIFY(link->m_visited);
  }

  // The service page on a running service with the library's connection and balance.
  void servicePageScreenshot() {
    FakeService service(scmd_->Root() + QStringLiteral("/control"));
    QVERIFY(service.StartNow());
    // Starting is asynchronous, so the test polls until the manager reports the service as
    // running.
    QVERIFY(WaitFor([] { return QueryStatus().dwCurrentState == scm::SERVICE_RUNNING; }));
    folder_->PutComplete();
    folder_->Put(u"smsconn", u"result", u"已连接短信网关 gw.example.test");
    folder_->Put(u"smsconn", u"success", u"1");
    folder_->Put(u"smsbalance", u"result", u"短信余额: 1000 条");
    auto sheet = MakeSheet();
    CServicePropPage& page = sheet->m_servicePage;
    QCOMPARE(sheet->GetActivePage(), static_cast<CPropertyPage*>(&page));
    // The timer was stopped in MakeSheet, so one tick is run by hand, and the events it posts are
    // delivered before the labels are read.
    page.OnTimer();
    QCoreApplication::sendPostedEvents(&page);
    // The status label joins the running state with the stored connection result.
    QCOMPARE(page.findChild<QLabel*>(QStringLiteral("1006"))->text(),
             QStringLiteral("服务正在运行(已连接短信网关 gw.example.test)"));
    QCOMPARE(page.findChild<QLabel*>(QStringLiteral("1007"))->text(), QStringLiteral("短信余额: 1000 条"));
    SaveScreenshot(*sheet, "quotadesk-service-page.png");
  }

  // The application runs the sheet modally and ends when it closes.
  void applicationRunsTheSheetUntilItCloses() {
    QString caption;
    QTimer poll;
    // Every 10 ms looks for the modal sheet that InitInstance opens, reads its caption and cancels
    // it; the timer stops at the first match so Cancel is clicked once.
    connect(&poll, &QTimer::timeout, this, [&] {
      auto* sheet = qobject_cast<CMainPropertySheet*>(QApplication::activeModalWidget());
      if (!sheet) return;
      poll.stop();
      caption = sheet->windowTitle();
      sheet->findChild<QPushButton*>(QStringLiteral("2"))->click();
    });
    poll.start(10);
    // InitInstance returns false once the modal sheet has closed.
    QVERIFY(!theApp.InitInstance());
    QCOMPARE(caption, QStringLiteral("TavioKivo3.61短信插件服务管理器"));
    QVERIFY(!QFile::exists(QString::fromStdString(folder_->Ini().string())));  // Cancel saved nothing
  }

  void busyDialogScreenshot() {
    QWidget parent;
    CProgressDlg dlg(&parent);
    // Runs once DoModal's event loop has started: four steps, then after 50 ms a screenshot and
    // the done message.
    QTimer::singleShot(0, &dlg, [&] {
      for (int i = 0; i < 4; ++i) dlg.StepProgress();
      QTimer::singleShot(50, &dlg, [&] {
        SaveScreenshot(dlg, "quotadesk-busy.png");
        dlg.PostProgressDone();
      });
    });
    QTimer bound;
    bound.setSingleShot(true);
    // If PostProgressDone never ends the dialog, after 10 s it ends with -1 and the comparison
    // fails instead of hanging.
    connect(&bound, &QTimer::timeout, &dlg, [&] { dlg.done(-1); });
    bound.start(10000);
    // PostProgressDone ends the dialog with Accepted.
    QCOMPARE(dlg.DoModal(), int(QDialog::Accepted));
    QVERIFY(QFile::exists(QStringLiteral(SCREENSHOT_DIR "/quotadesk-busy.png")));
  }
};

}  // namespace kivo::quotadesk::testing

// Creates the QApplication the widgets need and runs every private slot of SheetTest.
QTEST_MAIN(kivo::quotadesk::testing::SheetTest)
#include "sheet_test.moc"
