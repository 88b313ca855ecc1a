/*
 * Builds the account settings dialog and saves what it holds. The constructor lays out the fields,
 * connects their change signals and the save button, then calls FormCreate. FormCreate reads the
 * settings into _smsServerInfo, asks the SDK server for the enterprise number to fill an empty
 * user name, and copies the values into the edits. Any edit of the address, user name or password
 * sets Valid to true, and saving writes each field followed by that flag. The link label acts on
 * clicks through the dialog's event filter.
 */
#include "relaypanel/frmsetting.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <QXmlStreamReader>

#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "outside/kivosdk/kivosdk.h"
#include "platform/lineedit/lineedit.h"
#include "relaycore/settings.h"

namespace kivo::panel {

// The account dialog; the destructor clears it only when it still points at this dialog.
TForm2* Form2 = nullptr;

namespace {

namespace keys = relay::keys;

QString Q(std::u16string_view text) {
  // Passes the length explicitly, so the view needs no terminating zero.
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string U(const QString& text) { return text.toStdU16String(); }

// A decimal integer with an optional sign, within 32 bits; nothing else.
std::optional<std::int32_t> StrToInt(const QString& text) {
  const std::string ascii = text.toStdString();
  // A non-ASCII character makes the UTF-8 text longer than the QString; a fullwidth digit is 1
  // QChar but 3 bytes, so it is rejected here.
  if (ascii.empty() || text.size() != static_cast<qsizetype>(ascii.size())) return std::nullopt;
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  // from_chars takes '-' but not '+', so a leading '+' is skipped by hand; "+42" gives 42, while
  // "+-5" is rejected.
  if (*first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, 10);
  // Covers "+" alone (nothing left to parse), values past 32 bits such as "2147483648" (out of
  // range), and trailing text such as "12a" (end short of last).
  if (first == last || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// The document element's EnterpriseNumber; throws for a text that is not XML.
QString EnterpriseNumberOf(const QString& xml) {
  QXmlStreamReader reader(xml);
  QString number;
  bool atRoot = false;
  // Reads the whole text, so an error after the root is still reported; only the first start
  // element's attribute is kept, and a missing attribute gives an empty string.
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement() && !atRoot) {
      atRoot = true;
      number = reader.attributes().value(QStringLiteral("EnterpriseNumber")).toString();
    }
  }
  // An empty text has no start element, so it throws with the "no document element" reason.
  if (reader.hasError() || !atRoot) {
    const QString why = reader.hasError() ? reader.errorString()
                                          : QStringLiteral("no document element");
    throw std::runtime_error(QStringLiteral("XML 文档无效: %1 (第 %2 行, 第 %3 列)")
                                 .arg(why)
                                 .arg(reader.lineNumber())
                                 .arg(reader.columnNumber())
                                 .toStdString());
  }
  return number;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(x, y, 86, 16);
  return label;
}

lineedit::SingleLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* edit = new lineedit::SingleLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(x, y, 160, 22);
  return edit;
}

}  // namespace

TForm2::TForm2(QWidget* parent, AccountDialogHooks hooks)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      hooks_(std::move(hooks)) {
  // An empty path is replaced by the default settings path, as in the main window.
  hooks_.settingsPath = SettingsPathOr(hooks_.settingsPath);
  if (!hooks_.showError) hooks_.showError = ShowStandardError;
  if (!hooks_.openUrl) hooks_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("帐号设置"));
  setFont(FormFont());
  setFixedSize(294, 290);

  lblChangePwd = new QLabel(QStringLiteral("访问网站修改密码"), this);
  lblChangePwd->setObjectName(QStringLiteral("lblChangePwd"));
  lblChangePwd->setGeometry(12, 258, 150, 16);
  // Blue text, a pointing cursor and the URL in the tooltip make the label act as a link; the
  // click handler opens whatever the tooltip holds.
  QPalette linkPalette = lblChangePwd->palette();
  linkPalette.setColor(QPalette::WindowText, Qt::blue);
  lblChangePwd->setPalette(linkPalette);
  lblChangePwd->setCursor(Qt::PointingHandCursor);
  lblChangePwd->setToolTip(PasswordPageUrl());
  lblChangePwd->installEventFilter(this);

