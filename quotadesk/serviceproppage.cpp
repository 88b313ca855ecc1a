/*
 * The Qt page for the Quotadesk service. OnInitDialog reads the service's configuration and
 * description into CString members, and DoDataExchange copies those members to and from the
 * read-only edits and labels. A two-second timer posts one status event and one balance event each
 * tick; these refresh the state text, which of the start and stop buttons is enabled, and the
 * balance label. Start and stop run RunServiceOperation on a detached thread while the progress
 * dialog runs modally. That thread reaches the page and the dialog only through a shared
 * WorkerLink, which the destructor cancels, and a process-wide counter lets WaitForWorkers block
 * until the workers have ended. ConsoleHooks can replace sleep, the tick count, the clock and the
 * message box.
 */
#include "quotadesk/serviceproppage.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/scm/scm.h"
#include "quotadesk/appsetting.h"
#include "quotadesk/dialogs/iocontrolsetupdlg.h"
#include "quotadesk/dialogs/iohistorydlg.h"
#include "quotadesk/iniexchange.h"
#include "quotadesk/progressdlg.h"
#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {

namespace {

// OnTimer runs at this period: every 2000 ms it posts one status event and one balance event.
constexpr int kStatusPeriodMs = 2000;

// Both helpers pass UTF-16 straight through, with no code page involved.
QString ToQ(const CString& s) { return QString::fromStdU16String(s.str()); }
CString FromQ(const QString& s) { return CString(std::u16string_view(s.toStdU16String())); }

// Workers of the whole process, so that the program can wait for them at exit.
std::mutex workersLock;
std::condition_variable workersDone;
// Guarded by workersLock: RunWorker raises it before a thread exists, and WorkerEnded lowers it as
// the thread's last step.
int workersRunning = 0;

}  // namespace

// What a worker shares with its page: where to post, and whether anyone still listens.
// The page clears the targets in its destructor; posting happens under the lock, so a
// target is never used after it is gone.
struct WorkerLink {
  // Guards every field below; wake is signalled only by Cancel.
  std::mutex lock;
  std::condition_variable wake;
  // Null means the report is dropped; only Cancel clears these.
  QObject* page = nullptr;
  CProgressDlg* dialog = nullptr;
  bool cancelled = false;

  // Posting while holding the lock means Cancel cannot finish between the null test and postEvent,
  // so the page is still alive for the call.
  void PostToPage(QEvent::Type type) {
    std::lock_guard<std::mutex> guard(lock);
    if (page) QCoreApplication::postEvent(page, new QEvent(type));
  }
  void Step() {
    std::lock_guard<std::mutex> guard(lock);
    if (dialog) dialog->StepProgress();
  }
  void Done() {
    std::lock_guard<std::mutex> guard(lock);
    if (dialog) dialog->PostProgressDone();
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> guard(lock);
    return cancelled;
  }
  // Sleeps, ending early once the page is gone.
  void SleepFor(uint32_t ms) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate ends the wait as soon as cancelled is set, and it is checked again after a
    // spurious wakeup; otherwise the call returns after ms.
    wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return cancelled; });
  }
  // Setting the flag and clearing both targets happens in one locked step, and sleeping workers
  // are woken after the lock is released.
  void Cancel() {
    {
      std::lock_guard<std::mutex> guard(lock);
      cancelled = true;
      page = nullptr;
      dialog = nullptr;
    }
    wake.notify_all();
  }
};

