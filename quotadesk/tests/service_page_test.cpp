// The service page against a kivo-scmd of the test's own: the stand-in service for the
// states, waits and refusals, and Warden running the sample library for the whole road.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quotadesk/progressdlg.h"
#include "quotadesk/serviceproppage.h"
#include "quotadesk/tests/test_support.h"

namespace kivo::quotadesk::testing {

// Records the worker's pauses and runs a clock that only they advance.
struct FakeTime {
  // The lock guards sleeps and ticks: the hooks run on the worker thread, while Sleeps() and
  // tickCount may be read from other threads.
  std::mutex lock;
  std::vector<uint32_t> sleeps;
  // The clock starts at 5000 and moves only by recorded pauses, so the elapsed time the worker
  // sees is exactly the sum of its own waits.
  uint32_t ticks = 5000;
  // Called on the worker thread after each recorded pause.
  std::function<void(std::size_t index)> onSleep;

  // The hooks capture this, so the FakeTime must outlive every worker that uses them.
  ConsoleHooks Hooks(QStringList* boxes = nullptr) {
    ConsoleHooks hooks;
    hooks.sleep = [this](uint32_t ms) {
      std::size_t index;
      {
        std::lock_guard<std::mutex> guard(lock);
        sleeps.push_back(ms);
        ticks += ms;
        index = sleeps.size() - 1;
      }
      // onSleep runs after the lock is released. A callback that blocks therefore does not block
      // tickCount or Sleeps() meanwhile.
      if (onSleep) onSleep(index);
    };
    hooks.tickCount = [this] {
      std::lock_guard<std::mutex> guard(lock);
      return ticks;
    };
    hooks.now = [] { return std::time_t{1600000000}; };
    // Only the box's text is recorded and nothing is shown. A null boxes pointer drops the text.
    hooks.messageBox = [boxes](QWidget*, const QString& text) {
      if (boxes) *boxes << text;
    };
    return hooks;
  }
  // Returns a copy taken under the lock, safe to read while the worker is still adding.
  std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> guard(lock);
    return sleeps;
  }
};

// Counts the status refreshes a page receives.
class StatusCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == kServiceStatusEvent) ++count;
    // Returning false lets the event still reach the page, so counting does not change its
    // behaviour.
    return false;
  }
};

class ServicePageTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<ConsoleFolder> folder_;
  std::unique_ptr<ScmDaemon> scmd_;
  std::unique_ptr<FakeService> service_;

  QString Text(QWidget& page, const char* id) {
    QWidget* w = page.findChild<QWidget*>(QLatin1String(id));
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return QStringLiteral("<none>");
  }
  QPushButton* Button(QWidget& page, const char* id) {
    return page.findChild<QPushButton*>(QLatin1String(id));
  }
  // A page whose dialog is created, with its own 2000 ms timer stopped so that only the
  // test's refreshes run.
  std::unique_ptr<CServicePropPage> MakePage(ConsoleHooks hooks = {}) {
    auto page = std::make_unique<CServicePropPage>(nullptr, std::move(hooks));
    page->show();
    page->EnsureCreated();
    page->m_timer->stop();
    // Delivers the status refresh the page posted while it was created, so its fields reflect the
    // service's state before the test reads them.
    QCoreApplication::sendPostedEvents(page.get());
    return page;
  }
  // Runs `action`, answering with OK every message box it shows; "caption|text" of each.
  // An OK box has exactly that one button.
  static QStringList AnswerBoxes(const std::function<void()>& action) {
    QStringList seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen << box->windowTitle() + QLatin1Char('|') + box->text();
      // Flags any box with more buttons than OK alone, or with no OK button, in the returned list.
      if (box->buttons().size() != 1 || !box->button(QMessageBox::Ok)) seen << QStringLiteral("<not an OK box>");
      box->done(QMessageBox::Ok);
    });
    poll.start(10);
    action();
    return seen;
  }
  // Runs a start or stop click; a bound ends the busy dialog when the worker does not.
  static void ClickAndWait(CServicePropPage& page, const char* id) {
    QTimer bound;
    bound.setSingleShot(true);
    // The bound ends the busy dialog with -1 after 20000 ms. Its context is the dialog, so the
    // connection is dropped if the dialog goes first.
    QObject::connect(&bound, &QTimer::timeout, page.m_progressDlg, [&] { page.m_progressDlg->done(-1); });
    bound.start(20000);
    // The click blocks while the busy dialog runs modally; normally the worker closes it.
    page.findChild<QPushButton*>(QLatin1String(id))->click();
    QVERIFY2(bound.isActive(), "the busy dialog was not closed by the worker");
    // Delivers the status refresh the worker posted to the page, so the texts checked afterwards
    // are up to date.
    QCoreApplication::sendPostedEvents(&page);
  }

 private slots:
  void init() {
    folder_ = std::make_unique<ConsoleFolder>();
    scmd_ = std::make_unique<ScmDaemon>();
    // The fake service's control folder lies inside the daemon's root, which the daemon's reset
    // below removes.
    service_ = std::make_unique<FakeService>(scmd_->Root() + QStringLiteral("/control"));
  }
  void cleanup() {
    // The service goes before the daemon it is registered with, and the daemon before the console
    // folder.
    service_.reset();
    scmd_.reset();
    folder_.reset();
  }

  void showsTheInstalledServiceAndTimer() {
    auto page = MakePage();
    QCOMPARE(Text(*page, "1000"), QStringLiteral("TavioKivo短信插件服务"));
    QCOMPARE(Text(*page, "1001"), QStringLiteral("TavioKivo短信插件服务"));
    QVERIFY(Text(*page, "1002").contains(QStringLiteral(FAKE_SERVICE_BIN)));
    QCOMPARE(Text(*page, "1003"), QStringLiteral("自动启动"));
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务已经停止"));
    QCOMPARE(Text(*page, "1007"), QString());
    QVERIFY(!Button(*page, "1016")->isEnabled());
    QVERIFY(!Button(*page, "1017")->isEnabled());
    QVERIFY(Button(*page, "1004")->isEnabled());
    QVERIFY(!Button(*page, "1005")->isEnabled());
    QCOMPARE(page->m_timer->interval(), 2000);
    // Checks the start button's exact position on the page.
    QCOMPARE(page->findChild<QPushButton*>(QStringLiteral("1004"))->geometry(), QRect(9, 281, 72, 23));
  }

  void startTypeTexts() {
    // Start types 0 and 1 have no text; only 2, 3 and 4 are named.
    QCOMPARE(StartTypeText(0), QString());
    QCOMPARE(StartTypeText(1), QString());
    QCOMPARE(StartTypeText(2), QStringLiteral("自动启动"));
    QCOMPARE(StartTypeText(3), QStringLiteral("手动启动"));
    QCOMPARE(StartTypeText(4), QStringLiteral("服务被禁用"));
    scm::ServiceHandle service = OpenQuotadesk();
    QVERIFY(scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, scm::SERVICE_DEMAND_START,
                                     scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    // The page is made only after the start type is changed, so it shows the new type.
    QCOMPARE(Text(*MakePage(), "1003"), QStringLiteral("手动启动"));
  }

  void statusTextsAndColoursPerState() {
    auto page = MakePage();
    const auto& status = *page->findChild<CStatusStatic*>(QStringLiteral("1006"));
    QVERIFY(service_->StartNow());
    QVERIFY(WaitFor([] { return QueryStatus().dwCurrentState == scm::SERVICE_RUNNING; }));

    // Running without a connection text: no parentheses; no success key: red.
    page->OnServiceStatus();
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在运行"));
    QVERIFY(!Button(*page, "1004")->isEnabled());
    QVERIFY(Button(*page, "1005")->isEnabled());
    // grab() paints the page, and the status control records the colour it painted with in
    // LastColor.
    page->grab();
    QCOMPARE(status.LastColor(), QColor(255, 0, 0));

    folder_->Put(u"smsconn", u"result", u"已连接 %s %d");
    folder_->Put(u"smsconn", u"success", u"1");
    page->OnServiceStatus();
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在运行(已连接 %s %d)"));
    page->grab();
    QCOMPARE(status.LastColor(), QColor(0, 0, 0));
    // Only a success value of "1" gives black; "0" and "2" both give red.
    for (const char16_t* other : {u"0", u"2"}) {
      folder_->Put(u"smsconn", u"success", other);
      QCOMPARE(page->OnCtlColor(), QColor(255, 0, 0));
    }

    // The pending states change the text only; the colour applies to them as well.
    QVERIFY(service_->Report(scm::SERVICE_STOP_PENDING, 1, 0));
    page->OnServiceStatus();
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在停止..."));
    QVERIFY(!Button(*page, "1004")->isEnabled());
    page->grab();
    QCOMPARE(status.LastColor(), QColor(255, 0, 0));
    QVERIFY(service_->Report(scm::SERVICE_START_PENDING, 2, 0));
    page->OnServiceStatus();
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在启动..."));
    QVERIFY(service_->Report(scm::SERVICE_PAUSED, 0, 0));
    page->OnServiceStatus();
    // SERVICE_PAUSED is none of the handled states, so the previous pending text stays.
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在启动..."));  // other states: unchanged
    QVERIFY(service_->Report(scm::SERVICE_STOPPED, 0, 0));
    page->OnServiceStatus();
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务已经停止"));
    QVERIFY(Button(*page, "1004")->isEnabled());
    QVERIFY(!Button(*page, "1005")->isEnabled());
  }

  void startNeedsAllFourLoadedValues() {
    FakeTime time;
    QStringList boxes;
    auto page = MakePage(time.Hooks(&boxes));
    folder_->PutComplete();
    folder_->Put(u"appsetting", u"enterpriseid", u"");
    Button(*page, "1004")->click();
    QCOMPARE(boxes, QStringList{QStringLiteral("请选择【配置信息】页，填写需要连接短信网关的必要信息！")});
    // Every worker begins with a 20 ms pause, so no recorded pause means no worker started.
    QVERIFY(time.Sleeps().empty());  // no worker
    QCOMPARE(QueryStatus().dwCurrentState, scm::SERVICE_STOPPED);
  }

  // The manager answers the start with a placeholder status before the service's own
  // first report; the first wait is taken from it, and the service's report (same
  // checkpoint) is in place before that wait ends.
  static void AwaitOwnReport(FakeTime& time, uint32_t waitHint) {
    // Index 1 is the first wait after the start. Blocking there until the manager reports the
    // service's own wait hint lets the worker's next query see that report, not the placeholder.
    time.onSleep = [waitHint](std::size_t index) {
      if (index == 1) WaitUntil([&] { return QueryStatus().dwWaitHint == waitHint; });
    };
  }
  static void WaitUntil(const std::function<bool()>& condition) {
    // Gives up after 3000 tries of 10 ms, about 30 s, without failing itself; the test's own
    // checks catch it.
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Wait hint 0: polled every 1000 ms, given up after the first wait without progress.
  void waitHintZeroPollsOnceAfterOneSecond() {
    folder_->PutComplete();
    service_->SetStart(scm::SERVICE_START_PENDING, 0, 0);
    FakeTime time;
    AwaitOwnReport(time, 0);
    auto page = MakePage(time.Hooks());
    ClickAndWait(*page, "1004");
    // 20 ms before the manager is opened, then a single 1000 ms wait. The checkpoint has not
    // moved, so the worker gives up, leaving the pending text and a full bar.
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20, 1000}));
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在启动..."));
    QCOMPARE(page->m_progressDlg->m_progress->value(), 100);
  }

  // Wait hint 300000 ms: polls of 10000 ms, given up once 300 s passed without progress.
  void longWaitHintPollsEveryTenSeconds() {
    folder_->PutComplete();
    service_->SetStart(scm::SERVICE_START_PENDING, 0, 300000);
    FakeTime time;
    AwaitOwnReport(time, 300000);
    auto page = MakePage(time.Hooks());
    ClickAndWait(*page, "1004");
    const std::vector<uint32_t> sleeps = time.Sleeps();
    QVERIFY(sleeps.size() > 3);
    QCOMPARE(sleeps[0], 20u);
    // sleeps[1] is left out of the 10000 ms check because the first wait is taken from the
    // manager's placeholder status.
    for (std::size_t i = 2; i < sleeps.size(); ++i) QCOMPARE(sleeps[i], 10000u);
    uint32_t waited = 0;
    for (std::size_t i = 1; i + 1 < sleeps.size(); ++i) waited += sleeps[i];
    QVERIFY(waited <= 300000);                 // still within the hint before the last wait
    QVERIFY(waited + sleeps.back() > 300000);  // past it after the last one
    // PendingWait is a tenth of the hint clamped to 1000..10000 ms: 0 gives 1000, 25000 gives
    // 2500, and 200000 (20000) and 300000 (30000) both give 10000.
    QCOMPARE(PendingWait(0), 1000u);
    QCOMPARE(PendingWait(25000), 2500u);
    QCOMPARE(PendingWait(300000), 10000u);
    QCOMPARE(PendingWait(200000), 10000u);
  }

  // A checkpoint that advances keeps the worker waiting, one bar step per wait.
  void advancingCheckpointKeepsWaiting() {
    folder_->PutComplete();
    service_->SetStart(scm::SERVICE_START_PENDING, 1, 0);
    FakeTime time;
    time.onSleep = [this](std::size_t index) {
      if (index == 0) return;  // the first pause before the manager is opened
      // Waits 1 to 3 report checkpoints 2 to 4, each an advance, and wait 4 reports running. This
      // gives four 1000 ms waits after the initial 20 ms.
      if (index <= 3)
        service_->Report(scm::SERVICE_START_PENDING, static_cast<uint32_t>(index + 1), 0);
      else
        service_->Report(scm::SERVICE_RUNNING, 0, 0);
    };
    auto page = MakePage(time.Hooks());
    QSignalSpy bar(page->m_progressDlg->m_progress, &QProgressBar::valueChanged);
    ClickAndWait(*page, "1004");
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20, 1000, 1000, 1000, 1000}));
    QList<int> values;
    for (const auto& args : bar) values << args.at(0).toInt();
    // Zeros are dropped so that only the bar's forward steps are compared.
    values.removeAll(0);
    QCOMPARE(values, (QList<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务正在运行"));
  }

  // Refused by the manager (service disabled, already running): the busy dialog closes
  // at once and no status refresh is posted.
  void startRefusedClosesAtOnceWithoutRefresh() {
    folder_->PutComplete();
    scm::ServiceHandle service = OpenQuotadesk();
    QVERIFY(scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, scm::SERVICE_DISABLED,
                                     scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    FakeTime time;
    auto page = MakePage(time.Hooks());
    QVERIFY(Button(*page, "1004")->isEnabled());
    StatusCounter counter;
    page->installEventFilter(&counter);
    ClickAndWait(*page, "1004");
    QCoreApplication::processEvents();
    // Only the initial 20 ms pause is recorded: the refused start ends the worker before any wait,
    // and the counter shows no refresh.
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20}));
    QCOMPARE(counter.count, 0);
    QCOMPARE(QueryStatus().dwCurrentState, scm::SERVICE_STOPPED);

    // Already running: the start button is disabled, the handler itself is refused too.
    QVERIFY(scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, scm::SERVICE_DEMAND_START,
                                     scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    QVERIFY(service_->StartNow());
    QVERIFY(WaitFor([] { return QueryStatus().dwCurrentState == scm::SERVICE_RUNNING; }));
    page->OnServiceStatus();
    QVERIFY(!Button(*page, "1004")->isEnabled());
    counter.count = 0;
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, page->m_progressDlg, [&] { page->m_progressDlg->done(-1); });
    bound.start(20000);
    // The handler is called directly because the start button is disabled while running. The
    // second 20 ms pause below shows a worker did start and was refused.
    page->OnStartService();
    QVERIFY(bound.isActive());
    // Delivers anything the worker posted, so a count of 0 means no refresh was sent at all.
    QCoreApplication::processEvents();
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20, 20}));
    QCOMPARE(counter.count, 0);
  }

  void stopOnAStoppedServiceRefreshesAfter200ms() {
    FakeTime time;
    auto page = MakePage(time.Hooks());
    StatusCounter counter;
    page->installEventFilter(&counter);
    QVERIFY(!Button(*page, "1005")->isEnabled());  // only the handler is left to call
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, page->m_progressDlg, [&] { page->m_progressDlg->done(-1); });
    bound.start(20000);
    page->OnStopService();
    QVERIFY(bound.isActive());
    QCoreApplication::processEvents();
    // Even on a stopped service the worker waits 200 ms and then posts exactly one refresh.
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20, 200}));
    QCOMPARE(counter.count, 1);
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务已经停止"));
  }

  void stopWaitsWhileStopPending() {
    QVERIFY(service_->StartNow());
    QVERIFY(WaitFor([] { return QueryStatus().dwCurrentState == scm::SERVICE_RUNNING; }));
    // A wait hint of 5000 gives a 1000 ms poll, since a tenth (500) is below the minimum.
    service_->SetStop(scm::SERVICE_STOP_PENDING, 1, 5000);
    FakeTime time;
    time.onSleep = [this](std::size_t index) {
      // Reporting stopped during the first poll ends the waiting. The 200 ms pause before the
      // refresh follows.
      if (index == 1) service_->Report(scm::SERVICE_STOPPED, 0, 0);
    };
    auto page = MakePage(time.Hooks());
    ClickAndWait(*page, "1005");
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20, 1000, 200}));
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务已经停止"));
  }

  void balanceRequestOnlyWhileRunning() {
    FakeTime time;
    QStringList boxes;
    auto page = MakePage(time.Hooks(&boxes));
    Button(*page, "1018")->click();
    // While the service is stopped the click shows a box and leaves the request key absent.
    QCOMPARE(boxes, QStringList{QStringLiteral("服务还未启动!")});
    QCOMPARE(folder_->Get(u"smsbalance", u"request"), u"<absent>");
    QVERIFY(service_->StartNow());
    QVERIFY(WaitFor([] { return QueryStatus().dwCurrentState == scm::SERVICE_RUNNING; }));
    Button(*page, "1018")->click();
    // While running, the click writes the request value and shows no box.
    QCOMPARE(folder_->Get(u"smsbalance", u"request"), u"00105E5FCD");
    QCOMPARE(boxes.size(), 1);  // no message while running
  }

  // "服务还未启动!" whenever the balance request finds no running service; nothing is
  // written then. The real box, answered as a user would.
  void balanceQueryWithoutARunningServiceShowsTheBox_data() {
    QTest::addColumn<QString>("situation");
    QTest::newRow("stopped") << QStringLiteral("stopped");
    QTest::newRow("start pending") << QStringLiteral("start pending");
    QTest::newRow("not installed") << QStringLiteral("not installed");
    QTest::newRow("service manager unreachable") << QStringLiteral("unreachable");
  }
  void balanceQueryWithoutARunningServiceShowsTheBox() {
    QFETCH(QString, situation);
    auto page = MakePage();
    if (situation == QStringLiteral("start pending")) {
      service_->SetStart(scm::SERVICE_START_PENDING, 1, 30000);
      QVERIFY(service_->StartNow());
      QVERIFY(WaitFor([] { return QueryStatus().dwCurrentState == scm::SERVICE_START_PENDING; }));
    } else if (situation == QStringLiteral("not installed")) {
      QVERIFY(scm::DeleteService(OpenQuotadesk()));
    } else if (situation == QStringLiteral("unreachable")) {
      // With the daemon gone, opening the service manager must fail; the check below confirms it.
      scmd_.reset();
      QVERIFY(!scm::ServiceHandle(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS)));
    }
    const QStringList boxes = AnswerBoxes([&] { Button(*page, "1018")->click(); });
    QCOMPARE(boxes, QStringList{AppName() + QStringLiteral("|服务还未启动!")});
    // The console's ini file was never created, so nothing was written in any of the four
    // situations.
    QVERIFY(!fs::exists(folder_->Ini()));
  }

  void balanceLabelFollowsTheFileAlsoWhileStopped() {
    auto page = MakePage();
    folder_->Put(u"smsbalance", u"result", u"余额 42 条");
    // OnTimer reads the balance result even with the service stopped; the label update arrives as
    // a posted event.
    page->OnTimer();
    QCoreApplication::sendPostedEvents(page.get());
    QCOMPARE(Text(*page, "1007"), QStringLiteral("余额 42 条"));
    // An empty result clears the label.
    folder_->Put(u"smsbalance", u"result", u"");
    page->OnTimer();
    QCoreApplication::sendPostedEvents(page.get());
    QCOMPARE(Text(*page, "1007"), QString());
  }

  // The page goes while its worker still waits: the worker's reports are dropped.
  void pageDestroyedWhileTheWorkerRuns() {
    folder_->PutComplete();
    service_->SetStart(scm::SERVICE_START_PENDING, 1, 0);
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    FakeTime time;
    // The worker blocks in its first wait after the start until the test releases it, with the
    // page already destroyed by then.
    time.onSleep = [&](std::size_t index) {
      if (index != 1) return;
      std::unique_lock<std::mutex> guard(lock);
      cv.wait(guard, [&] { return release; });
    };
    auto page = MakePage(time.Hooks());
    // After 200 ms the busy dialog's button 1009 is clicked, closing the dialog while the worker
    // is still blocked.
    QTimer::singleShot(200, page->m_progressDlg, [&] {
      page->m_progressDlg->findChild<QPushButton*>(QStringLiteral("1009"))->click();
    });
    Button(*page, "1004")->click();  // returns once the dialog was closed with its button
    QCOMPARE(time.Sleeps().size(), std::size_t{2});
    page.reset();
    {
      std::lock_guard<std::mutex> guard(lock);
      release = true;
    }
    cv.notify_all();
    // Joins the worker before lock, cv, release and time leave scope; the blocked worker and its
    // hooks refer to all four.
    CServicePropPage::WaitForWorkers();
    QCoreApplication::processEvents();
    // No pause after the release: the worker made no further wait for the destroyed page.
    QCOMPARE(time.Sleeps(), (std::vector<uint32_t>{20, 1000}));
  }

