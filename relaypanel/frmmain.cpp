/*
 * Builds the panel's main window, which controls the service and shows its log. The constructor
 * fills each empty hook with its default, lays out the widgets, connects them and calls
 * FormCreate. FormCreate opens the service handles, reads the first status and starts the pipe
 * server and the one-second status timer. Start and stop poll the status between waits until the
 * pending state ends. Lines from the pipe's listener are queued to the window thread. Each
 * activation rereads the settings and can open the account dialog.
 */
#include "relaypanel/frmmain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <exception>

#include "relaycore/pipes/pipes.h"
#include "relaycore/settings.h"
#include "relaypanel/frmsetting.h"

namespace kivo::panel {

// The program's main window; the destructor clears it only when it still points at that window.
TForm1* Form1 = nullptr;

namespace {

// One second serves as the status timer's interval and as each wait between status polls during
// start and stop.
constexpr int kWaitMs = 1000;

// Buttons sit on one row at y 20, 88 wide; the callers place them 98 apart (12, 110, 208, 306).
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int x) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(x, 20, 88, 25);
  return button;
}

}  // namespace

void WaitProcessingEvents(int ms) {
  QEventLoop loop;
  // The single shot quits the local loop after `ms`; until then timers, posted events and clicks
  // keep running.
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

TForm1::TForm1(QWidget* parent, MainWindowHooks hooks)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      hooks_(std::move(hooks)) {
  hooks_.settingsPath = SettingsPathOr(hooks_.settingsPath);
  if (!hooks_.now) hooks_.now = [] { return QDateTime::currentDateTime(); };
  if (!hooks_.wait) hooks_.wait = WaitProcessingEvents;
  if (!hooks_.showAccountDialog) {
    hooks_.showAccountDialog = [] {
      // With no account dialog created, this default shows nothing.
      if (Form2 != nullptr) Form2->exec();
    };
  }
  if (!hooks_.showError) hooks_.showError = ShowStandardError;

  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("VarenKivo短信插件 V2.1.7"));
  setFont(FormFont());
  setFixedSize(420, 373);

  GroupBox1 = new QGroupBox(QStringLiteral("控制"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(8, 8, 404, 58);
  GroupBox2 = new QGroupBox(QStringLiteral("服务日志"), this);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  GroupBox2->setGeometry(8, 74, 404, 291);

  btnStartService = MakeButton(GroupBox1, "btnStartService", QStringLiteral("启动服务"), 12);
  btnStopService = MakeButton(GroupBox1, "btnStopService", QStringLiteral("停止服务"), 110);
  btnQueryBalance = MakeButton(GroupBox1, "btnQueryBalance", QStringLiteral("查询余额"), 208);
  btnSetting = MakeButton(GroupBox1, "btnSetting", QStringLiteral("帐号设置"), 306);

  MemoLog = new QPlainTextEdit(GroupBox2);
  MemoLog->setObjectName(QStringLiteral("MemoLog"));
  MemoLog->setReadOnly(true);
  MemoLog->setGeometry(10, 20, 384, 261);

  _CheckServiceTimer = new QTimer(this);
  _CheckServiceTimer->setObjectName(QStringLiteral("_CheckServiceTimer"));
  _CheckServiceTimer->setInterval(kWaitMs);

  connect(btnStartService, &QPushButton::clicked, this, &TForm1::btnStartServiceClick);
  connect(btnStopService, &QPushButton::clicked, this, &TForm1::btnStopServiceClick);
  connect(btnQueryBalance, &QPushButton::clicked, this, &TForm1::btnQueryBalanceClick);
  connect(btnSetting, &QPushButton::clicked, this, &TForm1::btnSettingClick);
  connect(_CheckServiceTimer, &QTimer::timeout, this, &TForm1::_CheckServiceTimerTimer);

  // Runs last, because FormCreate sets the buttons' states and needs them to exist.
  FormCreate();
}

TForm1::~TForm1() {
  // FormClose's closed_ guard makes this a no-op after a closeEvent has already run it.
  FormClose();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::FormCreate() {
  CentreOnScreen(*this);

  // Not installed or not ours to open: both handles stay null, every query fails and
  // the window shows a stopped service.
  schSCManager.reset(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  schService.reset(scm::OpenService(schSCManager, kServiceName, scm::SERVICE_ALL_ACCESS));

  QueryStatus();
  // The buttons start out matching the status just read; the timer keeps them current afterwards.
  UpdateButtons(Running());

  try {
    _PipeServer = std::make_unique<pipes::TPBPipeServer>(pipes::PanelStatusPipe);
    _PipeServer->SetOnReceivedData([this](const std::u16string& AData) { PipeReceivedData(AData); });
  } catch (const std::exception& e) {
    // The panel still controls the service; only the status lines are missing.
    hooks_.showError(this, QString::fromLocal8Bit(e.what()));
  }

  // Started after the handles are open, since each tick queries them.
  _CheckServiceTimer->start();
}

bool TForm1::QueryStatus() {
  scm::SERVICE_STATUS status;
  if (!scm::QueryServiceStatus(schService, status)) return false;
  ssStatus = status;
  return true;
}

bool TForm1::Running() const { return ssStatus.dwCurrentState == scm::SERVICE_RUNNING; }

void TForm1::UpdateButtons(bool running) {
  btnStartService->setEnabled(!running);
  btnStopService->setEnabled(running);
  btnQueryBalance->setEnabled(running);
}

void TForm1::AddLog(const QString& text) {
  MemoLog->appendPlainText(hooks_.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                           QStringLiteral("->") + text);
}

void TForm1::PipeReceivedData(const std::u16string& AData) {
  const QString text = QString::fromStdU16String(AData);
  // Called on the listener's thread; the text is copied into the queued call, and AddLog runs
  // later on the window thread.
  QMetaObject::invokeMethod(this, [this, text] { AddLog(text); }, Qt::QueuedConnection);
}

bool TForm1::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) {
    // Run outside the activation itself: the handler may show a modal dialog.
    QMetaObject::invokeMethod(this, &TForm1::FormActivate, Qt::QueuedConnection);
  }
  // Activation is only observed here; every event still reaches the base class.
  return QWidget::event(event);
}

void TForm1::FormActivate() {
  // After close the handles and pipe server are gone, so activation checks nothing.
  if (closed_) return;
  if (accountDialogShown_) {
    // The dialog's closing activates us while it is still being taken down.
    activatedMeanwhile_ = true;
    return;
  }
  const relay::SettingsFile settings(hooks_.settingsPath);
  const bool noPassword = settings.ReadString(relay::keys::kPassword, u"").empty();
  const bool valid = settings.ReadBool(relay::keys::kValid, true);
  // A missing password opens the dialog, and so does Valid saved as false; a missing Valid key
  // counts as true.
  if (noPassword || !valid) ShowAccountDialog();
}

void TForm1::ShowAccountDialog() {
  // Guards against reentry while the modal dialog runs its own event loop.
  if (accountDialogShown_) return;
  accountDialogShown_ = true;
  activatedMeanwhile_ = false;
  hooks_.showAccountDialog();
  accountDialogShown_ = false;
  // If an activation came while the dialog was open and the window is still active, the check is
  // run once more, queued; for example, closing the dialog with the password still empty opens it
  // again.
  if (activatedMeanwhile_ && isActiveWindow()) {
    activatedMeanwhile_ = false;
    QMetaObject::invokeMethod(this, &TForm1::FormActivate, Qt::QueuedConnection);
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TForm1::FormClose() {
  if (closed_) return;
  closed_ = true;
  schService.reset();
  schSCManager.reset();
  _PipeServer.reset();  // stops its listener
}

void TForm1::btnStartServiceClick() {
  // On failure the status is refreshed so the buttons below reflect the real state.
  if (!scm::StartService(schService)) {
    AddLog(QStringLiteral("服务启动失败!"));
    QueryStatus();
  } else {
    AddLog(QStringLiteral("正在启动服务..."));
    // Waits once before the first poll; the loop then stops when a query fails or the state is no
    // longer START_PENDING.
    hooks_.wait(kWaitMs);
    for (;;) {
      if (!QueryStatus()) break;
      QCoreApplication::processEvents();
      if (ssStatus.dwCurrentState != scm::SERVICE_START_PENDING) break;
      hooks_.wait(kWaitMs);
    }
    QueryStatus();
    // The message follows the last state read, so a service that stopped during its start is
    // reported as failed.
    AddLog(Running() ? QStringLiteral("服务启动成功!") : QStringLiteral("服务启动失败!"));
  }
  UpdateButtons(Running());
}

void TForm1::btnStopServiceClick() {
  scm::SERVICE_STATUS status;
  if (!scm::ControlService(schService, scm::SERVICE_CONTROL_STOP, status)) {
    AddLog(QStringLiteral("服务停止失败!"));
    QueryStatus();
  } else {
    // The status returned by ControlService becomes the current one until the next query.
    ssStatus = status;
    AddLog(QStringLiteral("正在停止服务..."));
    hooks_.wait(kWaitMs);
    for (;;) {
      if (!QueryStatus()) break;
      QCoreApplication::processEvents();
      if (ssStatus.dwCurrentState != scm::SERVICE_STOP_PENDING) break;
      hooks_.wait(kWaitMs);
    }
    // One extra wait after STOP_PENDING ends, before the final state decides the message.
    hooks_.wait(kWaitMs);
    QueryStatus();
    AddLog(ssStatus.dwCurrentState == scm::SERVICE_STOPPED ? QStringLiteral("服务已经停止!")
                                                           : QStringLiteral("服务停止失败!"));
  }
  UpdateButtons(Running());
}

void TForm1::btnQueryBalanceClick() {
  // The answer comes back later as a status line; a stopped service just misses it.
  pipes::TPBPipeClient::SendData(pipes::ServiceRequestPipe, u"QUERY_BALANCE");
}

void TForm1::btnSettingClick() { ShowAccountDialog(); }

void TForm1::_CheckServiceTimerTimer() {
  // Each tick picks up state changes made outside the panel, such as a stop from elsewhere.
  QueryStatus();
  UpdateButtons(Running());
}

}  // namespace kivo::panel
