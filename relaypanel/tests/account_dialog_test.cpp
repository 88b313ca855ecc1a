// The account dialog against real setting.dat files and the Kivo server simulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QGroupBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QRegularExpression>
#include <QUrl>

#include <memory>
#include <vector>

#include "build_settings.h"
#include "relaycore/settings.h"
#include "relaypanel/frmsetting.h"
#include "relaypanel/tests/panel_test_support.h"

using namespace kivo::panel;
using namespace kivo::panel::testing;
namespace keys = kivo::relay::keys;

namespace {

// Converts the UTF-16 strings the settings API returns into QString, so they can be compared with
// the dialog's texts.
QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

// A loopback port bound but not listening: connects to it are refused at once. A
// fixed port that another program holds is waited for a while.
class ClosedPort {
 public:
  explicit ClosedPort(quint16 port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    // Port 0 lets the kernel choose, so there is no pause between attempts. A fixed port is
    // retried up to 200 times, 50 ms apart, so at most about 10 s is spent before giving up.
    for (int attempt = 0; attempt < 200 && !bound; ++attempt) {
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (!bound && port != 0) QTest::qSleep(50);
    }
    // When binding fails, Held() reports false and Port() stays 0, so callers must check Held()
    // before relying on the port.
    if (!bound) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Reads back the port the kernel assigned when 0 was asked for; for a fixed port it is the
    // same number.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Held() const { return fd_ >= 0; }
  quint16 Port() const { return port_; }

 private:
  int fd_ = -1;
  quint16 port_ = 0;
};

}  // namespace

// Every test gets its own temporary directory and setting.dat. The dialog's hooks record error
// messages and opened URLs in lists instead of showing boxes or starting a browser, so the test
// can check them afterwards.
class AccountDialogTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::filesystem::path settingsPath_;
  QStringList errors_;
  std::vector<QUrl> opened_;

  // The dialog loads setting.dat and asks the SDK server while it is being constructed, as the
  // tests that check editUserName right after this call show. Settings must therefore be stored
  // before this call.
  std::unique_ptr<TForm2> MakeDialog() {
    AccountDialogHooks hooks;
    hooks.settingsPath = settingsPath_;
    hooks.showError = [this](QWidget*, const QString& message) { errors_ << message; };
    hooks.openUrl = [this](const QUrl& url) { opened_.push_back(url); };
    return std::make_unique<TForm2>(nullptr, std::move(hooks));
  }

  // Builds a new SettingsFile over the test's path on each call instead of keeping one object
  // across writes and reads.
  kivo::relay::SettingsFile Settings() const { return kivo::relay::SettingsFile(settingsPath_); }

