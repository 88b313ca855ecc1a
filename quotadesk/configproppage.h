#pragma once
// The page "配置信息": the four values of section appsetting that the quota service
// needs, and a link to the operator's login page. Saving is the sheet's job.
#include "quotadesk/linkstatic.h"
#include "quotadesk/propertypage.h"
#include "quotadesk/quotadb/cstring.h"

class QLineEdit;

namespace kivo::quotadesk {

using quotadb::CString;

// The operator's login page, where the balance can be looked up and the password changed.
QString OperatorLoginUrl();

class CConfigPropPage : public CPropertyPage {
  Q_OBJECT

 public:
  explicit CConfigPropPage(QWidget* parent = nullptr, LinkHooks linkHooks = {});
  ~CConfigPropPage() override;

  CString m_smsPath;
  CString m_enterpriseId;
  CString m_password;
  CString m_serverAddress;
  CLinkStatic* m_link;

  void OnChangeEdit();

 protected:
  void DoDataExchange(bool saveAndValidate) override;
  bool OnInitDialog() override;

 private:
  QLineEdit* smsPathEdit_;
  QLineEdit* enterpriseIdEdit_;
  QLineEdit* passwordEdit_;
  QLineEdit* serverAddressEdit_;
  bool linkBound_ = false;
};

}  // namespace kivo::quotadesk
