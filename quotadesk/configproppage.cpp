/*
 * Builds the configuration page out of four single-line edits, their labels, two group boxes and a
 * link, all placed in dialog units. OnInitDialog reads a fresh CAppSetting into the four CString
 * members and calls UpdateData(false). DoDataExchange copies between the edits and those members
 * in either direction. Any edit made by the user marks the page modified, so the sheet knows to
 * save.
 */
#include "quotadesk/configproppage.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "build_settings.h"
#include "platform/lineedit/lineedit.h"
#include "quotadesk/appsetting.h"
#include "quotadesk/consoleui.h"
#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {

namespace {

// Both conversions go through UTF-16, so no code page is involved here.
QString ToQ(const CString& s) { return QString::fromStdU16String(s.str()); }
CString FromQ(const QString& s) { return CString(std::u16string_view(s.toStdU16String())); }

QLineEdit* MakeEdit(QWidget* parent, const char* id, const QRect& rect) {
  auto* edit = new lineedit::SingleLineEdit(parent);
  // The numeric id becomes the object name of the edit.
  edit->setObjectName(QLatin1String(id));
  edit->setGeometry(rect);
  return edit;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& rect) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(rect);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

// Built from the compiled-in gateway host with a fixed port and path, so it never follows the
// server address typed on the page.
QString OperatorLoginUrl() {
  return QStringLiteral("http://") + QString::fromUtf16(KIVO_DEFAULT_GATEWAY_HOST) +
         QStringLiteral(":8081/kivosms/login.jsp");
}

// m_serverAddress starts at the compiled-in host and keeps it until OnInitDialog puts the file's
// value in its place.
CConfigPropPage::CConfigPropPage(QWidget* parent, LinkHooks linkHooks)
    : CPropertyPage(QStringLiteral("配置信息"), parent), m_serverAddress(KIVO_DEFAULT_GATEWAY_HOST) {
  // Template order is the tab order: the enterprise number first, the SMS folder last.
  enterpriseIdEdit_ = MakeEdit(this, "1012", DluRect(75, 88, 126, 12));
  passwordEdit_ = MakeEdit(this, "1016", DluRect(75, 110, 126, 12));
  passwordEdit_->setEchoMode(QLineEdit::Password);
  serverAddressEdit_ = MakeEdit(this, "1017", DluRect(75, 132, 126, 12));
  smsPathEdit_ = MakeEdit(this, "1010", DluRect(75, 27, 126, 12));
  auto* serverGroup = new QGroupBox(QStringLiteral("Kivo3.61服务器设置"), this);
  serverGroup->setGeometry(DluRect(6, 6, 258, 52));
  auto* gatewayGroup = new QGroupBox(QStringLiteral("短信网关设置"), this);
  gatewayGroup->setGeometry(DluRect(6, 68, 258, 124));
  MakeLabel(this, QStringLiteral("短信文件夹"), DluRect(26, 29, 41, 8));
  MakeLabel(this, QStringLiteral("企业总机号码"), DluRect(18, 90, 49, 8));
  MakeLabel(this, QStringLiteral("密码"), DluRect(50, 112, 17, 8));
  MakeLabel(this, QStringLiteral("服务器地址"), DluRect(26, 134, 41, 8));
  m_link = new CLinkStatic(this, std::move(linkHooks));
  m_link->setObjectName(QStringLiteral("1034"));
  m_link->setText(QStringLiteral("访问网站(可以通过网站查询余额,修改密码)"));
  m_link->setGeometry(DluRect(41, 163, 153, 8));
  m_link->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Group boxes are drawn under the edits they frame.
  serverGroup->lower();
  gatewayGroup->lower();

  // Qt's default tab order follows creation, which puts the SMS folder edit last of the four only
  // because it was made last; these calls fix the order explicitly.
  setTabOrder(enterpriseIdEdit_, passwordEdit_);
  setTabOrder(passwordEdit_, serverAddressEdit_);
  setTabOrder(serverAddressEdit_, smsPathEdit_);

  // textEdited fires only for the user's typing, not for setText, so filling the edits in
  // DoDataExchange does not mark the page modified.
  for (QLineEdit* edit : {smsPathEdit_, passwordEdit_, serverAddressEdit_, enterpriseIdEdit_})
    connect(edit, &QLineEdit::textEdited, this, [this] { OnChangeEdit(); });
}

CConfigPropPage::~CConfigPropPage() = default;

// With save true the edit texts go into the members; with save false the members go into the
// edits. The link's PreSubclassWindow runs only on the first exchange, whichever direction it is.
void CConfigPropPage::DoDataExchange(bool save) {
  struct Pair {
    QLineEdit* edit;
    CString* member;
  };
  for (const Pair& p : {Pair{smsPathEdit_, &m_smsPath}, Pair{enterpriseIdEdit_, &m_enterpriseId},
                        Pair{passwordEdit_, &m_password}, Pair{serverAddressEdit_, &m_serverAddress}}) {
    if (save)
      *p.member = FromQ(p.edit->text());
    else
      p.edit->setText(ToQ(*p.member));
  }
  if (!linkBound_) {
    linkBound_ = true;
    m_link->PreSubclassWindow();
  }
}

bool CConfigPropPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // A new object reads the file now, so the page shows what is stored at the moment it opens, not
  // a cached copy.
  const CAppSetting setting;
  m_smsPath = quotadb::StringToCString(setting.smsPath);
  m_enterpriseId = quotadb::StringToCString(setting.enterpriseId);
  // The edit gets the raw stored text for the password, not the 16-byte digest.
  m_password = quotadb::StringToCString(setting.GetPasswordText());
  m_serverAddress = quotadb::StringToCString(setting.serverAddress);
  UpdateData(false);
  // The operator's own host, whatever server address is configured.
  m_link->SetUrl(OperatorLoginUrl());
  return true;
}

// Wired to every edit's textEdited signal in the constructor.
void CConfigPropPage::OnChangeEdit() { SetModified(true); }

}  // namespace kivo::quotadesk
