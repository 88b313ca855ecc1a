#pragma once
// The account dialog: edits the LOGIN section of setting.dat and proposes the
// enterprise number that the Kivo server reports when no account name is stored.
#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "relaypanel/panel_common.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QUrl;

namespace kivo::kivosdk {
class IKivoSAPIRootObj;
}

namespace kivo::panel {

// The dialog's copy of the settings it edits.
struct TSmsServerInfo {
  QString SdkServerAddr;
  std::int32_t SdkServerPort = 0;
  QString ServerAddr;
  QString UserName;
  QString Password;
  bool Valid = true;
};

// What the dialog reaches outside itself; an empty member takes the real one.
struct AccountDialogHooks {
  std::filesystem::path settingsPath;          // empty: setting.dat beside the program
  ErrorBox showError;                          // the standard error box
  std::function<void(const QUrl&)> openUrl;    // the desktop's URL opener
};

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr, AccountDialogHooks hooks = {});
  ~TForm2() override;

  QLabel* lblChangePwd;
  QGroupBox* GroupBox1;
  QPushButton* btnSave;
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* editSdkServerAddr;
  QLineEdit* editSdkServerPort;
  QGroupBox* GroupBox2;
  QLabel* Label3;
  QLineEdit* EditSmsServerAddr;
  QLabel* Label4;
  QLineEdit* editUserName;
  QLabel* Label5;
  QLineEdit* editPassword;

  const TSmsServerInfo& SmsServerInfo() const { return _smsServerInfo; }
  // The address of the operator's password page.
  static QString PasswordPageUrl();

  void btnSaveClick();
  void lblChangePwdClick();
  void lblChangePwdMouseEnter() {}
  void lblChangePwdMouseLeave() {}
  void EditSmsServerAddrChange();
  void editUserNameChange();
  void editPasswordChange();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void AskEnterpriseNumber();

  TSmsServerInfo _smsServerInfo;
  std::shared_ptr<kivosdk::IKivoSAPIRootObj> _RootObj;
  AccountDialogHooks hooks_;
};

// The one account dialog of the program, made after the main window.
extern TForm2* Form2;

}  // namespace kivo::panel