  // Gives an empty string when the file cannot be opened, which includes the case where nothing
  // has written it yet.
  QString FileText() const {
    QFile file(QString::fromStdString(settingsPath_.string()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // The keys of the file in the order they stand.
  QStringList StoredKeys() const {
    QStringList result;
    // Splitting on runs of CR and LF handles either line ending. Only lines with '=' after at
    // least one character count, so a section header such as [LOGIN] is not listed as a key.
    for (const QString& line : FileText().split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)) {
      const qsizetype eq = line.indexOf(QLatin1Char('='));
      if (eq > 0) result << line.left(eq);
    }
    return result;
  }

  // Stores an SDK address that refuses connections, so no server is asked.
  void StoreUnreachableSdk(const ClosedPort& closed) {
    // Points the SDK request at the refused port, so the constructor's request fails at once
    // instead of waiting on a real server.
    Settings().WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    Settings().WriteInteger(keys::kSdkServerPort, closed.Port());
  }

  void SaveAndSettle(TForm2& dialog) {
    QTest::mouseClick(dialog.btnSave, Qt::LeftButton);
    // Lets the events queued by the click be handled before the test checks whether the dialog is
    // visible or what it wrote.
    QCoreApplication::processEvents();
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setApplicationName(QStringLiteral("Relaypanel"));
    // Static, so the machine directory outlives every test. The machine.key that the
    // sealed-password test deletes is kept there.
    static QTemporaryDir machine;
    SetEnv("KIVO_MACHINE_DIR", machine.path());
    SetEnv("KIVO_SDK_TIMEOUT_MS", QStringLiteral("2000"));
  }

  // setting.dat only gets a path here; the file does not exist until a test or the dialog writes
  // it.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    settingsPath_ = std::filesystem::path(dir_->filePath(QStringLiteral("setting.dat")).toStdString());
    errors_.clear();
    opened_.clear();
  }

  void cleanup() { dir_.reset(); }

  void formLooksAsDesigned() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    auto dialog = MakeDialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("帐号设置"));
    QCOMPARE(dialog->size(), QSize(294, 290));
    // Equal minimum and maximum sizes mean the dialog cannot be resized.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("lblChangePwd"))->text(), QStringLiteral("访问网站修改密码"));
    QCOMPARE(dialog->findChild<QGroupBox*>(QStringLiteral("GroupBox1"))->title(), QStringLiteral("Kivo服务器"));
    QCOMPARE(dialog->findChild<QGroupBox*>(QStringLiteral("GroupBox2"))->title(), QStringLiteral("短信帐号信息"));
    QCOMPARE(dialog->findChild<QPushButton*>(QStringLiteral("btnSave"))->text(), QStringLiteral("确定"));
    const std::pair<const char*, const char*> labels[] = {
        {"Label1", "服务器地址"}, {"Label2", "SDK服务端口"}, {"Label3", "短信网关地址"},
        {"Label4", "总机号"}, {"Label5", "短信帐号密码"}};
    for (const auto& [name, caption] : labels) {
      auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
      QVERIFY2(label != nullptr, name);
      QCOMPARE(label->text(), QString::fromUtf8(caption));
    }
    for (const char* name : {"editSdkServerAddr", "editSdkServerPort", "EditSmsServerAddr", "editUserName", "editPassword"}) {
      QVERIFY2(dialog->findChild<QLineEdit*>(QString::fromLatin1(name)) != nullptr, name);
    }
    QCOMPARE(dialog->editPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog->lblChangePwd->cursor().shape(), Qt::PointingHandCursor);

