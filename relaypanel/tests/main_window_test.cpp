// The main window against a real service manager with the stand-in gateway service, a
// real status pipe and real setting.dat files.
#include <QDateTime>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "relaycore/pipes/pipes.h"
#include "relaycore/settings.h"
#include "relaypanel/frmmain.h"
#include "relaypanel/frmsetting.h"
#include "relaypanel/tests/panel_test_support.h"

using namespace kivo::panel;
using namespace kivo::panel::testing;
namespace scm = kivo::scm;
namespace pipes = kivo::pipes;
namespace keys = kivo::relay::keys;

namespace {

// The fixed moment that hooks.now returns for every window, so each log line gets a known stamp;
// Line() spells out the same stamp as text, so the two must change together.
const QDateTime kSixthOfMay(QDate(2013, 5, 6), QTime(14, 3, 7));

// Runs an action soon after each show of the watched window.
class ShowWatcher : public QObject {
 public:
  // The action is copied in and runs once per Show event of whatever object this filter is
  // installed on.
  explicit ShowWatcher(std::function<void()> onShow) : onShow_(std::move(onShow)) {}
  // Returning false lets the Show event go on to the dialog. The zero-delay single shot runs the
  // action from the event loop after the show has finished, not from inside the Show event.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) QTimer::singleShot(0, this, onShow_);
    return false;
  }

 private:
  std::function<void()> onShow_;
};

}  // namespace