  GroupBox1 = new QGroupBox(QStringLiteral("Kivo服务器"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(8, 8, 278, 88);

  btnSave = new QPushButton(QStringLiteral("确定"), this);
  btnSave->setObjectName(QStringLiteral("btnSave"));
  btnSave->setGeometry(203, 252, 75, 25);

  Label1 = MakeLabel(GroupBox1, "Label1", QStringLiteral("服务器地址"), 12, 27);
  Label2 = MakeLabel(GroupBox1, "Label2", QStringLiteral("SDK服务端口"), 12, 57);
  editSdkServerAddr = MakeEdit(GroupBox1, "editSdkServerAddr", QStringLiteral("127.0.0.1"), 104, 24);
  auto* port = MakeEdit(GroupBox1, "editSdkServerPort", QStringLiteral("8006"), 104, 54);
  // Only digits can be typed, but an empty field still passes; StrToInt rejects both that and
  // overflowing numbers at save time.
  port->SetValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port));
  editSdkServerPort = port;

  GroupBox2 = new QGroupBox(QStringLiteral("短信帐号信息"), this);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  GroupBox2->setGeometry(8, 104, 278, 124);

  Label3 = MakeLabel(GroupBox2, "Label3", QStringLiteral("短信网关地址"), 12, 27);
  EditSmsServerAddr = MakeEdit(GroupBox2, "EditSmsServerAddr", Q(relay::DefaultGatewayHost()), 104, 24);
  Label4 = MakeLabel(GroupBox2, "Label4", QStringLiteral("总机号"), 12, 57);
  editUserName = MakeEdit(GroupBox2, "editUserName", QString(), 104, 54);
  Label5 = MakeLabel(GroupBox2, "Label5", QStringLiteral("短信帐号密码"), 12, 87);
  editPassword = MakeEdit(GroupBox2, "editPassword", QString(), 104, 84);
  editPassword->setEchoMode(QLineEdit::Password);
  editPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));

  // Wired after the form texts are in place, so only later changes count.
  connect(EditSmsServerAddr, &QLineEdit::textChanged, this, &TForm2::EditSmsServerAddrChange);
  connect(editUserName, &QLineEdit::textChanged, this, &TForm2::editUserNameChange);
  connect(editPassword, &QLineEdit::textChanged, this, &TForm2::editPasswordChange);
  connect(btnSave, &QPushButton::clicked, this, &TForm2::btnSaveClick);

  FormCreate();
}

TForm2::~TForm2() {
  if (Form2 == this) Form2 = nullptr;
}

QString TForm2::PasswordPageUrl() {
  // Built from the default gateway host, not from the address the user has entered.
  return QStringLiteral("http://%1:8081/kivosms").arg(Q(relay::DefaultGatewayHost()));
}

void TForm2::FormCreate() {
  CentreOnScreen(*this);

  const relay::SettingsFile settings(hooks_.settingsPath);
  // Each key missing from the file falls back to its default; the port is read as an integer.
  _smsServerInfo.SdkServerAddr =
      Q(settings.ReadString(keys::kSdkServerAddr, relay::kDefaultSdkServerAddr));
  _smsServerInfo.SdkServerPort =
      settings.ReadInteger(keys::kSdkServerPort, relay::kDefaultSdkServerPort);
  _smsServerInfo.ServerAddr =
      Q(settings.ReadString(keys::kSmsServerAddr, relay::DefaultGatewayHost()));
  _smsServerInfo.UserName = Q(settings.ReadString(keys::kUserName, u""));
  // A sealed password the machine key no longer opens is not shown: saved again, its
  // sealed text would become the password.
  _smsServerInfo.Password = Q(settings.ReadUsablePassword().value_or(u""));
  // A missing Valid key counts as true, as in the main window's check.
  _smsServerInfo.Valid = settings.ReadBool(keys::kValid, true);

  // Asked before the edits are filled, so a number it finds appears in the user name field.
  AskEnterpriseNumber();

  editSdkServerAddr->setText(_smsServerInfo.SdkServerAddr);
  editSdkServerPort->setText(QString::number(_smsServerInfo.SdkServerPort));
  EditSmsServerAddr->setText(_smsServerInfo.ServerAddr);
  editUserName->setText(_smsServerInfo.UserName);
  editPassword->setText(_smsServerInfo.Password);
}

