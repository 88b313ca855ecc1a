// The panel driving the real gateway service under the service manager: start, the
// status lines the service sends, stop.
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "relaycore/settings.h"
#include "relaypanel/frmmain.h"
#include "relaypanel/tests/panel_test_support.h"

using namespace kivo::panel;
using namespace kivo::panel::testing;
namespace scm = kivo::scm;
namespace keys = kivo::relay::keys;

// Uses the real Relaycore program installed under a real manager, with simulators standing in for
// the Kivo server and the SMS gateway. Waits are real but short, so the window sees the service
// come and go.
class RelaycoreTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<ScmDaemon> scmd_;
  std::unique_ptr<ServerSim> kivo_;
  std::unique_ptr<ServerSim> gateway_;
  QString program_;
  QString settingsPath_;

  static QString LogText(const TForm1& form) { return form.MemoLog->toPlainText(); }

 private slots:
  void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Relaypanel")); }

  // The order matters. The simulators start first so their ports are known. The gateway port goes
  // into the environment before the manager starts. The service is installed last, once its
  // setting.dat points at the Kivo simulator.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>(QString::fromStdString(kivo::testing::ShortTempTemplate("relaypanel-")));
    QVERIFY(dir_->isValid());
    SetEnv("KIVO_PIPE_DIR", dir_->filePath(QStringLiteral("pipes")));
    SetEnv("KIVO_MACHINE_DIR", dir_->filePath(QStringLiteral("machine")));
    kivo_ = std::make_unique<ServerSim>(QStringLiteral(SERVER_SIM_BIN),
                                        QStringList{QStringLiteral("--enterprise-number"), QStringLiteral("8001234")});
    // The account "5550100:secret" and balance 120 are what the balance test later configures and
    // expects.
    gateway_ = std::make_unique<ServerSim>(
        QStringLiteral(SMSGW_SIM_BIN),
        QStringList{QStringLiteral("--account"), QStringLiteral("5550100:secret"), QStringLiteral("--balance"),
                    QStringLiteral("120"), QStringLiteral("--quiet")});
    // The manager hands its environment on to the service it starts.
    SetEnv("KIVO_GATEWAY_PORT", QString::number(gateway_->Port()));
    scmd_ = std::make_unique<ScmDaemon>(dir_->filePath(QStringLiteral("scm")));

    // The service finds setting.dat beside its program: give it a folder of its own.
    const QString app = dir_->filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(app));
    program_ = app + QStringLiteral("/Relaycore");
    // Copied into a folder of the test's own, so the setting.dat the service finds beside it is
    // this test's file.
    QVERIFY(QFile::copy(QStringLiteral(RELAYCORE_BIN), program_));
    settingsPath_ = app + QStringLiteral("/setting.dat");
    const kivo::relay::SettingsFile settings(settingsPath_.toStdString());
    settings.WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    settings.WriteInteger(keys::kSdkServerPort, kivo_->Port());

    // The program installs itself with the manager when given /install; it must finish within 20 s
    // and exit with 0.
    QProcess install;
    install.start(program_, {QStringLiteral("/install")});
    QVERIFY(install.waitForFinished(20000));
    QCOMPARE(install.exitCode(), 0);
  }

  // The service is given up to 200 polls of 50 ms to stop. Its handles are released before the
  // simulators, the manager and the folder go.
  void cleanup() {
    // Stop a service a failed test left running before the manager goes.
    scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
    scm::ServiceHandle service(scm::OpenService(manager, kServiceName, scm::SERVICE_ALL_ACCESS));
    scm::SERVICE_STATUS status;
    if (scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status)) {
      // Stops early once the service shows stopped or the query fails.
      for (int i = 0; i < 200 && scm::QueryServiceStatus(service, status) &&
                      status.dwCurrentState != scm::SERVICE_STOPPED;
           ++i) {
        QTest::qWait(50);
      }
    }
    service.reset();
    manager.reset();
    kivo_.reset();
    gateway_.reset();
    scmd_.reset();
    dir_.reset();
  }

  // No clock hook, so lines carry the real time; the checks therefore match only from the arrow
  // on. The dialog hook does nothing, so no activation opens a dialog.
  std::unique_ptr<TForm1> MakeWindow() {
    MainWindowHooks hooks;
    hooks.settingsPath = settingsPath_.toStdString();
    hooks.showAccountDialog = [] {};
    // Short real waits: the service needs real time to come up and go.
    hooks.wait = [](int) { WaitProcessingEvents(50); };
    return std::make_unique<TForm1>(nullptr, std::move(hooks));
  }

  void startAndStopThroughTheManager() {
    auto form = MakeWindow();
    QVERIFY(form->btnStartService->isEnabled());
    form->btnStartService->click();
    QVERIFY2(LogText(*form).contains(QStringLiteral("->服务启动成功!")), qPrintable(LogText(*form)));
    QCOMPARE(form->ssStatus.dwCurrentState, scm::SERVICE_RUNNING);
    QVERIFY(form->btnStopService->isEnabled());
    QVERIFY(form->btnQueryBalance->isEnabled());

    form->btnStopService->click();
    QVERIFY2(LogText(*form).contains(QStringLiteral("->服务已经停止!")), qPrintable(LogText(*form)));
    QCOMPARE(form->ssStatus.dwCurrentState, scm::SERVICE_STOPPED);
    QVERIFY(form->btnStartService->isEnabled());
  }

  // setting.dat names no SMS account, so the service's gateway check logs that none is set.
  void runningServiceSendsItsStatusLines() {
    auto form = MakeWindow();
    form->btnStartService->click();
    QVERIFY2(LogText(*form).contains(QStringLiteral("->服务启动成功!")), qPrintable(LogText(*form)));
    QTRY_VERIFY_WITH_TIMEOUT(LogText(*form).contains(QStringLiteral("->开始连接Kivo服务器...")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(LogText(*form).contains(QStringLiteral("->连接Kivo服务器成功!")), 10000);
    // No account yet: the gateway check says so.
    QTRY_VERIFY_WITH_TIMEOUT(LogText(*form).contains(QStringLiteral("->短信帐号未设置！连接短信网关失败!")), 10000);
  }

  // The account written here matches the gateway simulator's, so the gateway connects and the
  // balance button's answer carries the simulator's 120.
  void balanceLineAnswersTheBalanceButton() {
    const kivo::relay::SettingsFile settings(settingsPath_.toStdString());
    settings.WriteString(keys::kSmsServerAddr, u"127.0.0.1");
    settings.WriteString(keys::kUserName, u"5550100");
    settings.WritePassword(u"secret");
    auto form = MakeWindow();
    form->btnStartService->click();
    QVERIFY2(LogText(*form).contains(QStringLiteral("->服务启动成功!")), qPrintable(LogText(*form)));
    QTRY_VERIFY_WITH_TIMEOUT(LogText(*form).contains(QStringLiteral("->连接短信网关成功!")), 10000);
    QVERIFY(form->btnQueryBalance->isEnabled());
    form->btnQueryBalance->click();
    QTRY_VERIFY_WITH_TIMEOUT(LogText(*form).contains(QStringLiteral("->短信余额:120条")), 10000);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    SaveScreenshot(*form, QStringLiteral("relaypanel-main-relaycore.png"));
  }
};

QTEST_MAIN(RelaycoreTest)
#include "relaycore_test.moc"
