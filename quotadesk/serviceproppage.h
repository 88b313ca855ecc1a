#pragma once
// The page "服务": how the quota group's service Quotadesk is installed, its state with
// the connection text the hosted library reports, and the last SMS balance. Start and
// stop run on a worker while the busy dialog is shown; the worker reaches the page and
// the dialog only through posted events, dropped once either is gone.
#include <QColor>
#include <QLabel>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quotadesk/consoleui.h"
#include "quotadesk/propertypage.h"
#include "quotadesk/quotadb/cstring.h"

class QLineEdit;
class QPushButton;
class QTimer;

namespace kivo::quotadesk {

using quotadb::CString;
class CProgressDlg;
struct WorkerLink;

// Start-type texts of the configuration edit; empty for boot and system start.
QString StartTypeText(uint32_t startType);
// A worker's wait on a pending service: a tenth of its wait hint, within 1000..10000 ms.
uint32_t PendingWait(uint32_t waitHint);

// Static 1006: painted in the colour the page gives for each paint.
class CStatusStatic : public QLabel {
 public:
  CStatusStatic(QWidget* parent, std::function<QColor()> colour);
  QColor LastColor() const { return last_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::function<QColor()> colour_;
  QColor last_;
};

class CServicePropPage : public CPropertyPage {
  Q_OBJECT

 public:
  explicit CServicePropPage(QWidget* parent = nullptr, ConsoleHooks hooks = {});
  ~CServicePropPage() override;

  CString m_serviceName;
  CString m_displayName;
  CString m_description;
  CString m_commandLine;
  CString m_statusText;
  CString m_startType;
  CProgressDlg* m_progressDlg;
  QTimer* m_timer;

  void OnStartService();
  void OnStopService();
  int OnServiceStatus();
  int OnSmsBalance();
  void OnTimer();
  // Buttons 1016 and 1017 stay disabled; the handlers still run their dialogs modally.
  void OnPermissionSetup();
  void OnHistoryQuery();
  void OnBalanceQuery();
  // Text colour of static 1006: black while the gateway is connected, else red.
  QColor OnCtlColor() const;

  // Blocks until every start or stop worker of the process has ended. Called at exit,
  // after the sheet is gone (the workers' waits end early then).
  static void WaitForWorkers();

 protected:
  bool event(QEvent* e) override;
  void DoDataExchange(bool saveAndValidate) override;
  bool OnInitDialog() override;

 private:
  void RunWorker(bool start);
  // The OK box with the application's name as caption.
  void MessageBox(const QString& text);

  ConsoleHooks hooks_;
  std::shared_ptr<WorkerLink> link_;
  QLineEdit* displayNameEdit_;
  QLineEdit* descriptionEdit_;
  QLineEdit* commandLineEdit_;
  QLineEdit* startTypeEdit_;
  CStatusStatic* statusStatic_;
  QLabel* balanceStatic_;
  QPushButton* startButton_;
  QPushButton* stopButton_;
  QPushButton* balanceButton_;
  QPushButton* permissionButton_;
  QPushButton* historyButton_;
};

}  // namespace kivo::quotadesk