namespace {

// What a worker is started with: copies, so that it never reads the page.
struct WorkerArgs {
  // The shared pointer keeps the link alive after the page is destroyed, for as long as the worker
  // holds its copy.
  std::shared_ptr<WorkerLink> link;
  std::u16string serviceName;
  ConsoleHooks hooks;
};

// One start or stop, on a worker thread: touches no widget and no page member.
void RunServiceOperation(const WorkerArgs& args, bool start) {
  // References into args, which the thread body holds by value for the whole run.
  const std::shared_ptr<WorkerLink>& link = args.link;
  const std::u16string& serviceName = args.serviceName;
  const ConsoleHooks& hooks = args.hooks;
  // Without a hook, the sleep is the link's cancellable one, so closing the page cuts it short.
  auto sleep = [&](uint32_t ms) {
    if (hooks.sleep)
      hooks.sleep(ms);
    else
      link->SleepFor(ms);
  };
  // The default is steady-clock milliseconds cut to 32 bits; the unsigned subtraction against
  // startTick still gives the elapsed time across a wraparound.
  auto ticks = [&]() -> uint32_t {
    if (hooks.tickCount) return hooks.tickCount();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  const uint32_t pending = start ? scm::SERVICE_START_PENDING : scm::SERVICE_STOP_PENDING;

  // The busy dialog's modal run starts right after the worker; let it come up first.
  sleep(20);
  // If the manager or the service cannot be opened, the code goes straight to Done, so the dialog
  // is still told to end.
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  if (manager) {
    scm::ServiceHandle service(scm::OpenService(manager, serviceName.c_str(), scm::SERVICE_ALL_ACCESS));
    if (service) {
      scm::SERVICE_STATUS status;
      bool proceed = false;
      if (start) {
        // The status is read right after the start, to see whether the service is still pending.
        proceed = scm::StartService(service, 0, nullptr) && scm::QueryServiceStatus(service, status);
      } else if (!scm::ControlService(service, scm::SERVICE_CONTROL_STOP, status)) {
        sleep(200);
        link->PostToPage(kServiceStatusEvent);
      } else {
        proceed = scm::QueryServiceStatus(service, status);
      }
      if (proceed) {
        uint32_t startTick = ticks();
        uint32_t oldCheckPoint = status.dwCheckPoint;
        // Example: with a wait hint of 30000 ms, it polls every 3000 ms, and it gives up once
        // 30000 ms pass without the checkpoint rising.
        while (status.dwCurrentState == pending) {
          const uint32_t wait = PendingWait(status.dwWaitHint);
          link->Step();
          sleep(wait);
          // A cancel ends the loop right after the sleep it cut short, before the service is
          // queried again.
          if (link->Cancelled()) break;
          if (!scm::QueryServiceStatus(service, status)) break;
          // A rising checkpoint counts as progress, so the wait-hint timer starts over from now.
          if (status.dwCheckPoint > oldCheckPoint) {
            startTick = ticks();
            oldCheckPoint = status.dwCheckPoint;
          } else if (ticks() - startTick > status.dwWaitHint) {
            break;  // no progress within the service's own wait hint
          }
        }
        if (!start) sleep(200);
        link->PostToPage(kServiceStatusEvent);
      }
    }
  }
  // Every path reaches this line, so the modal run in RunWorker is told to end unless the page is
  // already gone.
  link->Done();
}

void DoStartService(const WorkerArgs& args) { RunServiceOperation(args, true); }
void DoStopService(const WorkerArgs& args) { RunServiceOperation(args, false); }

// Thread bodies; each worker is counted so that the program can wait for it at exit.
void WorkerEnded() {
  std::lock_guard<std::mutex> guard(workersLock);
  // Waiters are woken only when the last running worker ends.
  if (--workersRunning == 0) workersDone.notify_all();
}
// The arguments are taken by value, so the thread owns its copy and never touches the page's
// members.
void StartServiceProc(WorkerArgs args) {
  DoStartService(args);
  WorkerEnded();
}
void StopServiceProc(WorkerArgs args) {
  DoStopService(args);
  WorkerEnded();
}

}  // namespace

// The automatic, on-demand and disabled start types have texts; boot, system and any other value
// give an empty text.
QString StartTypeText(uint32_t startType) {
  switch (startType) {
    case scm::SERVICE_AUTO_START: return QStringLiteral("自动启动");
    case scm::SERVICE_DEMAND_START: return QStringLiteral("手动启动");
    case scm::SERVICE_DISABLED: return QStringLiteral("服务被禁用");
    default: return QString();
  }
}

// Example: a hint of 0 or anything under 10000 gives 1000; 50000 gives 5000; 200000 gives a tenth
// of 20000, capped at 10000.
uint32_t PendingWait(uint32_t waitHint) {
  const uint32_t wait = waitHint / 10;
  if (wait < 1000) return 1000;
  if (wait > 10000) return 10000;
  return wait;
}

CStatusStatic::CStatusStatic(QWidget* parent, std::function<QColor()> colour)
    : QLabel(parent), colour_(std::move(colour)) {}

// The colour is asked for on every paint and kept for LastColor; the text is drawn in contentsRect
// with the label's own alignment.
void CStatusStatic::paintEvent(QPaintEvent*) {
  last_ = colour_();
  QPainter painter(this);
  painter.setPen(last_);
  painter.setFont(font());
  painter.drawText(contentsRect(), static_cast<int>(alignment()), text());
}

namespace {

QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& rect, const char* id = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(rect);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A widget's numeric id is stored as its object name.
  if (id) label->setObjectName(QLatin1String(id));
  return label;
}

QLineEdit* MakeReadOnlyEdit(QWidget* parent, const char* id, const QRect& rect) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(id));
  edit->setGeometry(rect);
  edit->setReadOnly(true);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const QString& text, const char* id, const QRect& rect) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(id));
  button->setGeometry(rect);
  // With auto-default off, a focused button does not become a dialog's default button.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