void TForm2::AskEnterpriseNumber() {
  struct ReleaseRoot {
    std::shared_ptr<kivosdk::IKivoSAPIRootObj>& root;
    // Resets _RootObj on every way out of AskEnterpriseNumber, including the early returns and
    // exceptions.
    ~ReleaseRoot() { root.reset(); }
  } release{_RootObj};

  QString xml;
  try {
    _RootObj = kivosdk::CoKivoSAPIRootObj::Create();
    std::u16string info;
    // Checks stop at the first failure: no object, address, port or enterprise query failing each
    // returns with the user name left as it was.
    if (!_RootObj || kivosdk::Failed(_RootObj->SetServerAddress(U(_smsServerInfo.SdkServerAddr))) ||
        kivosdk::Failed(_RootObj->SetServerPort(relay::SdkPort(_smsServerInfo.SdkServerPort))) ||
        kivosdk::Failed(_RootObj->GetEnterpriseInfo(&info))) {
      return;  // no server to ask: the user types the number
    }
    xml = Q(info);
  } catch (const kivosdk::EOleException&) {
    return;
  }
  try {
    const QString number = EnterpriseNumberOf(xml);
    // A saved user name is kept; the number fills only an empty one.
    if (_smsServerInfo.UserName.isEmpty()) _smsServerInfo.UserName = number;
  } catch (const std::exception& e) {
    // Text that is not XML is reported in the error box, and the dialog still opens.
    hooks_.showError(this, QString::fromStdString(e.what()));
  }
}

// Valid stays as read from the settings until one of these three fields changes, and then becomes
// true.
void TForm2::EditSmsServerAddrChange() { _smsServerInfo.Valid = true; }
void TForm2::editUserNameChange() { _smsServerInfo.Valid = true; }
void TForm2::editPasswordChange() { _smsServerInfo.Valid = true; }

void TForm2::btnSaveClick() {
  const relay::SettingsFile settings(hooks_.settingsPath);
  try {
    settings.WriteString(keys::kSdkServerAddr, U(editSdkServerAddr->text()));
    // The address is written before the port is checked, so a port like "80x" leaves the address
    // saved and the later keys unwritten.
    const auto port = StrToInt(editSdkServerPort->text());
    if (!port) {
      throw std::invalid_argument(
          QStringLiteral("'%1' 不是有效的整数值").arg(editSdkServerPort->text()).toStdString());
    }
    settings.WriteInteger(keys::kSdkServerPort, *port);
    settings.WriteString(keys::kSmsServerAddr, U(EditSmsServerAddr->text()));
    settings.WriteString(keys::kUserName, U(editUserName->text()));
    settings.WritePassword(U(editPassword->text()));
    // Written last, after the password, so it is reached only if every earlier write succeeded.
    settings.WriteBool(keys::kValid, _smsServerInfo.Valid);
  } catch (const std::exception& e) {
    hooks_.showError(this, QString::fromStdString(e.what()));
    return;
  }
  // Queued, so the clicked handler returns before the dialog closes.
  QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
}

void TForm2::lblChangePwdClick() { hooks_.openUrl(QUrl(lblChangePwd->toolTip())); }

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lblChangePwd) {
    switch (event->type()) {
      case QEvent::MouseButtonRelease:
        // Only a left-button release counts as a click.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) lblChangePwdClick();
        break;
      case QEvent::Enter:
        lblChangePwdMouseEnter();
        break;
      case QEvent::Leave:
        lblChangePwdMouseLeave();
        break;
      default:
        break;
    }
  }
  // Events are never consumed; the label and the base class still see every one.
  return QDialog::eventFilter(watched, event);
}

}  // namespace kivo::panel