#if defined(WARDEN_BIN) && defined(SMSCONN_LIB)
  // The whole road: Warden's service running the sample library, started, watched,
  // asked for the balance and stopped from the page with real waits.
  void controlsWardenRunningTheSampleLibrary() {
    // The fake service is removed and its registration deleted, so that Warden can install a
    // service under the same name.
    service_.reset();
    scm::ServiceHandle fake = OpenQuotadesk();
    QVERIFY(scm::DeleteService(fake));
    fake.reset();
    const QString app = folder_->Path();
    QVERIFY(QFile::copy(QStringLiteral(WARDEN_BIN), app + "/Warden"));
    QFile::setPermissions(app + "/Warden", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(QFile::copy(QStringLiteral(SMSCONN_LIB), app + "/smsconn.so"));
    QProcess warden;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KIVO_EXE_DIR"));
    warden.setProcessEnvironment(env);
    // "-i smsconn" installs Warden's service for the copied library. The installer must exit with
    // 0 within 30 s.
    warden.start(app + "/Warden", {QStringLiteral("-i"), QStringLiteral("smsconn")});
    QVERIFY(warden.waitForFinished(30000));
    QCOMPARE(warden.exitCode(), 0);
    folder_->PutComplete();

    auto page = MakePage();
    QCOMPARE(Text(*page, "1000"), QStringLiteral("TavioKivo短信插件服务"));
    QCOMPARE(Text(*page, "1003"), QStringLiteral("自动启动"));
    QCOMPARE(Text(*page, "1006"), QStringLiteral("服务已经停止"));
    ClickAndWait(*page, "1004");
    const QString running = QStringLiteral("服务正在运行(已连接短信网关 gw.example.test (模拟))");
    // The page's timer is stopped, so each try refreshes the status by hand until the connected
    // text appears.
    QVERIFY(WaitFor([&] {
      page->OnServiceStatus();
      return Text(*page, "1006") == running;
    }));
    QCOMPARE(page->OnCtlColor(), QColor(0, 0, 0));
    Button(*page, "1018")->click();
    // Each try runs the timer step and delivers its posted update, until the library's balance
    // answer is shown.
    QVERIFY(WaitFor([&] {
      page->OnTimer();
      QCoreApplication::sendPostedEvents(page.get());
      return Text(*page, "1007") == QStringLiteral("短信余额: 1000 条 (模拟, 第 1 次查询)");
    }));
    ClickAndWait(*page, "1005");
    QVERIFY(WaitFor([&] {
      page->OnServiceStatus();
      return Text(*page, "1006") == QStringLiteral("服务已经停止");
    }));
    QCOMPARE(page->OnCtlColor(), QColor(255, 0, 0));
    // Joins the stop worker before the page and the folders are destroyed at the end of the test.
    CServicePropPage::WaitForWorkers();
  }
#endif
};

}  // namespace kivo::quotadesk::testing

// QTEST_MAIN creates the QApplication the widgets need and runs every private slot, with init and
// cleanup around each one.
QTEST_MAIN(kivo::quotadesk::testing::ServicePageTest)
#include "service_page_test.moc"