CServicePropPage::CServicePropPage(QWidget* parent, ConsoleHooks hooks)
    : CPropertyPage(QStringLiteral("服务"), parent),
      m_serviceName(u"Quotadesk"),
      hooks_(std::move(hooks)),
      link_(std::make_shared<WorkerLink>()) {
  // The link points at this page and its dialog until the destructor cancels it.
  m_progressDlg = new CProgressDlg(this);
  link_->page = this;
  link_->dialog = m_progressDlg;
  m_timer = new QTimer(this);
  m_timer->setInterval(kStatusPeriodMs);
  // The timer only starts in OnInitDialog.
  connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });

  MakeLabel(this, QStringLiteral("服务名"), DluRect(9, 10, 25, 8));
  MakeLabel(this, QStringLiteral("Quotadesk"), DluRect(51, 10, 210, 8));
  MakeLabel(this, QStringLiteral("显示名称"), DluRect(8, 30, 33, 8));
  displayNameEdit_ = MakeReadOnlyEdit(this, "1000", DluRect(51, 27, 210, 13));
  MakeLabel(this, QStringLiteral("描述信息"), DluRect(7, 48, 33, 8));
  descriptionEdit_ = MakeReadOnlyEdit(this, "1001", DluRect(51, 46, 210, 13));
  MakeLabel(this, QStringLiteral("运行路径"), DluRect(7, 68, 33, 8));
  commandLineEdit_ = MakeReadOnlyEdit(this, "1002", DluRect(7, 83, 254, 13));
  MakeLabel(this, QStringLiteral("启动类型"), DluRect(7, 106, 33, 8));
  startTypeEdit_ = MakeReadOnlyEdit(this, "1003", DluRect(51, 103, 210, 13));
  auto* line = new QFrame(this);
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  line->setGeometry(DluRect(7, 126, 254, 1).adjusted(0, 0, 0, 1));
  MakeLabel(this, QStringLiteral("服务状态"), DluRect(7, 135, 33, 8));
  // The status label asks OnCtlColor for its colour on every paint, so an update is enough to
  // recolour it.
  statusStatic_ = new CStatusStatic(this, [this] { return OnCtlColor(); });
  statusStatic_->setObjectName(QStringLiteral("1006"));
  statusStatic_->setText(QStringLiteral("service status"));
  statusStatic_->setGeometry(DluRect(51, 135, 210, 8));
  statusStatic_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  MakeLabel(this, QStringLiteral("短信余额"), DluRect(7, 152, 33, 8));
  balanceStatic_ = MakeLabel(this, QStringLiteral("sms balance"), DluRect(51, 151, 210, 8), "1007");
  startButton_ = MakeButton(this, QStringLiteral("启动服务"), "1004", DluRect(6, 173, 48, 14));
  stopButton_ = MakeButton(this, QStringLiteral("停止服务"), "1005", DluRect(58, 173, 48, 14));
  balanceButton_ = MakeButton(this, QStringLiteral("余额查询"), "1018", DluRect(110, 173, 48, 14));
  permissionButton_ = MakeButton(this, QStringLiteral("权限设置"), "1016", DluRect(162, 173, 48, 14));
  historyButton_ = MakeButton(this, QStringLiteral("历史查询"), "1017", DluRect(214, 173, 48, 14));
  permissionButton_->setEnabled(false);
  historyButton_->setEnabled(false);

  connect(startButton_, &QPushButton::clicked, this, [this] { OnStartService(); });
  connect(stopButton_, &QPushButton::clicked, this, [this] { OnStopService(); });
  connect(permissionButton_, &QPushButton::clicked, this, [this] { OnPermissionSetup(); });
  connect(historyButton_, &QPushButton::clicked, this, [this] { OnHistoryQuery(); });
  connect(balanceButton_, &QPushButton::clicked, this, [this] { OnBalanceQuery(); });
}