// Each test gets a fresh temporary folder, fresh environment variables for the pipe, machine and
// manager folders, and a new setting.dat. The window's waits, clock, dialogs and error boxes are
// replaced through hooks so the tests can record them and step through them.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<ScmDaemon> scmd_;
  std::unique_ptr<FakeService> service_;
  std::filesystem::path settingsPath_;
  // Every millisecond count the window passed to its wait hook, in call order; the tests compare
  // this whole vector.
  std::vector<int> waits_;
  // Runs at each wait of a start or stop sequence, with the wait's number (from 1).
  std::function<void(int)> onWait_;
  // Counts calls of the showAccountDialog hook; no dialog appears while the hook is installed.
  int accountDialogShown_ = 0;
  // Messages the window would have shown in an error box, collected instead of shown.
  QStringList errors_;

  QString Path(const QString& name) const { return dir_->filePath(name); }

  // ScmDaemon points KIVO_SCM_DIR at its own folder while it lives. This overrides the empty
  // "no-scm" folder that init() sets.
  void StartManager() { scmd_ = std::make_unique<ScmDaemon>(Path(QStringLiteral("scm"))); }
  // Starts a manager when none runs yet, so a test can install the service without starting one
  // itself. The service's control folder is "svc".
  void InstallService() {
    if (!scmd_) StartManager();
    service_ = std::make_unique<FakeService>(Path(QStringLiteral("svc")));
  }

  // The wait hook never sleeps: it records the time and calls onWait_ with a count from 1. A test
  // can therefore change the service's state between two of the window's status queries.
  std::unique_ptr<TForm1> MakeWindow() {
    MainWindowHooks hooks;
    hooks.settingsPath = settingsPath_;
    hooks.now = [] { return kSixthOfMay; };
    hooks.wait = [this](int ms) {
      waits_.push_back(ms);
      if (onWait_) onWait_(static_cast<int>(waits_.size()));
    };
    hooks.showAccountDialog = [this] { ++accountDialogShown_; };
    hooks.showError = [this](QWidget*, const QString& message) { errors_ << message; };
    return std::make_unique<TForm1>(nullptr, std::move(hooks));
  }

  // Empty lines are dropped, so an empty memo gives an empty list rather than one blank entry.
  static QStringList Log(const TForm1& form) {
    return form.MemoLog->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  // Must match the format the window gives kSixthOfMay, followed by the arrow.
  static QString Line(const QString& text) { return QStringLiteral("2013-05-06 14:03:07->") + text; }

  // Start is enabled only when the service is not running; stop and balance are enabled only when
  // it is; settings is always enabled.
  static void VerifyRunningLook(const TForm1& form, bool running) {
    QCOMPARE(form.btnStartService->isEnabled(), !running);
    QCOMPARE(form.btnStopService->isEnabled(), running);
    QCOMPARE(form.btnQueryBalance->isEnabled(), running);
    QVERIFY(form.btnSetting->isEnabled());
  }

  // Opens setting.dat anew on each call, so every read sees what earlier writes left.
  kivo::relay::SettingsFile Settings() const { return kivo::relay::SettingsFile(settingsPath_); }

 private slots:
  void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Relaypanel")); }

  // The manager folder set below has no manager running in it, so windows find none unless the
  // test calls StartManager() or InstallService().
  void init() {
    dir_ = std::make_unique<QTemporaryDir>(QString::fromStdString(kivo::testing::ShortTempTemplate("relaypanel-")));
    QVERIFY(dir_->isValid());
    SetEnv("KIVO_PIPE_DIR", Path(QStringLiteral("pipes")));
    SetEnv("KIVO_MACHINE_DIR", Path(QStringLiteral("machine")));
    // No manager unless the test starts one.
    SetEnv("KIVO_SCM_DIR", Path(QStringLiteral("no-scm")));
    settingsPath_ = std::filesystem::path(Path(QStringLiteral("setting.dat")).toStdString());
    // An account that needs no dialog, unless the test says otherwise.
    Settings().WritePassword(u"secret");
    // Clears what the previous test recorded; the members outlive each test function.
    waits_.clear();
    onWait_ = nullptr;
    accountDialogShown_ = 0;
    errors_.clear();
  }

  // The service goes first, while its manager still runs, and the folder goes last, after both
  // processes that use it have stopped.
  void cleanup() {
    service_.reset();
    scmd_.reset();
    dir_.reset();
  }

  void windowLooksAsDesigned() {
    auto form = MakeWindow();
    QCOMPARE(form->windowTitle(), QStringLiteral("VarenKivo短信插件 V2.1.7"));
    // A fixed size with equal minimum and maximum, and no maximize button, so the window cannot be
    // resized.
    QCOMPARE(form->size(), QSize(420, 373));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(form->findChild<QGroupBox*>(QStringLiteral("GroupBox1"))->title(), QStringLiteral("控制"));
    QCOMPARE(form->findChild<QGroupBox*>(QStringLiteral("GroupBox2"))->title(), QStringLiteral("服务日志"));
    const std::pair<const char*, const char*> buttons[] = {{"btnStartService", "启动服务"},
                                                           {"btnStopService", "停止服务"},
                                                           {"btnQueryBalance", "查询余额"},
                                                           {"btnSetting", "帐号设置"}};
    // Starts below any real x so the first button at x 0 still passes; each later button must sit
    // further right.
    int lastX = -1;
    for (const auto& [name, caption] : buttons) {
      auto* button = form->findChild<QPushButton*>(QString::fromLatin1(name));
      QVERIFY2(button != nullptr, name);
      QCOMPARE(button->text(), QString::fromUtf8(caption));
      QCOMPARE(button->parentWidget(), form->GroupBox1);
      QVERIFY(button->x() > lastX);
      lastX = button->x();
    }
    auto* memo = form->findChild<QPlainTextEdit*>(QStringLiteral("MemoLog"));
    QVERIFY(memo != nullptr);
    QVERIFY(memo->isReadOnly());
    QCOMPARE(memo->parentWidget(), form->GroupBox2);
    auto* timer = form->findChild<QTimer*>(QStringLiteral("_CheckServiceTimer"));
    QVERIFY(timer != nullptr);
    QCOMPARE(timer->interval(), 1000);
    QVERIFY(timer->isActive());
    QVERIFY(errors_.isEmpty());
  }

  // WaitProcessingEvents must run queued calls and timers while it waits, not just sleep. Both the
  // queued lambda and at least one 1 ms tick must have run within the 30 ms.
  void productionWaitHandlesEventsMeanwhile() {
    bool ran = false;
    QMetaObject::invokeMethod(this, [&] { ran = true; }, Qt::QueuedConnection);
    QTimer tick;
    int ticks = 0;
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(1);
    WaitProcessingEvents(30);
    QVERIFY(ran);
    QVERIFY(ticks > 0);
  }

  // The text is added as given: leading and trailing spaces survive.
  void addLogFormatsLocalTimeArrowAndText() {
    auto form = MakeWindow();
    form->AddLog(QStringLiteral("连接Kivo服务器成功!"));
    form->AddLog(QStringLiteral(" padded "));
    QCOMPARE(Log(*form), (QStringList{Line(QStringLiteral("连接Kivo服务器成功!")), Line(QStringLiteral(" padded "))}));
  }

  // The window reads the service's state when it is built, so it shows running with no timer tick.
  void panelStartedWhileServiceRunsShowsItRunning() {
    InstallService();
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    VerifyRunningLook(*form, true);
    QCOMPARE(form->ssStatus.dwCurrentState, scm::SERVICE_RUNNING);
  }

  void serviceMissingShowsStoppedAndStartOnlyLogsFailure_data() {
    QTest::addColumn<bool>("withManager");
    QTest::newRow("no service manager") << false;
    QTest::newRow("service not installed") << true;
  }
  // With or without a manager there is no service handle and the status stays zero. A start click
  // logs only the failure and never waits, and a timer tick neither changes the buttons nor adds a
  // log line.
  void serviceMissingShowsStoppedAndStartOnlyLogsFailure() {
    QFETCH(bool, withManager);
    if (withManager) StartManager();
    auto form = MakeWindow();
    QVERIFY(form->schService.get() == nullptr);
    QCOMPARE(form->ssStatus.dwCurrentState, 0u);
    VerifyRunningLook(*form, false);
    form->btnStartService->click();
    QCOMPARE(Log(*form), QStringList{Line(QStringLiteral("服务启动失败!"))});
    QVERIFY(waits_.empty());
    VerifyRunningLook(*form, false);
    form->_CheckServiceTimerTimer();
    VerifyRunningLook(*form, false);
    QCOMPARE(Log(*form).size(), 1);
    QVERIFY(errors_.isEmpty());
  }

  // A service that stays start-pending for some waits, then reports its final state.
  void startSequence_data() {
    QTest::addColumn<int>("pendingWaits");
    QTest::addColumn<int>("finalState");
    QTest::addColumn<QString>("result");
    QTest::newRow("running at once") << 0 << 4 << QStringLiteral("服务启动成功!");
    QTest::newRow("pending, then running") << 3 << 4 << QStringLiteral("服务启动成功!");
    QTest::newRow("pending, then stopped") << 2 << 1 << QStringLiteral("服务启动失败!");
    QTest::newRow("pending, then paused") << 1 << 7 << QStringLiteral("服务启动失败!");
  }
  // Example: pendingWaits 3 and final state running. The service stays start-pending. At wait 1
  // the test checks the first log line and sends a status line. At wait 3 the service reports
  // running. The log ends with success, and waits_ is three 1000s.
  void startSequence() {
    QFETCH(int, pendingWaits);
    QFETCH(int, finalState);
    QFETCH(QString, result);
    InstallService();
    // Written before the click so the service reads it as soon as its main runs.
    service_->SetStartState(pendingWaits == 0 ? finalState : scm::SERVICE_START_PENDING);
    auto form = MakeWindow();
    VerifyRunningLook(*form, false);
    // Captures the test's locals by reference, so the lambda must not run after this function
    // returns.
    onWait_ = [&](int n) {
      // With no pending state the service reports its final state by itself. This blocks until the
      // manager shows it, so the window's next query sees it.
      if (pendingWaits == 0 && n == 1) QVERIFY(service_->WaitFor(static_cast<uint32_t>(finalState)));
      if (n == 1) {
        QCOMPARE(Log(*form), QStringList{Line(QStringLiteral("正在启动服务..."))});
        // A status line that comes in meanwhile is shown by the sequence's own event
        // processing, before the result.
        pipes::TPBPipeClient::SendData(pipes::PanelStatusPipe, u"开始连接Kivo服务器...");
      }
      // Never matches when pendingWaits is 0, since counts start at 1.
      if (n == pendingWaits) QVERIFY(service_->Report(static_cast<uint32_t>(finalState)));
    };
    form->btnStartService->click();
    QCOMPARE(Log(*form), (QStringList{Line(QStringLiteral("正在启动服务...")),
                                      Line(QStringLiteral("开始连接Kivo服务器...")), Line(result)}));
    // One wait after the start, one per pending query.
    QCOMPARE(waits_, std::vector<int>(static_cast<size_t>(std::max(pendingWaits, 1)), 1000));
    QCOMPARE(form->ssStatus.dwCurrentState, static_cast<uint32_t>(finalState));
    VerifyRunningLook(*form, finalState == scm::SERVICE_RUNNING);
  }

  // Called directly because the start button is disabled while running, so click() would do
  // nothing. The manager refuses to start a running service, so no wait follows.
  void startOfARunningServiceFails() {
    InstallService();
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    form->btnStartServiceClick();
    QCOMPARE(Log(*form), QStringList{Line(QStringLiteral("服务启动失败!"))});
    QVERIFY(waits_.empty());
    VerifyRunningLook(*form, true);
  }

  // A service that stays stop-pending for some waits, then reports its final state.
  void stopSequence_data() {
    QTest::addColumn<int>("pendingWaits");
    QTest::addColumn<int>("finalState");
    QTest::addColumn<QString>("result");
    QTest::newRow("stopped at once") << 0 << 1 << QStringLiteral("服务已经停止!");
    QTest::newRow("pending, then stopped") << 3 << 1 << QStringLiteral("服务已经停止!");
    QTest::newRow("pending, then running again") << 2 << 4 << QStringLiteral("服务停止失败!");
  }
  // The stop state is written before the service starts, because the service reads it when the
  // stop control arrives.
  void stopSequence() {
    QFETCH(int, pendingWaits);
    QFETCH(int, finalState);
    QFETCH(QString, result);
    InstallService();
    service_->SetStopState(pendingWaits == 0 ? finalState : scm::SERVICE_STOP_PENDING);
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    VerifyRunningLook(*form, true);
    onWait_ = [&](int n) {
      // Reporting first and waiting second means that, with no pending state, wait 1 just confirms
      // the state the service set on its own stop.
      if (n == pendingWaits) QVERIFY(service_->Report(static_cast<uint32_t>(finalState)));
      if (pendingWaits == 0 && n == 1) QVERIFY(service_->WaitFor(static_cast<uint32_t>(finalState)));
    };
    form->btnStopService->click();
    QCOMPARE(Log(*form), (QStringList{Line(QStringLiteral("正在停止服务...")), Line(result)}));
    // One wait after the control, one per pending query, and the one more at the end.
    QCOMPARE(waits_, std::vector<int>(static_cast<size_t>(std::max(pendingWaits, 1) + 1), 1000));
    // The service appends one trace line per control it gets, so this shows the stop reached its
    // handler.
    QVERIFY(service_->Trace().contains(QStringLiteral("control 1")));
    VerifyRunningLook(*form, finalState == scm::SERVICE_RUNNING);
  }

  // Called directly because the stop button is disabled while stopped; the failed control leads to
  // no wait.
  void stopOfAStoppedServiceFails() {
    InstallService();
    auto form = MakeWindow();
    form->btnStopServiceClick();
    QCOMPARE(Log(*form), QStringList{Line(QStringLiteral("服务停止失败!"))});
    QVERIFY(waits_.empty());
    VerifyRunningLook(*form, false);
  }

  // The service is stopped through the test's own handle, not the window. The window only notices
  // when its tick handler runs, which here is called directly.
  void serviceStoppedElsewhereShowsStoppedAtTheNextTick() {
    InstallService();
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    VerifyRunningLook(*form, true);
    QVERIFY(service_->StopFromElsewhere());
    QVERIFY(service_->WaitFor(scm::SERVICE_STOPPED));
    VerifyRunningLook(*form, true);  // nothing changes between ticks
    form->_CheckServiceTimerTimer();
    VerifyRunningLook(*form, false);
    // The tick only refreshes the look: the timer keeps running at the same interval, and nothing
    // is logged.
    QVERIFY(form->_CheckServiceTimer->isActive());
    QCOMPARE(form->_CheckServiceTimer->interval(), 1000);
    QVERIFY(Log(*form).isEmpty());
  }

  // The tick's query fails, so ssStatus and the buttons keep the running state read earlier.
  void failedQueryKeepsTheLastStatus() {
    InstallService();
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    scmd_.reset();  // the manager goes away: every query fails from now on
    form->_CheckServiceTimerTimer();
    QCOMPARE(form->ssStatus.dwCurrentState, scm::SERVICE_RUNNING);
    VerifyRunningLook(*form, true);
  }

  // The manager restarted under the window (it stopped the service on its way out): the
  // next tick shows the service as the new manager has it, and the start button starts it.
  void managerRestartShowsTheTrueStateAndStartWorks() {
    InstallService();
    service_->SetStartState(scm::SERVICE_RUNNING);
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    VerifyRunningLook(*form, true);
    scmd_.reset();
    StartManager();
    // The tick must query the new manager, which has the service stopped, rather than keep the old
    // running status.
    form->_CheckServiceTimerTimer();
    QCOMPARE(form->ssStatus.dwCurrentState, scm::SERVICE_STOPPED);
    VerifyRunningLook(*form, false);
    onWait_ = [&](int n) {
      // Lets the manager show running before the window's first query after the start.
      if (n == 1) QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    };
    form->btnStartService->click();
    QCOMPARE(Log(*form), (QStringList{Line(QStringLiteral("正在启动服务...")), Line(QStringLiteral("服务启动成功!"))}));
    VerifyRunningLook(*form, true);
  }

  // SendData returns once the exchange is done, but each line reaches the memo only through the
  // window thread's event loop. Until QTRY runs that loop, the log stays empty.
  void statusLinesArriveInOrderThroughTheWindowThread() {
    auto form = MakeWindow();
    const QStringList lines{QStringLiteral("开始连接Kivo服务器..."), QStringLiteral("连接Kivo服务器成功!"),
                            QStringLiteral("短信余额:120条")};
    for (const QString& line : lines) pipes::TPBPipeClient::SendData(pipes::PanelStatusPipe, line.toStdU16String());
    // Each exchange ended before the window thread ran: the lines wait for it.
    QVERIFY(Log(*form).isEmpty());
    QTRY_COMPARE(Log(*form).size(), 3);
    QStringList expected;
    for (const QString& line : lines) expected << Line(line);
    QCOMPARE(Log(*form), expected);
  }

  // Four threads send five lines each. Each line is numbered t * 10 + i, so n / 10 names the
  // sender; for example, sender 2's third line is 22.
  void linesFromSeveralSendersKeepTheirOrder() {
    auto form = MakeWindow();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([t] {
        for (int i = 0; i < 5; ++i) {
          const std::u16string line = u"line " + QString::number(t * 10 + i).toStdU16String();
          pipes::TPBPipeClient::SendData(pipes::PanelStatusPipe, line);
        }
      });
    }
    for (auto& s : senders) s.join();
    // Only a short pause: the checks below need some lines shown, not all twenty.
    QTest::qWait(50);
    const QStringList log = Log(*form);
    QVERIFY(!log.isEmpty());
    // Every line shown was sent whole, and a sender's lines keep their order.
    for (int t = 0; t < 4; ++t) {
      int last = -1;
      for (const QString& line : log) {
        QVERIFY(line.startsWith(Line(QStringLiteral("line "))));
        const int n = line.mid(Line(QStringLiteral("line ")).size()).toInt();
        if (n / 10 != t) continue;
        // Numbers of one sender must rise; lines of other senders may come between them.
        QVERIFY(n > last);
        last = n;
      }
    }
  }

  // The test serves the service's request pipe itself. The server callback runs on another thread,
  // hence the lock around the received list.
  void balanceRequestGoesToTheServicePipe() {
    InstallService();
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    std::mutex lock;
    QStringList received;
    pipes::TPBPipeServer servicePipe(pipes::ServiceRequestPipe, [&](const std::u16string& data) {
      std::lock_guard<std::mutex> guard(lock);
      received << QString::fromStdU16String(data);
    });
    auto form = MakeWindow();
    form->btnQueryBalance->click();
    {
      std::lock_guard<std::mutex> guard(lock);
      // Checked right after the click without waiting, so the request has already reached the
      // server callback by the time click() returns.
      QCOMPARE(received, QStringList{QStringLiteral("QUERY_BALANCE")});
    }
    // The request itself adds no log line.
    QVERIFY(Log(*form).isEmpty());
  }

  // With the service stopped, nothing serves the request pipe. Neither the disabled click nor the
  // direct call may log or change the look.
  void balanceRequestWhileStoppedChangesNothing() {
    InstallService();
    auto form = MakeWindow();
    VerifyRunningLook(*form, false);
    form->btnQueryBalance->click();  // disabled
    form->btnQueryBalanceClick();                               // and nobody serves the pipe
    QCoreApplication::processEvents();
    QVERIFY(Log(*form).isEmpty());
    VerifyRunningLook(*form, false);
  }

  // The dialog opens when no password is stored or the valid flag is "0". A missing flag with a
  // stored password keeps it closed.
  void activationOpensTheAccountDialog_data() {
    QTest::addColumn<bool>("storePassword");
    QTest::addColumn<QString>("valid");
    QTest::addColumn<bool>("opens");
    QTest::newRow("no setting.dat") << false << QString() << true;
    QTest::newRow("password, valid") << true << QStringLiteral("1") << false;
    QTest::newRow("password, flag missing") << true << QString() << false;
    QTest::newRow("password, rejected login") << true << QStringLiteral("0") << true;
    QTest::newRow("no password, valid") << false << QStringLiteral("1") << true;
  }
  // setting.dat is removed first, so the password init() wrote does not count.
  void activationOpensTheAccountDialog() {
    QFETCH(bool, storePassword);
    QFETCH(QString, valid);
    QFETCH(bool, opens);
    QFile::remove(QString::fromStdString(settingsPath_.string()));
    if (storePassword) Settings().WritePassword(u"secret");
    if (!valid.isNull()) Settings().WriteString(keys::kValid, valid.toStdU16String());
    auto form = MakeWindow();
    QCOMPARE(accountDialogShown_, 0);
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    // Gives the window's handling of activation time to call the hook.
    QTest::qWait(20);
    QCOMPARE(accountDialogShown_, opens ? 1 : 0);

    // Every activation asks again.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTest::qWait(20);
    QCOMPARE(accountDialogShown_, opens ? 2 : 0);
  }

  // The real modal dialog: it comes back after every close until an account is saved.
  void accountDialogReturnsUntilAnAccountIsSaved() {
    QFile::remove(QString::fromStdString(settingsPath_.string()));
    // An SDK port that refuses connections: no server is asked.
    Settings().WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    Settings().WriteInteger(keys::kSdkServerPort, 1);
    MainWindowHooks hooks;
    hooks.settingsPath = settingsPath_;
    int shown = 0;
    // Only the settings path is set; the clock, wait and error hooks stay as the window's
    // defaults.
    auto form = std::make_unique<TForm1>(nullptr, hooks);
    AccountDialogHooks dialogHooks;
    dialogHooks.settingsPath = settingsPath_;
    dialogHooks.showError = [this](QWidget*, const QString& message) { errors_ << message; };
    // Parented to the form, so it is destroyed with it.
    auto* dialog = new TForm2(form.get(), dialogHooks);
    Form2 = dialog;
    // Each time the dialog shows: the first time it is closed, the second time an
    // account is typed and saved.
    ShowWatcher watcher([&] {
      ++shown;
      // The first show is rejected and the window reactivated, which must bring the dialog back.
      // The second show saves an account, after which it must not return.
      if (shown == 1) {
        dialog->reject();
        // The window manager hands the focus back to the main window.
        form->activateWindow();
      } else {
        dialog->editPassword->setText(QStringLiteral("secret"));
        dialog->btnSave->click();
      }
    });
    dialog->installEventFilter(&watcher);
    form->show();
    form->activateWindow();
    QTRY_COMPARE_WITH_TIMEOUT(shown, 2, 5000);
    QTRY_VERIFY(!dialog->isVisible());
    // The extra pause shows no third show follows the save.
    QTest::qWait(100);
    QCOMPARE(shown, 2);
    QCOMPARE(kivo::relay::SettingsFile(settingsPath_).ReadPassword(), std::u16string(u"secret"));
    // Saving marks the account valid even though no server was asked.
    QCOMPARE(Settings().ReadBool(keys::kValid, false), true);
    QVERIFY(errors_.isEmpty());
    // Cleared before the form, and with it the dialog, is destroyed at the end of scope.
    Form2 = nullptr;
  }

  void settingButtonShowsTheDialog() {
    auto form = MakeWindow();
    form->btnSetting->click();
    QCOMPARE(accountDialogShown_, 1);
  }

  // Closing releases both manager handles and the status pipe server. A line sent afterwards never
  // reaches the memo.
  void closeReleasesHandlesAndStopsListening() {
    InstallService();
    auto form = MakeWindow();
    QVERIFY(form->schService.get() != nullptr);
    QVERIFY(form->schSCManager.get() != nullptr);
    form->show();
    form->close();
    QVERIFY(form->schService.get() == nullptr);
    QVERIFY(form->schSCManager.get() == nullptr);
    QVERIFY(form->_PipeServer == nullptr);
    pipes::TPBPipeClient::SendData(pipes::PanelStatusPipe, u"too late");
    QTest::qWait(20);
    QVERIFY(Log(*form).isEmpty());
  }

  // The window reports the failure once through the error hook, runs with no pipe server, and
  // still polls the service.
  void pipeThatCannotBeServedIsReportedAndTheRestWorks() {
    // A pipe folder that cannot be made: a file stands where it should be.
    const QString blocked = Path(QStringLiteral("not-a-folder"));
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    SetEnv("KIVO_PIPE_DIR", blocked);
    InstallService();
    auto form = MakeWindow();
    QCOMPARE(errors_.size(), 1);
    QVERIFY(form->_PipeServer == nullptr);
    QVERIFY(form->_CheckServiceTimer->isActive());
    VerifyRunningLook(*form, false);
  }

  // The lines are sent before the window shows; QTRY waits until all four are in the memo before
  // the picture is taken.
  void screenshot() {
    InstallService();
    QVERIFY(service_->Start());
    QVERIFY(service_->WaitFor(scm::SERVICE_RUNNING));
    auto form = MakeWindow();
    for (const auto line : {u"开始连接Kivo服务器...", u"连接Kivo服务器成功!", u"连接短信网关成功!", u"短信余额:120条"}) {
      pipes::TPBPipeClient::SendData(pipes::PanelStatusPipe, line);
    }
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QTRY_COMPARE(Log(*form).size(), 4);
    SaveScreenshot(*form, QStringLiteral("relaypanel-main.png"));
  }
};

// Creates the application object and runs every private slot as a test, with init() and cleanup()
// around each.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
