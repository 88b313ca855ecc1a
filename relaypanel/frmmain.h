#pragma once
// The panel's main window: starts, stops and watches the gateway service, asks it for
// the balance and shows the status lines it sends.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/scm/scm.h"
#include "relaypanel/panel_common.h"

class QDateTime;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kivo::pipes {
class TPBPipeServer;
}

namespace kivo::panel {

// The gateway service the panel controls.
inline constexpr char16_t kServiceName[] = u"KivoSMSService";

// What the window reaches outside itself; an empty member takes the real one.
struct MainWindowHooks {
  std::filesystem::path settingsPath;       // empty: setting.dat beside the program
  std::function<QDateTime()> now;           // local time of each log line
  std::function<void(int ms)> wait;         // waits, handling events meanwhile
  std::function<void()> showAccountDialog;  // shows Form2 modally
  ErrorBox showError;                       // the standard error box
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr, MainWindowHooks hooks = {});
  ~TForm1() override;

  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QPushButton* btnStartService;
  QPushButton* btnStopService;
  QPushButton* btnQueryBalance;
  QPushButton* btnSetting;
  QPlainTextEdit* MemoLog;
  QTimer* _CheckServiceTimer;
  scm::ServiceHandle schService;
  scm::ServiceHandle schSCManager;
  scm::SERVICE_STATUS ssStatus;
  std::unique_ptr<pipes::TPBPipeServer> _PipeServer;

  void UpdateButtons(bool running);
  // One line: local date and time, "->", the text. Window thread only.
  void AddLog(const QString& text);
  // The pipe listener's handler: hands the text to the window thread and returns.
  void PipeReceivedData(const std::u16string& AData);

  void FormActivate();
  void FormClose();
  void btnStartServiceClick();
  void btnStopServiceClick();
  void btnQueryBalanceClick();
  void btnSettingClick();
  void _CheckServiceTimerTimer();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  // Reads the service's status into ssStatus; a failure leaves the last one in place.
  bool QueryStatus();
  bool Running() const;
  void ShowAccountDialog();

  MainWindowHooks hooks_;
  bool accountDialogShown_ = false;
  bool activatedMeanwhile_ = false;
  bool closed_ = false;
};

// The program's main window.
extern TForm1* Form1;

// Waits `ms` milliseconds in a local event loop, so timers and posted events run.
void WaitProcessingEvents(int ms);

}  // namespace kivo::panel