CServicePropPage::~CServicePropPage() {
  // A worker still running drops its reports from here on and ends its wait early.
  link_->Cancel();
  m_timer->stop();
  // The dialog is deleted only after Cancel has cleared the link's pointer to it; Step and Done
  // test that pointer under the same lock, so no later call can reach it.
  delete m_progressDlg;
}

void CServicePropPage::WaitForWorkers() {
  std::unique_lock<std::mutex> guard(workersLock);
  // Returns at once if no worker is running.
  workersDone.wait(guard, [] { return workersRunning == 0; });
}

// With save set, the widgets' texts go into the members; without it, the members go into the
// widgets. The status label is a QLabel, not a QLineEdit, so it takes the second branch.
void CServicePropPage::DoDataExchange(bool save) {
  struct Pair {
    QWidget* control;
    CString* member;
  };
  for (const Pair& p : {Pair{displayNameEdit_, &m_displayName}, Pair{descriptionEdit_, &m_description},
                        Pair{commandLineEdit_, &m_commandLine}, Pair{statusStatic_, &m_statusText},
                        Pair{startTypeEdit_, &m_startType}}) {
    if (auto* edit = qobject_cast<QLineEdit*>(p.control)) {
      if (save) {
        *p.member = FromQ(edit->text());
      } else {
        edit->setText(ToQ(*p.member));
        edit->setCursorPosition(0);  // show the start of a long command line
      }
    } else if (auto* label = qobject_cast<QLabel*>(p.control)) {
      if (save)
        *p.member = FromQ(label->text());
      else
        label->setText(ToQ(*p.member));
    }
  }
}

bool CServicePropPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // The widgets' initial texts are pulled into the members first; any member a failed query below
  // leaves alone keeps that text.
  UpdateData(true);
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  if (manager) {
    // Only query rights are asked for, since this code reads but does not control the service.
    scm::ServiceHandle service(scm::OpenService(manager, m_serviceName.GetString(),
                                                scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS));
    if (service) {
      scm::QUERY_SERVICE_CONFIG config;
      if (scm::QueryServiceConfig(service, config)) {
        m_displayName = CString(std::u16string_view(config.lpDisplayName));
        m_commandLine = CString(std::u16string_view(config.lpBinaryPathName));
        m_startType = FromQ(StartTypeText(config.dwStartType));
      }
      std::u16string description;
      if (scm::QueryServiceDescription(service, description))
        m_description = CString(std::u16string_view(description));
      // The first status read is posted, so it runs from the event loop after initialisation ends.
      QCoreApplication::postEvent(this, new QEvent(kServiceStatusEvent));
    }
  }
  UpdateData(false);
  // The placeholder is cleared until the first balance event arrives.
  balanceStatic_->setText(QString());
  m_timer->start();
  return true;
}

bool CServicePropPage::event(QEvent* e) {
  if (e->type() == kServiceStatusEvent) {
    OnServiceStatus();
    return true;
  }
  if (e->type() == kSmsBalanceEvent) {
    OnSmsBalance();
    return true;
  }
  return CPropertyPage::event(e);
}

void CServicePropPage::OnTimer() {
  QCoreApplication::postEvent(this, new QEvent(kServiceStatusEvent));
  QCoreApplication::postEvent(this, new QEvent(kSmsBalanceEvent));
}