    // The port edit takes digits only.
    dialog->editSdkServerPort->clear();
    // The letter, the hyphen and the space are refused as they are typed, so only 8, 0, 0 and 6
    // reach the text.
    QTest::keyClicks(dialog->editSdkServerPort, QStringLiteral("8a0-0 6"));
    QCOMPARE(dialog->editSdkServerPort->text(), QStringLiteral("8006"));
  }

  void noSettingFileShowsDefaultsAndSaveWritesAllSixKeys() {
    // Nothing may answer on the default SDK port while the dialog asks it.
    ClosedPort defaultPort(8006);
    if (!defaultPort.Held()) QSKIP("port 8006 is in use on this machine");
    auto dialog = MakeDialog();
    QCOMPARE(dialog->editSdkServerAddr->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(dialog->editSdkServerPort->text(), QStringLiteral("8006"));
    QCOMPARE(dialog->EditSmsServerAddr->text(), QStringLiteral(KIVO_DEFAULT_GATEWAY_HOST_A));
    QCOMPARE(dialog->editUserName->text(), QString());
    QCOMPARE(dialog->editPassword->text(), QString());
    QVERIFY(errors_.isEmpty());
    // Opening the dialog on defaults does not create setting.dat.
    QVERIFY(!QFile::exists(QString::fromStdString(settingsPath_.string())));

    dialog->show();
    SaveAndSettle(*dialog);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    // A first save writes all six LOGIN keys in this order, even the empty user name and password.
    QCOMPARE(StoredKeys(), (QStringList{"SDK_SERVER_ADDR", "SDK_SERVER_PORT", "SMS_SERVER_ADDR",
                                        "USERNAME", "PASSWORD", "VALID"}));
    const auto s = Settings();
    QCOMPARE(Q(s.ReadString(keys::kSdkServerAddr, u"?")), QStringLiteral("127.0.0.1"));
    QCOMPARE(Q(s.ReadString(keys::kSdkServerPort, u"?")), QStringLiteral("8006"));
    QCOMPARE(Q(s.ReadString(keys::kSmsServerAddr, u"?")), QStringLiteral(KIVO_DEFAULT_GATEWAY_HOST_A));
    QCOMPARE(Q(s.ReadString(keys::kUserName, u"?")), QString());
    QCOMPARE(Q(s.ReadString(keys::kPassword, u"?")), QString());
    // With no stored flag the dialog counts as valid and writes VALID as 1.
    QCOMPARE(Q(s.ReadString(keys::kValid, u"?")), QStringLiteral("1"));
  }

  void enterpriseNumberFillsOnlyAnEmptyUserName_data() {
    QTest::addColumn<QString>("storedUserName");
    QTest::addColumn<QString>("shown");
    // The simulated server reports 8001234. It fills the user name only when none is stored; a
    // stored 5550100 wins.
    QTest::newRow("no user name") << QString() << QStringLiteral("8001234");
    QTest::newRow("stored user name") << QStringLiteral("5550100") << QStringLiteral("5550100");
  }
  void enterpriseNumberFillsOnlyAnEmptyUserName() {
    QFETCH(QString, storedUserName);
    QFETCH(QString, shown);
    ServerSim sim({QStringLiteral("--enterprise-number"), QStringLiteral("8001234"),
                   QStringLiteral("--short-name"), QStringLiteral("布伦维尔")});
    Settings().WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    Settings().WriteInteger(keys::kSdkServerPort, sim.Port());
    if (!storedUserName.isEmpty()) Settings().WriteString(keys::kUserName, storedUserName.toStdU16String());
    auto dialog = MakeDialog();
    QCOMPARE(dialog->editUserName->text(), shown);
    QVERIFY(errors_.isEmpty());
  }

  void sdkPortIsHandedOverAsItsLow16Bits() {
    ServerSim sim({QStringLiteral("--enterprise-number"), QStringLiteral("77")});
    Settings().WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    // For example, a simulator on port 40000 is stored as 105536. Only its low 16 bits, 105536 &
    // 0xFFFF = 40000, are used to reach the server, so the request still arrives, while the edit
    // keeps showing 105536.
    Settings().WriteInteger(keys::kSdkServerPort, 65536 + sim.Port());
    auto dialog = MakeDialog();
    QCOMPARE(dialog->editUserName->text(), QStringLiteral("77"));
    QCOMPARE(dialog->editSdkServerPort->text(), QString::number(65536 + sim.Port()));
  }

  // A connection that is refused is not reported: no error box, and the user name stays empty.
  void unreachableServerLeavesUserNameEmptyWithoutMessage() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    auto dialog = MakeDialog();
    QCOMPARE(dialog->editUserName->text(), QString());
    QVERIFY(errors_.isEmpty());
  }

  void enterpriseTextThatIsNotXmlShowsTheErrorBox() {
    // The server's enterprise answer is plain text rather than XML. This gives exactly one error
    // box, and construction still completes.
    ServerSim sim({QStringLiteral("--enterprise-xml"), QStringLiteral("EnterpriseNumber=8001234")});
    Settings().WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    Settings().WriteInteger(keys::kSdkServerPort, sim.Port());
    Settings().WriteString(keys::kSmsServerAddr, u"gw.example.net");
    auto dialog = MakeDialog();
    QCOMPARE(errors_.size(), 1);
    QVERIFY(!errors_.first().isEmpty());
    // The dialog goes on with the stored values.
    QCOMPARE(dialog->editUserName->text(), QString());
    QCOMPARE(dialog->EditSmsServerAddr->text(), QStringLiteral("gw.example.net"));
  }

  // Valid after creation, from what the file holds, and what "确定" then writes.
  void validityRule_data() {
    QTest::addColumn<QString>("valid");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<bool>("expected");
    const QString host = QStringLiteral(KIVO_DEFAULT_GATEWAY_HOST_A);
    QTest::newRow("rejected, all equal to the form texts") << "0" << "" << "" << host << false;
    QTest::newRow("rejected, password stored") << "0" << "secret" << "" << host << true;
    QTest::newRow("rejected, user name stored") << "0" << "" << "5550100" << host << true;
    QTest::newRow("rejected, other gateway") << "0" << "" << "" << "gw.example.net" << true;
    QTest::newRow("rejected, everything stored") << "0" << "secret" << "5550100" << "gw.example.net" << true;
    QTest::newRow("valid, all equal to the form texts") << "1" << "" << "" << host << true;
    QTest::newRow("missing flag reads as valid") << QString() << "" << "" << host << true;
    QTest::newRow("flag not a number reads as valid") << "yes" << "" << "" << host << true;
  }
  void validityRule() {
    QFETCH(QString, valid);
    QFETCH(QString, password);
    QFETCH(QString, userName);
    QFETCH(QString, gateway);
    QFETCH(bool, expected);
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    // A null QString marks the row with no flag, so the VALID key is left out of the file
    // entirely.
    if (!valid.isNull()) Settings().WriteString(keys::kValid, valid.toStdU16String());
    // The password is always written sealed, even when it is empty.
    Settings().WritePassword(password.toStdU16String());
    Settings().WriteString(keys::kUserName, userName.toStdU16String());
    Settings().WriteString(keys::kSmsServerAddr, gateway.toStdU16String());

    auto dialog = MakeDialog();
    QCOMPARE(dialog->SmsServerInfo().Valid, expected);
    QCOMPARE(dialog->editPassword->text(), password);
    dialog->show();
    SaveAndSettle(*dialog);
    QVERIFY(!dialog->isVisible());
    // A save writes back the validity worked out when the dialog was built; with no edits in
    // between, nothing changes it.
    QCOMPARE(Q(Settings().ReadString(keys::kValid, u"?")), expected ? QStringLiteral("1") : QStringLiteral("0"));
  }

  void accountEditsMakeValidAndItStaysValid_data() {
    QTest::addColumn<QString>("edit");
    QTest::newRow("gateway address") << QStringLiteral("EditSmsServerAddr");
    QTest::newRow("user name") << QStringLiteral("editUserName");
    QTest::newRow("password") << QStringLiteral("editPassword");
  }
  // Starting from VALID=0, typing into either SDK edit leaves the flag false. Typing into any one
  // of the three account edits sets it true. Restoring the old text does not clear it again, so
  // the save writes 1.
  void accountEditsMakeValidAndItStaysValid() {
    QFETCH(QString, edit);
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    Settings().WriteBool(keys::kValid, false);
    auto dialog = MakeDialog();
    QVERIFY(!dialog->SmsServerInfo().Valid);

    // The SDK edits leave the flag alone.
    QTest::keyClicks(dialog->editSdkServerAddr, QStringLiteral("9"));
    QTest::keyClicks(dialog->editSdkServerPort, QStringLiteral("1"));
    QVERIFY(!dialog->SmsServerInfo().Valid);

    auto* target = dialog->findChild<QLineEdit*>(edit);
    const QString before = target->text();
    QTest::keyClicks(target, QStringLiteral("x"));
    QVERIFY(dialog->SmsServerInfo().Valid);
    // Typing the old text back does not take it back.
    target->setText(before);
    QVERIFY(dialog->SmsServerInfo().Valid);
    dialog->show();
    SaveAndSettle(*dialog);
    QCOMPARE(Q(Settings().ReadString(keys::kValid, u"?")), QStringLiteral("1"));
  }

  void invalidPortStopsTheSaveAfterTheSdkAddress_data() {
    QTest::addColumn<QString>("port");
    QTest::newRow("empty") << QString();
    // 99999999999 is larger than 2147483647, the greatest 32-bit signed value, so it cannot be
    // read as the port.
    QTest::newRow("beyond 32 bits") << QStringLiteral("99999999999");
  }
  void invalidPortStopsTheSaveAfterTheSdkAddress() {
    QFETCH(QString, port);
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    auto dialog = MakeDialog();
    dialog->editSdkServerAddr->setText(QStringLiteral("10.0.0.7"));
    dialog->editSdkServerPort->setText(port);
    dialog->editUserName->setText(QStringLiteral("5550100"));
    dialog->show();
    SaveAndSettle(*dialog);
    QCOMPARE(errors_.size(), 1);
    // The error text quotes the rejected port text.
    QVERIFY(errors_.first().contains(port));
    QVERIFY(dialog->isVisible());
    // The address is written, nothing after it.
    QCOMPARE(StoredKeys(), (QStringList{"SDK_SERVER_ADDR", "SDK_SERVER_PORT"}));
    QCOMPARE(Q(Settings().ReadString(keys::kSdkServerAddr, u"?")), QStringLiteral("10.0.0.7"));
    // The stored port is still the refused port from before, not the rejected text.
    QCOMPARE(Settings().ReadInteger(keys::kSdkServerPort, 0), int(closed.Port()));

    // Put right, the next save writes everything and closes.
    dialog->editSdkServerPort->setText(QStringLiteral("8010"));
    SaveAndSettle(*dialog);
    // The count stays at one, so the corrected save raised no new error.
    QCOMPARE(errors_.size(), 1);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(Settings().ReadInteger(keys::kSdkServerPort, 0), 8010);
    QCOMPARE(Q(Settings().ReadString(keys::kUserName, u"?")), QStringLiteral("5550100"));
    QCOMPARE(StoredKeys().size(), 6);
  }

  // A paste keeps the text up to its first line break; the rest never reaches setting.dat.
  void pastedLineBreaksStayOutOfTheFile() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    auto dialog = MakeDialog();
    dialog->show();
    const struct {
      QLineEdit* edit;
      QString pasted;
      QString kept;
    } cases[] = {
        {dialog->editSdkServerAddr, QStringLiteral("10.0.0.7\nVALID=0"), QStringLiteral("10.0.0.7")},
        {dialog->editSdkServerPort, QStringLiteral("8010\r\n[OTHER]"), QStringLiteral("8010")},
        {dialog->EditSmsServerAddr, QStringLiteral("gw.example.test\r[LOGIN]"), QStringLiteral("gw.example.test")},
        {dialog->editUserName, QStringLiteral("5550100\nPASSWORD=clear"), QStringLiteral("5550100")},
        {dialog->editPassword, QStringLiteral("secret\nUSERNAME=other"), QStringLiteral("secret")},
    };
    for (const auto& c : cases) {
      // Selecting everything makes the paste replace the loaded text instead of being inserted
      // into it.
      c.edit->selectAll();
      QApplication::clipboard()->setText(c.pasted);
      QTest::keyClick(c.edit, Qt::Key_V, Qt::ControlModifier);
      QCOMPARE(c.edit->text(), c.kept);
    }
    SaveAndSettle(*dialog);
    QVERIFY(errors_.isEmpty());
    QCOMPARE(StoredKeys(), (QStringList{"SDK_SERVER_ADDR", "SDK_SERVER_PORT", "SMS_SERVER_ADDR",
                                        "USERNAME", "PASSWORD", "VALID"}));
    const auto s = Settings();
    QCOMPARE(Q(s.ReadString(keys::kSdkServerAddr, u"?")), QStringLiteral("10.0.0.7"));
    QCOMPARE(s.ReadInteger(keys::kSdkServerPort, 0), 8010);
    QCOMPARE(Q(s.ReadString(keys::kSmsServerAddr, u"?")), QStringLiteral("gw.example.test"));
    QCOMPARE(Q(s.ReadString(keys::kUserName, u"?")), QStringLiteral("5550100"));
    QCOMPARE(Q(s.ReadPassword()), QStringLiteral("secret"));
    // The [OTHER] section header that followed the pasted port never reaches the file.
    QVERIFY(!FileText().contains(QStringLiteral("[OTHER]")));
  }

  void passwordIsStoredProtectedAndReadBack() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    {
      auto dialog = MakeDialog();
      dialog->editPassword->setText(QStringLiteral("pässwörd 密码"));
      dialog->show();
      SaveAndSettle(*dialog);
    }
    const QString stored = Q(Settings().ReadString(keys::kPassword, u""));
    QVERIFY(!stored.isEmpty());
    QVERIFY(!FileText().contains(QStringLiteral("pässwörd")));
    // With AbortOnBase64DecodingErrors, text that is not valid Base64 decodes to an empty array. A
    // non-empty result shows that the stored value is Base64, while the plain password is absent
    // from the file.
    QVERIFY(QByteArray::fromBase64(stored.toLatin1(), QByteArray::AbortOnBase64DecodingErrors).size() > 0);
    QCOMPARE(Q(Settings().ReadPassword()), QStringLiteral("pässwörd 密码"));
    auto again = MakeDialog();
    QCOMPARE(again->editPassword->text(), QStringLiteral("pässwörd 密码"));
  }

  void clearPasswordOfAnOlderFileIsShownAndSavedProtected() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    // Writing with WriteString rather than WritePassword stores the password unsealed.
    Settings().WriteString(keys::kPassword, u"plain-old");
    auto dialog = MakeDialog();
    QCOMPARE(dialog->editPassword->text(), QStringLiteral("plain-old"));
    dialog->show();
    SaveAndSettle(*dialog);
    // After the save the stored text differs from the plain one, yet ReadPassword still gives it
    // back.
    QVERIFY(Q(Settings().ReadString(keys::kPassword, u"")) != QStringLiteral("plain-old"));
    QCOMPARE(Q(Settings().ReadPassword()), QStringLiteral("plain-old"));
  }

  // A password sealed under a machine key that is gone cannot be shown: the field stays
  // empty for the user to type it again, and a save never seals the sealed text itself.
  void passwordSealedUnderAKeyThatIsGoneIsNeitherShownNorSealedAgain() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    Settings().WritePassword(u"secret");
    const QString sealed = Q(Settings().ReadString(keys::kPassword, u""));
    const std::filesystem::path key =
        std::filesystem::path(qEnvironmentVariable("KIVO_MACHINE_DIR").toStdString()) / "machine.key";
    // remove returns true only if the file existed, so this also confirms that the key sits in
    // KIVO_MACHINE_DIR.
    QVERIFY(std::filesystem::remove(key));
    auto dialog = MakeDialog();
    QCOMPARE(dialog->editPassword->text(), QString());
    dialog->show();
    SaveAndSettle(*dialog);
    // The saved value is not the old sealed text, and it reads back as empty: the save stored the
    // empty field.
    QVERIFY(Q(Settings().ReadString(keys::kPassword, u"")) != sealed);
    QCOMPARE(Q(Settings().ReadPassword()), QString());
  }

  void closingWithoutSaveWritesNothingAndKeepsTheTexts() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    const QString before = FileText();
    auto dialog = MakeDialog();
    dialog->show();
    QTest::keyClicks(dialog->editUserName, QStringLiteral("5550100"));
    // reject hides the dialog without saving. The file stays byte for byte the same, and the typed
    // user name is still in the edit when the dialog is shown again.
    dialog->reject();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(FileText(), before);
    dialog->show();
    QCOMPARE(dialog->editUserName->text(), QStringLiteral("5550100"));
  }

  void refusedWriteShowsTheErrorAndKeepsTheDialogOpen() {
    // A folder where the file should be: every write fails.
    QVERIFY(QDir().mkpath(QString::fromStdString(settingsPath_.string())));
    ClosedPort defaultPort(8006);
    if (!defaultPort.Held()) QSKIP("port 8006 is in use on this machine");
    auto dialog = MakeDialog();
    dialog->show();
    SaveAndSettle(*dialog);
    QCOMPARE(errors_.size(), 1);
    // The failed write produces one error, and the dialog stays open so the user can try again.
    QVERIFY(dialog->isVisible());
  }

  void passwordLinkOpensTheOperatorsPage() {
    ClosedPort closed;
    StoreUnreachableSdk(closed);
    auto dialog = MakeDialog();
    const QUrl expected(QStringLiteral("http://" KIVO_DEFAULT_GATEWAY_HOST_A ":8081/kivosms"));
    // The link's tooltip and the URL handed to openUrl are the same address, built from the
    // default gateway host, port 8081 and the kivosms path.
    QCOMPARE(QUrl(dialog->lblChangePwd->toolTip()), expected);
    dialog->show();
    QTest::mouseClick(dialog->lblChangePwd, Qt::LeftButton);
    // One click opens the page exactly once.
    QCOMPARE(opened_.size(), size_t(1));
    QCOMPARE(opened_.front(), expected);
  }

  void screenshot() {
    ServerSim sim({QStringLiteral("--enterprise-number"), QStringLiteral("8001234")});
    Settings().WriteString(keys::kSdkServerAddr, u"127.0.0.1");
    Settings().WriteInteger(keys::kSdkServerPort, sim.Port());
    Settings().WritePassword(u"secret");
    auto dialog = MakeDialog();
    dialog->show();
    // Waiting until the window is exposed means it has been mapped before the image is taken, so
    // the capture is not blank.
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    SaveScreenshot(*dialog, QStringLiteral("relaypanel-account.png"));
  }
};

// Supplies main and the application object the widgets need, then runs every private slot as a
// test, with init and cleanup around each one.
QTEST_MAIN(AccountDialogTest)
#include "account_dialog_test.moc"