// If the manager, the service or the status cannot be read, nothing changes. Pending states change
// only the text and leave the buttons as they were. The return value is always 0.
int CServicePropPage::OnServiceStatus() {
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  if (!manager) return 0;
  scm::ServiceHandle service(scm::OpenService(manager, m_serviceName.GetString(), scm::SERVICE_ALL_ACCESS));
  if (!service) return 0;
  scm::SERVICE_STATUS status;
  if (!scm::QueryServiceStatus(service, status)) return 0;
  // The members are refreshed from the widgets first, so the write-back at the end leaves every
  // text except the status unchanged.
  UpdateData(true);
  switch (status.dwCurrentState) {
    case scm::SERVICE_START_PENDING:
      m_statusText = CString(u"服务正在启动...");
      break;
    case scm::SERVICE_RUNNING: {
      m_statusText = CString(u"服务正在运行");
      // The gateway connection text is read from the ini file as ANSI bytes and converted to
      // UTF-16.
      const CString connText = quotadb::StringToCString(SmsConnState(kIniFileName).ReadResult());
      // The library's text is an argument of the format, never a format itself.
      if (!connText.IsEmpty()) m_statusText.AppendFormat(u"(%s)", connText.GetString());
      startButton_->setEnabled(false);
      stopButton_->setEnabled(true);
      // Running is the state whose colour depends on the gateway connection, so the label is
      // repainted to pick up the colour from OnCtlColor.
      statusStatic_->update();
      break;
    }
    case scm::SERVICE_STOP_PENDING:
      m_statusText = CString(u"服务正在停止...");
      break;
    case scm::SERVICE_STOPPED:
      m_statusText = CString(u"服务已经停止");
      startButton_->setEnabled(true);
      stopButton_->setEnabled(false);
      break;
    default:
      break;
  }
  UpdateData(false);
  return 0;
}

int CServicePropPage::OnSmsBalance() {
  // The balance text is read again from the ini file on every timer tick, so it shows the last
  // result written there.
  balanceStatic_->setText(
      ToQ(quotadb::StringToCString(SmsBalanceRequest(kIniFileName).ReadResult())));
  return 0;
}

QColor CServicePropPage::OnCtlColor() const {
  return SmsConnState(kIniFileName).IsSuccess() ? QColor(0, 0, 0) : QColor(255, 0, 0);
}

void CServicePropPage::OnStartService() {
  // Loaded afresh: values typed on the configuration page but not applied do not count.
  const CAppSetting setting;
  // All four settings are required; if any is empty, a message is shown and no worker is started.
  if (setting.smsPath.empty() || setting.enterpriseId.empty() || setting.GetPasswordText().empty() ||
      setting.serverAddress.empty()) {
    MessageBox(QStringLiteral("请选择【配置信息】页，填写需要连接短信网关的必要信息！"));
    return;
  }
  RunWorker(true);
}

void CServicePropPage::OnStopService() { RunWorker(false); }

// The counter is raised before the thread exists, so WaitForWorkers cannot miss a worker that has
// not begun. The worker's 20 ms sleep lets this modal run start before any report reaches the
// dialog.
void CServicePropPage::RunWorker(bool start) {
  {
    std::lock_guard<std::mutex> guard(workersLock);
    ++workersRunning;
  }
  WorkerArgs args{link_, m_serviceName.str(), hooks_};
  // Nothing joins the detached thread; only the counter tracks when it ends.
  std::thread(start ? StartServiceProc : StopServiceProc, std::move(args)).detach();
  m_progressDlg->DoModal();
}

// Both dialogs are made with no parent, run modally and destroyed when they end.
void CServicePropPage::OnPermissionSetup() {
  CIoControlSetupDlg dlg(nullptr);
  dlg.exec();
}

void CServicePropPage::OnHistoryQuery() {
  CIoHistoryDlg dlg(nullptr);
  dlg.exec();
}

void CServicePropPage::OnBalanceQuery() {
  scm::ServiceHandle manager(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS));
  scm::ServiceHandle service;
  // The service is opened only if the manager opened; an empty handle fails the test below.
  if (manager) service.reset(scm::OpenService(manager, m_serviceName.GetString(), scm::SERVICE_ALL_ACCESS));
  scm::SERVICE_STATUS status;
  if (!service || !scm::QueryServiceStatus(service, status) || status.dwCurrentState != scm::SERVICE_RUNNING) {
    // Stopped, pending, not installed, or no service manager to ask.
    MessageBox(QStringLiteral("服务还未启动!"));
    return;
  }
  // The request is stamped with the time in seconds, cut to 32 bits; hooks_.now replaces the
  // clock.
  const uint32_t now = static_cast<uint32_t>(hooks_.now ? hooks_.now() : std::time(nullptr));
  SmsBalanceRequest(kIniFileName).WriteRequest(&now);
}

void CServicePropPage::MessageBox(const QString& text) {
  // A hooked message box replaces the real one.
  if (hooks_.messageBox)
    hooks_.messageBox(this, text);
  else
    ShowMessageBox(this, text);
}

}  // namespace kivo::quotadesk
