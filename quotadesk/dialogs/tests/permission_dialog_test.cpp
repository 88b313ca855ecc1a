// The permission dialog on real quota and server databases.
#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <memory>

#include "quotadesk/dialogs/dialoglocks.h"
#include "quotadesk/dialogs/iocontrolsetupdlg.h"
#include "quotadesk/dialogs/tests/dialog_fixture.h"

namespace kivo::quotadesk::test {
namespace {

// Records every message box in place of showing it and answers with `answer`.
class TestSetupDlg : public CIoControlSetupDlg {
 public:
  // Texts of every box the dialog asked for, in order; tests compare the whole list.
  QStringList shown;
  // Returned for every box. Tests set Cancel to refuse the reset confirmation.
  QMessageBox::StandardButton answer = QMessageBox::Ok;
  using CIoControlSetupDlg::OnSave;

 protected:
  // Returns without showing anything, so no modal loop stops the test. The buttons and icon asked
  // for are ignored.
  QMessageBox::StandardButton ShowMessageBox(const QString& text, QMessageBox::StandardButtons,
                                             QMessageBox::Icon) override {
    shown << text;
    return answer;
  }
};

// Expected box texts: the save succeeded, the save failed, the reset confirmation, and the message
// for a limit that is not a positive integer.
const QString kSaved = QStringLiteral(u"保存设置成功！");
const QString kNotSaved = QStringLiteral(u"保存设置失败！");
const QString kConfirmReset = QStringLiteral(u"真的要重置已发送数量吗？");
const QString kBadNumber = QStringLiteral("Please enter a positive integer.");

}  // namespace

// As in the history test, each case gets fresh database folders, and cleanup removes the dialog
// before them.
class PermissionDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void templateAndStart();
  void organisationTreeAndMembers();
  void treeLeavesOutDepartmentLoops();
  void emptyDepartmentTable();
  void rootSelectionSave_data();
  void rootSelectionSave();
  void userWithoutRow();
  void storedRighttypeOutsideRange();
  void clickOffRowsSwitchesToDepartmentMode();
  void treeFocusSwitchesToDepartmentMode();
  void bulkBoxKeptButDisabledInUserMode();
  void denyDisablesPeriodAndLimit();
  void invalidLimitStopsSave_data();
  void invalidLimitStopsSave();
  void saveWritesBackAndKeepsUsedCount();
  void pastedLimitKeepsItsFirstLine();
  void saveBeforeAnythingIsLoadedWritesNothing();
  void saveAndResetActOnTheLoadedUser_data();
  void saveAndResetActOnTheLoadedUser();
  void tabLeavesTheTreeAndTheMemberList();
  void failedSaveIsReported_data();
  void failedSaveIsReported();
  void failedSaveShowsAPlainBox();
  void resetThenCancelChangesNothing();
  void resetDepartmentAndUser();
  void twoQuickSelectionsEndWithTheSecond();
  void resultsNotMatchingTheSelectionAreDropped();
  void memberLoadWaitsForMemberListLock();
  void refreshReselectsRoot();
  void closingDuringRefresh_data();
  void closingDuringRefresh();
  void messageBoxesCarryTheApplicationName();
  void screenshot();

 private:
  // A shown dialog on an organisation copied from the sample server by its own refresh.
  bool OpenSynced();
  bool Open();
  QTreeWidget* Tree() const { return Ctl<QTreeWidget>(dlg_.get(), "1012"); }
  QTableWidget* Members() const { return Ctl<QTableWidget>(dlg_.get(), "1017"); }
  QString Caption() const { return Ctl<QLabel>(dlg_.get(), "1029")->text(); }
  QLineEdit* Limit() const { return Ctl<QLineEdit>(dlg_.get(), "1021"); }
  void Click(const char* id) { QTest::mouseClick(Ctl<QAbstractButton>(dlg_.get(), id), Qt::LeftButton); }
  void Select(int deptId);
  void ClickMember(int row);
  void ClickBelowMembers();
  // "allow|deny|none total|month|day|none <limit> <used> bulk|nobulk"
  QString QuotaView() const;
  QStringList MemberRows() const;
  void Sql(const std::string& sql) { QCOMPARE(Exec(folders_->QuotaDb(), sql), std::string()); }
  void History(int userid, int isclear, const char* when = "2020-01-01 10:00:00");
  // Config rows read as userid|smsright|total|righttype|usedtotal, for example "5|1|9|1|0".
  std::vector<std::string> UserConfigs() const {
    return Rows(folders_->QuotaDb(),
                "select userid, smsright, total, righttype, usedtotal from kivoio_user_config order by userid");
  }
  std::vector<std::string> DeptConfigs() const {
    return Rows(folders_->QuotaDb(),
                "select deptid, smsright, total, righttype, usedtotal from kivoio_dept_config order by deptid");
  }
  // Counts the history rows not yet cleared.
  int Uncleared() const {
    return std::stoi(Rows(folders_->QuotaDb(), "select count(*) from kivoio_smshistory where isclear = 0").front());
  }

  std::unique_ptr<DatabaseFolders> folders_;
  std::unique_ptr<TestSetupDlg> dlg_;
};

void PermissionDialogTest::init() {
  folders_ = std::make_unique<DatabaseFolders>();
  QVERIFY(folders_->ok());
}

void PermissionDialogTest::cleanup() {
  dlg_.reset();
  folders_.reset();
}

// Passes only if, after the start-up loads, the tree has exactly one top-level item, the root.
bool PermissionDialogTest::Open() {
  dlg_ = std::make_unique<TestSetupDlg>();
  dlg_->show();
  dlg_->activateWindow();
  if (!QTest::qWaitForWindowActive(dlg_.get())) return false;
  Settle();
  return Tree()->topLevelItemCount() == 1;
}

// The refresh button 1013 copies the sample organisation. Success means the root then holds its
// two top-level departments, 1 and 5.
bool PermissionDialogTest::OpenSynced() {
  if (!Open()) return false;
  Click("1013");
  Settle();
  return Tree()->topLevelItemCount() == 1 && Tree()->topLevelItem(0)->childCount() == 2;
}

void PermissionDialogTest::Select(int deptId) {
  QTreeWidgetItem* item = FindDept(Tree(), deptId);
  QVERIFY(item);
  Tree()->setCurrentItem(item);
  Settle();
}

void PermissionDialogTest::ClickMember(int row) {
  QVERIFY(row < Members()->rowCount());
  // Clicks the centre of the row's column 1 cell, in viewport coordinates.
  QTest::mouseClick(Members()->viewport(), Qt::LeftButton, {}, Members()->visualItemRect(Members()->item(row, 1)).center());
  Settle();
}

void PermissionDialogTest::ClickBelowMembers() {
  // A point 4 pixels above the viewport's bottom, checked to miss every row before the click.
  const QPoint below(20, Members()->viewport()->height() - 4);
  QVERIFY(!Members()->indexAt(below).isValid());
  QTest::mouseClick(Members()->viewport(), Qt::LeftButton, {}, below);
  Settle();
}

QString PermissionDialogTest::QuotaView() const {
  const auto checked = [this](const char* id) { return Ctl<QRadioButton>(dlg_.get(), id)->isChecked(); };
  QStringList parts;
  // "none" means neither radio of the pair is checked. A view such as "allow month 25 0 bulk"
  // means allow, month, limit 25, used 0.
  parts << (checked("1027") ? "allow" : checked("1028") ? "deny" : "none");
  parts << (checked("1018") ? "total" : checked("1019") ? "month" : checked("1020") ? "day" : "none");
  parts << Limit()->text() << Ctl<QLineEdit>(dlg_.get(), "1024")->text();
  // The last word tells whether the bulk box is enabled, not whether it is checked: department
  // mode shows "bulk" and user mode "nobulk".
  parts << (Ctl<QCheckBox>(dlg_.get(), "1023")->isEnabled() ? "bulk" : "nobulk");
  return parts.join(QLatin1Char(' '));
}

QStringList PermissionDialogTest::MemberRows() const {
  QStringList rows;
  for (int r = 0; r < Members()->rowCount(); ++r) {
    // Each member row as its three column texts joined by '|', for example "2|zhangsan|张三".
    rows << Members()->item(r, 0)->text() + "|" + Members()->item(r, 1)->text() + "|" + Members()->item(r, 2)->text();
  }
  return rows;
}

void PermissionDialogTest::History(int userid, int isclear, const char* when) {
  // Every inserted row has the same phone, sender and content; only the user, the cleared flag and
  // the time vary. Rows with isclear 0 are the ones expected to count as used.
  Sql("insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) values(" +
      std::to_string(userid) + ", '13800000000', 'f', 'c', 'u', '" + when + "', 1, " + std::to_string(isclear) + ")");
}

void PermissionDialogTest::templateAndStart() {
  // Checked before show, so the geometry comes from the constructor alone.
  dlg_ = std::make_unique<TestSetupDlg>();
  QCOMPARE(dlg_->windowTitle(), QStringLiteral(u"发送权限设置"));
  QCOMPARE(dlg_->size(), QSize(597, 423));
  struct Control {
    const char* id;
    const char16_t* text;
    QRect rect;
  };
  // Dialog units × (1.5, 1.625).
  const Control controls[] = {
      {"1013", u"刷新组织架构", QRect(11, 388, 92, 23)}, {"1", u"保存设置", QRect(194, 388, 75, 23)},
      {"2", u"退出", QRect(278, 388, 75, 23)},           {"1018", u"总发送短信量", QRect(207, 293, 96, 16)},
      {"1019", u"每月", QRect(305, 293, 48, 16)},        {"1020", u"每天", QRect(359, 293, 48, 16)},
      {"1023", u"为整个部门员工设置属性", QRect(207, 354, 156, 16)},
      {"1027", u"允许发送短信", QRect(207, 260, 96, 16)}, {"1028", u"不允许发送短信", QRect(305, 260, 108, 16)},
      {"1015", u"重置", QRect(536, 320, 42, 23)},
  };
  for (const Control& c : controls) {
    auto* button = Ctl<QAbstractButton>(dlg_.get(), c.id);
    // QVERIFY2 names the id of a control that is missing.
    QVERIFY2(button, c.id);
    QCOMPARE(button->text(), QString::fromUtf16(c.text));
    QCOMPARE(button->geometry(), c.rect);
  }
  QCOMPARE(Ctl<QLabel>(dlg_.get(), "1025")->text(), QStringLiteral(u"限额数量"));
  QCOMPARE(Ctl<QLabel>(dlg_.get(), "1026")->text(), QStringLiteral(u"已发送数量"));
  QCOMPARE(Tree()->geometry(), QRect(11, 11, 173, 371));
  QCOMPARE(Members()->geometry(), QRect(194, 11, 393, 192));
  QVERIFY(Ctl<QLineEdit>(dlg_.get(), "1024")->isReadOnly());
  // Button "1" is the default button, which Enter presses.
  QVERIFY(Ctl<QPushButton>(dlg_.get(), "1")->isDefault());

  // Right after the start, before any worker has answered.
  dlg_->show();
  // Before any worker has answered, the caption keeps its template text. The view shows neither
  // allow nor deny, the total period and a limit of 20.
  QCOMPARE(Caption(), QStringLiteral("Static"));
  QCOMPARE(QuotaView(), QStringLiteral("none total 20 0 bulk"));
  QCOMPARE(Members()->columnCount(), 3);
  QStringList headers;
  for (int c = 0; c < 3; ++c) {
    headers << Members()->horizontalHeaderItem(c)->text();
    // All three member columns are 96 pixels wide.
    QCOMPARE(Members()->columnWidth(c), 96);
  }
  QCOMPARE(headers, (QStringList{QStringLiteral(u"Kivo号码"), QStringLiteral(u"Kivo帐号"), QStringLiteral(u"姓名")}));
  // After Settle the start-up load has answered, and the delivered quota database holds only the
  // root.
  Settle();
  // The quota database is delivered without an organisation.
  QCOMPARE(TreeText(Tree()), QStringLiteral(u"系统组织构架(0)"));
  QCOMPARE(Caption(), QStringLiteral(u"部门:系统组织构架"));

  // Esc ends the dialog; Enter saves and keeps it open.
  QTest::keyClick(dlg_.get(), Qt::Key_Return);
  // Saving the bare root is reported as a success, and the dialog stays open.
  QCOMPARE(dlg_->shown, QStringList{kSaved});
  QVERIFY(dlg_->isVisible());
  QTest::keyClick(dlg_.get(), Qt::Key_Escape);
  QVERIFY(!dlg_->isVisible());
  // Escape ends the dialog with Rejected.
  QCOMPARE(dlg_->result(), int(QDialog::Rejected));
}

void PermissionDialogTest::organisationTreeAndMembers() {
  QVERIFY(OpenSynced());
  QCOMPARE(TreeText(Tree()),
           QStringLiteral(u"系统组织构架(0)[总公司(1)[研发部(2)[测试组(3)] O'Brien Sales(4)] 市场部(5)]"));
  QTreeWidgetItem* root = Tree()->topLevelItem(0);
  // After the refresh, the root is selected and expanded.
  QVERIFY(root->isSelected());
  QVERIFY(root->isExpanded());
  QCOMPARE(Caption(), QStringLiteral(u"部门:系统组织构架"));
  // The root lists the users in no department.
  QCOMPARE(MemberRows(), QStringList{QStringLiteral(u"6|zhaoliu|赵六")});
  // The root's view: allowed, total period, limit 0, used 0.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 0 bulk"));

  Select(2);
  QCOMPARE(Caption(), QStringLiteral(u"部门:研发部"));
  QCOMPARE(MemberRows(), (QStringList{QStringLiteral(u"2|zhangsan|张三"), QStringLiteral(u"5|wangwu|王五")}));
  Select(4);
  QCOMPARE(Caption(), QStringLiteral(u"部门:O'Brien Sales"));
  QCOMPARE(MemberRows(), QStringList{QStringLiteral(u"4|oneil|Pat O'Neil")});
  Select(5);  // its only member is not an active user
  QCOMPARE(MemberRows(), QStringList());

  Select(2);
  ClickMember(1);
  // Clicking a member switches the caption to that user, with the account in brackets.
  QCOMPARE(Caption(), QStringLiteral(u"员工:王五(5)"));
}

void PermissionDialogTest::treeLeavesOutDepartmentLoops() {
  // A department 0 (a row that could not be read) and departments that are their own
  // ancestors must not recurse without end; one whose parent is unknown is not shown.
  Sql("insert into kivoio_dept values(1, 0, 'A', 1); insert into kivoio_dept values(0, 0, 'Zero', 1);"
      "insert into kivoio_dept values(2, 1, 'B', 1); insert into kivoio_dept values(7, 7, 'Self', 1);"
      "insert into kivoio_dept values(8, 99, 'Orphan', 1);");
  QVERIFY(Open());
  // Only A under the root and B under A survive; departments 0, 7 and 8 are left out.
  QCOMPARE(TreeText(Tree()), QStringLiteral(u"系统组织构架(0)[A(1)[B(2)]]"));
}

void PermissionDialogTest::emptyDepartmentTable() {
  // The refresh first copies the users. The dialog is then destroyed and its workers settled
  // before the department tables are emptied.
  QVERIFY(OpenSynced());
  dlg_.reset();
  Settle();
  Sql("delete from kivoio_dept; delete from kivoio_deptuser;");
  QVERIFY(Open());
  QCOMPARE(TreeText(Tree()), QStringLiteral(u"系统组织构架(0)"));
  QVERIFY(!Tree()->topLevelItem(0)->isExpanded());
  // With no departments the root lists every active user; user 3 is absent.
  QCOMPARE(MemberRows(), (QStringList{QStringLiteral(u"1|admin|管理员"), QStringLiteral(u"2|zhangsan|张三"),
                                      QStringLiteral(u"4|oneil|Pat O'Neil"), QStringLiteral(u"5|wangwu|王五"),
                                      QStringLiteral(u"6|zhaoliu|赵六")}));
}

void PermissionDialogTest::rootSelectionSave_data() {
  QTest::addColumn<bool>("bulk");
  QTest::addColumn<std::vector<std::string>>("users");
  QTest::addColumn<std::vector<std::string>>("depts");
  // Without bulk: the company's row, its used count kept.
  QTest::newRow("company row") << false << std::vector<std::string>{}
                               << std::vector<std::string>{"0|1|40|2|3"};
  // With bulk: every member of any department (inactive ones included), used count 0;
  // the user in no department and the company's row are not written.
  QTest::newRow("every member") << true
                                << std::vector<std::string>{"1|1|40|2|0", "2|1|40|2|0", "3|1|40|2|0", "4|1|40|2|0",
                                                            "5|1|40|2|0", "7|1|40|2|0"}
                                << std::vector<std::string>{"0|1|0|1|3"};
}

void PermissionDialogTest::rootSelectionSave() {
  QFETCH(bool, bulk);
  QFETCH(std::vector<std::string>, users);
  QFETCH(std::vector<std::string>, depts);
  // Users 2, 6 and 99 have one uncleared row each, and user 2 also has a cleared one, so the root
  // shows used 3.
  History(2, 0);
  History(6, 0);
  History(99, 0);
  History(2, 1);
  QVERIFY(OpenSynced());
  QCOMPARE(Caption(), QStringLiteral(u"部门:系统组织构架"));
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 3 bulk"));
  Limit()->setText(QStringLiteral("40"));
  // The limit 40 with the month radio is saved as total 40 and righttype 2, with right 1 for
  // allowed.
  Click("1019");
  // Only the bulk case checks the box, which writes every member's row with used 0.
  if (bulk) Click("1023");
  Click("1");
  QCOMPARE(dlg_->shown, QStringList{kSaved});
  QCOMPARE(UserConfigs(), users);
  QCOMPARE(DeptConfigs(), depts);
}

void PermissionDialogTest::userWithoutRow() {
  History(2, 0);
  History(2, 0);
  // Two uncleared rows and one cleared give user 2 a used count of 2.
  History(2, 1);
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  QCOMPARE(Caption(), QStringLiteral(u"员工:张三(2)"));
  // Allowed, counted in total, no limit, the uncleared rows as used count.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 2 nobulk"));
  // No save was made: viewing the user wrote this row, with allowed 1, limit 0, righttype 1
  // (total) and used 2.
  QCOMPARE(Rows(folders_->QuotaDb(), "select smsright, total, righttype, usedtotal from kivoio_user_config"),
           std::vector<std::string>{"1|0|1|2"});
}

void PermissionDialogTest::storedRighttypeOutsideRange() {
  // User 2 is stored with righttype 3, and user 5 with right 2, righttype 4 and used 7. Neither
  // user has history.
  Sql("insert into kivoio_user_config values(2, 1, 10, 3, 0); insert into kivoio_user_config values(5, 2, 15, 4, 7);");
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  // Righttype 3 shows as day.
  QCOMPARE(QuotaView(), QStringLiteral("allow day 10 0 nobulk"));
  ClickMember(1);
  // Period 4 leaves the radios as they were; a right other than 1 shows as denied.
  QCOMPARE(QuotaView(), QStringLiteral("deny day 15 7 nobulk"));
  Click("1");
  // The save writes what the view shows: deny as 0, the still-checked day radio as 3, limit 15,
  // and the stored used count 7, kept.
  QCOMPARE(Rows(folders_->QuotaDb(), "select smsright, total, righttype, usedtotal from kivoio_user_config where userid = 5"),
           std::vector<std::string>{"0|15|3|7"});
}

void PermissionDialogTest::clickOffRowsSwitchesToDepartmentMode() {
  // Department 2 is stored as allowed, with limit 25 and the month period.
  Sql("insert into kivoio_dept_config values(2, 1, 25, 2, 0);");
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  QCOMPARE(Caption(), QStringLiteral(u"员工:张三(2)"));
  // User 2 has no row, so the view shows the defaults.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 0 nobulk"));
  ClickBelowMembers();
  QCOMPARE(Caption(), QStringLiteral(u"部门:研发部"));
  QVERIFY(Members()->selectionModel()->selectedRows().isEmpty());
  // Clicking beside the rows drops the selection and shows department 2's stored quota, with the
  // bulk box enabled again.
  QCOMPARE(QuotaView(), QStringLiteral("allow month 25 0 bulk"));
  Limit()->setText(QStringLiteral("33"));
  Click("1");
  // Saving now writes the department row, and only the limit changes.
  QCOMPARE(DeptConfigs().back(), std::string("2|1|33|2|0"));
  QCOMPARE(UserConfigs(), std::vector<std::string>{"2|1|0|1|0"});  // as the user's recount left it
}

void PermissionDialogTest::treeFocusSwitchesToDepartmentMode() {
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(1);
  QCOMPARE(Caption(), QStringLiteral(u"员工:王五(5)"));
  // The member click left the focus on the list.
  QVERIFY(!Tree()->hasFocus());
  Tree()->setFocus(Qt::MouseFocusReason);
  Settle();
  // Focus alone, with no new tree selection, returns the caption to the department.
  QCOMPARE(Caption(), QStringLiteral(u"部门:研发部"));
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 0 bulk"));
  Limit()->setText(QStringLiteral("8"));
  Click("1");
  QCOMPARE(Rows(folders_->QuotaDb(), "select total from kivoio_dept_config where deptid = 2"),
           std::vector<std::string>{"8"});
}

void PermissionDialogTest::bulkBoxKeptButDisabledInUserMode() {
  QVERIFY(OpenSynced());
  Select(2);
  auto* bulk = Ctl<QCheckBox>(dlg_.get(), "1023");
  Click("1023");
  // Checked in department mode.
  QVERIFY(bulk->isChecked());
  ClickMember(1);
  QVERIFY(bulk->isChecked());
  // The member click keeps the check but disables the box.
  QVERIFY(!bulk->isEnabled());
  Limit()->setText(QStringLiteral("9"));
  Click("1");
  // Only the selected user: the bulk box does not count in user mode.
  QCOMPARE(UserConfigs(), std::vector<std::string>{"5|1|9|1|0"});
}

void PermissionDialogTest::denyDisablesPeriodAndLimit() {
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  Click("1019");
  Limit()->setText(QStringLiteral("12"));
  Click("1028");
  const char* fields[] = {"1018", "1019", "1020", "1021", "1024", "1025", "1026"};
  // Deny disables the period radios, the limit and used fields and their labels, but leaves Reset
  // enabled.
  for (const char* id : fields) QVERIFY2(!Ctl<QWidget>(dlg_.get(), id)->isEnabled(), id);
  QVERIFY(Ctl<QWidget>(dlg_.get(), "1015")->isEnabled());
  Click("1");
  // The denied user is still written with the period and limit chosen before: right 0, limit 12,
  // righttype 2.
  QCOMPARE(UserConfigs(), std::vector<std::string>{"2|0|12|2|0"});
  Click("1027");
  // Allowing again enables all seven.
  for (const char* id : fields) QVERIFY2(Ctl<QWidget>(dlg_.get(), id)->isEnabled(), id);
}

void PermissionDialogTest::invalidLimitStopsSave_data() {
  QTest::addColumn<QString>("limit");
  QTest::newRow("cleared") << QString();
  QTest::newRow("letters") << QStringLiteral("abc");
  QTest::newRow("digits then letters") << QStringLiteral("12x");
  QTest::newRow("negative") << QStringLiteral("-5");
  // One more than 2147483647, the largest 32-bit signed integer.
  QTest::newRow("beyond the column") << QStringLiteral("2147483648");
}

void PermissionDialogTest::invalidLimitStopsSave() {
  QFETCH(QString, limit);
  QVERIFY(OpenSynced());
  Select(2);
  const auto users = UserConfigs();
  const auto depts = DeptConfigs();
  Limit()->setText(limit);
  Click("1");
  QCOMPARE(dlg_->shown, QStringList{kBadNumber});
  // After the box, focus is placed in the limit field.
  QCOMPARE(dlg_->focusWidget(), static_cast<QWidget*>(Limit()));
  QCOMPARE(UserConfigs(), users);
  QCOMPARE(DeptConfigs(), depts);
}

void PermissionDialogTest::saveWritesBackAndKeepsUsedCount() {
  // Department 2 is stored with limit 5 and the total period. User 5's one uncleared row makes its
  // used count 1.
  Sql("insert into kivoio_dept_config values(2, 1, 5, 1, 0);");
  History(5, 0);
  QVERIFY(OpenSynced());
  Select(2);
  QCOMPARE(QuotaView(), QStringLiteral("allow total 5 1 bulk"));
  Limit()->setText(QStringLiteral("007"));
  Click("1");
  QCOMPARE(dlg_->shown, QStringList{kSaved});
  // Leading zeros are dropped: "007" is saved as 7, and the field is rewritten to "7".
  QCOMPARE(Limit()->text(), QStringLiteral("7"));
  // The used count 1 stays in the row after the save.
  QCOMPARE(DeptConfigs().back(), std::string("2|1|7|1|1"));
  QVERIFY(dlg_->isVisible());
}

// The limit field is a one-line edit: a paste keeps what stands before its first line break.
void PermissionDialogTest::pastedLimitKeepsItsFirstLine() {
  QVERIFY(OpenSynced());
  Select(2);
  Limit()->selectAll();
  QApplication::clipboard()->setText(QStringLiteral("15\n99"));
  QTest::keyClick(Limit(), Qt::Key_V, Qt::ControlModifier);
  QCOMPARE(Limit()->text(), QStringLiteral("15"));
  Click("1");
  QCOMPARE(dlg_->shown, QStringList{kSaved});
  // The pasted 15 is saved with the default allow and total period.
  QCOMPARE(DeptConfigs().back(), std::string("2|1|15|1|0"));
}

void PermissionDialogTest::saveBeforeAnythingIsLoadedWritesNothing() {
  dlg_ = std::make_unique<TestSetupDlg>();
  dlg_->show();
  // The tree load has not answered yet: no row is named, so none is written.
  QCOMPARE(Caption(), QStringLiteral("Static"));
  dlg_->OnSave();
  // Not even a success box is shown.
  QCOMPARE(dlg_->shown, QStringList());
  QCOMPARE(DeptConfigs(), std::vector<std::string>());
  QCOMPARE(UserConfigs(), std::vector<std::string>());
}

// A left click loads 张三's row; the selection then moves to 王五 (or away) without loading
// his. Save and Reset act on 张三, whom the caption still names.
void PermissionDialogTest::saveAndResetActOnTheLoadedUser_data() {
  QTest::addColumn<QString>("move");
  QTest::addColumn<int>("selectedAfter");  // -1: no row selected
  // The down arrow and a right click move the selection to row 1, Tab leaves it on row 0, and
  // clearing leaves none. None of these loads a user.
  QTest::newRow("arrow key") << "down" << 1;
  QTest::newRow("right click") << "right click" << 1;
  QTest::newRow("tab") << "tab" << 0;
  QTest::newRow("selection cleared") << "clear" << -1;
}

void PermissionDialogTest::saveAndResetActOnTheLoadedUser() {
  QFETCH(QString, move);
  QFETCH(int, selectedAfter);
  History(2, 0);
  History(5, 0);
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  const QString caption = QStringLiteral(u"员工:张三(2)");
  QCOMPARE(Caption(), caption);
  // User 2 has one uncleared row, so used is 1; viewing him wrote his row.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 1 nobulk"));
  QCOMPARE(UserConfigs(), std::vector<std::string>{"2|1|0|1|1"});
  QVERIFY(Members()->hasFocus());

  if (move == "down") {
    QTest::keyClick(Members(), Qt::Key_Down);
  } else if (move == "right click") {
    QTest::mouseClick(Members()->viewport(), Qt::RightButton, {},
                      Members()->visualItemRect(Members()->item(1, 1)).center());
  } else if (move == "tab") {
    // Enough presses to walk into the next row, were Tab kept by the list.
    for (int i = 0; i < 4 && Members()->hasFocus(); ++i) QTest::keyClick(Members(), Qt::Key_Tab);
    QVERIFY(!Members()->hasFocus());
  } else {
    Members()->clearSelection();
  }
  Settle();
  if (move == "down") {
    // Only the arrow-key case saves a picture.
    QVERIFY(QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR)));
    QVERIFY(dlg_->grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/quotadesk-permission-moved-selection.png")));
  }
  const QModelIndexList selected = Members()->selectionModel()->selectedRows();
  QCOMPARE(selected.isEmpty() ? -1 : selected.front().row(), selectedAfter);
  // The caption is unchanged whichever move was made.
  QCOMPARE(Caption(), caption);

  Limit()->setText(QStringLiteral("77"));
  Click("1");
  QCOMPARE(dlg_->shown, QStringList{kSaved});
  // The save hits user 2, not the row now selected, and keeps used 1.
  QCOMPARE(UserConfigs(), std::vector<std::string>{"2|1|77|1|1"});

  // Reset gets the default OK answer. Only user 2's history is cleared, his row's used drops to 0,
  // and the view shows 0 while keeping limit 77.
  Click("1015");
  QCOMPARE(dlg_->shown, (QStringList{kSaved, kConfirmReset}));
  QCOMPARE(Rows(folders_->QuotaDb(), "select userid from kivoio_smshistory where isclear = 0"),
           std::vector<std::string>{"5"});
  QCOMPARE(UserConfigs(), std::vector<std::string>{"2|1|77|1|0"});
  QCOMPARE(QuotaView(), QStringLiteral("allow total 77 0 nobulk"));
}

// Tab and Shift+Tab move between controls; they never walk the rows of a list.
void PermissionDialogTest::tabLeavesTheTreeAndTheMemberList() {
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  QVERIFY(Members()->hasFocus());
  QTest::keyClick(Members(), Qt::Key_Tab);
  QVERIFY(!Members()->hasFocus());
  QVERIFY(dlg_->isAncestorOf(QApplication::focusWidget()));
  // Tab out of the member list keeps row 0 selected.
  QCOMPARE(Members()->selectionModel()->selectedRows().size(), 1);
  QCOMPARE(Members()->selectionModel()->selectedRows().front().row(), 0);

  Members()->setFocus(Qt::MouseFocusReason);
  // Shift+Tab goes from the members to the tree, and the tree's focus switches the caption back to
  // the department.
  QTest::keyClick(Members(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Tree()));
  QCOMPARE(Members()->selectionModel()->selectedRows().front().row(), 0);
  Settle();
  QCOMPARE(Caption(), QStringLiteral(u"部门:研发部"));  // the tree took the focus

  // Tab from the tree reaches the members, and the current tree item is unchanged.
  QTest::keyClick(Tree(), Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Members()));
  QCOMPARE(Tree()->currentItem(), FindDept(Tree(), 2));
  Tree()->setFocus(Qt::MouseFocusReason);
  // Shift+Tab from the tree wraps round to the exit button "2".
  QTest::keyClick(Tree(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Ctl<QWidget>(dlg_.get(), "2")));
  QCOMPARE(Tree()->currentItem(), FindDept(Tree(), 2));
}

// A write that reaches no database, or that the database refuses, is reported as failed.
void PermissionDialogTest::failedSaveIsReported_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("target");
  // Six cases: two faults times three targets.
  for (const char* fault : {"no database", "write refused"}) {
    for (const char* target : {"department", "every member", "user"}) {
      QTest::addRow("%s, %s", fault, target) << QString::fromLatin1(fault) << QString::fromLatin1(target);
    }
  }
}

void PermissionDialogTest::failedSaveIsReported() {
  QFETCH(QString, fault);
  QFETCH(QString, target);
  QVERIFY(OpenSynced());
  Select(2);
  // "every member" checks the bulk box, and "user" loads member row 1.
  if (target == "every member") Click("1023");
  if (target == "user") ClickMember(1);
  const auto users = UserConfigs();
  const auto depts = DeptConfigs();
  if (fault == "no database") {
    std::filesystem::remove(folders_->QuotaDb());
  } else {
    // The triggers abort every insert and update on both config tables with the message "refused".
    for (const char* table : {"kivoio_user_config", "kivoio_dept_config"}) {
      for (const char* op : {"insert", "update"}) {
        Sql(std::string("create trigger refuse_") + op + "_" + table + " before " + op + " on " + table +
            " begin select raise(abort, 'refused'); end;");
      }
    }
  }
  Limit()->setText(QStringLiteral("66"));
  Click("1");
  QCOMPARE(dlg_->shown, QStringList{kNotSaved});
  // The typed limit stays in the field after the failure.
  QCOMPARE(Limit()->text(), QStringLiteral("66"));
  QVERIFY(dlg_->isVisible());
  if (fault == "write refused") {
    QCOMPARE(UserConfigs(), users);
    QCOMPARE(DeptConfigs(), depts);
  } else {
    // The failed save does not recreate the deleted file.
    QVERIFY(!std::filesystem::exists(folders_->QuotaDb()));
  }
}

// The console's own message box: titled with the application's name, no icon, OK only.
void PermissionDialogTest::failedSaveShowsAPlainBox() {
  // A plain CIoControlSetupDlg, not TestSetupDlg, so a real message box appears.
  CIoControlSetupDlg dialog;
  dialog.show();
  Settle();
  QCOMPARE(Ctl<QLabel>(&dialog, "1029")->text(), QStringLiteral(u"部门:系统组织构架"));
  std::filesystem::remove(folders_->QuotaDb());
  QStringList seen;
  QTimer answer;
  // Every 20 ms the timer looks for an open message box. The click on Save below runs the box's
  // modal loop, inside which the timer fires, records the box and presses OK.
  connect(&answer, &QTimer::timeout, [&seen] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen << box->windowTitle() + ": " + box->text();
      // Icon and buttons as numbers, compared with NoIcon and Ok alone.
      seen << QString::number(box->icon()) + " " + QString::number(box->standardButtons());
      QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
      box->grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/quotadesk-permission-save-failed.png"));
      box->button(QMessageBox::Ok)->click();
    }
  });
  answer.start(20);
  QTest::mouseClick(Ctl<QPushButton>(&dialog, "1"), Qt::LeftButton);
  QCOMPARE(seen, (QStringList{QStringLiteral(u"Quotadesk: 保存设置失败！"),
                              QString::number(QMessageBox::NoIcon) + " " + QString::number(QMessageBox::Ok)}));
}

void PermissionDialogTest::resetThenCancelChangesNothing() {
  History(2, 0);
  History(5, 0);
  QVERIFY(OpenSynced());
  Select(2);
  // Users 2 and 5 of department 2 each have one uncleared row, so used is 2.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 2 bulk"));
  Limit()->setText(QStringLiteral("44"));
  dlg_->answer = QMessageBox::Cancel;
  Click("1015");
  QCOMPARE(dlg_->shown, QStringList{kConfirmReset});
  QCOMPARE(Uncleared(), 2);
  // After the cancel, the typed 44 and the used count 2 both remain.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 44 2 bulk"));
}

void PermissionDialogTest::resetDepartmentAndUser() {
  History(2, 0);
  History(5, 0);
  // User 4 belongs to department 4, outside department 2.
  History(4, 0);
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(0);
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 1 nobulk"));
  Limit()->setText(QStringLiteral("44"));
  Click("1015");
  QCOMPARE(dlg_->shown, QStringList{kConfirmReset});
  // Only user 2's row is cleared; the used field shows 0, the limit keeps its text.
  QCOMPARE(Rows(folders_->QuotaDb(), "select userid from kivoio_smshistory where isclear = 0 order by userid"),
           (std::vector<std::string>{"4", "5"}));
  QCOMPARE(QuotaView(), QStringLiteral("allow total 44 0 nobulk"));

  ClickBelowMembers();
  // After the click beside the rows, Reset acts on department 2. User 5's row is cleared, and only
  // user 4's stays uncleared.
  Click("1015");
  QCOMPARE(Rows(folders_->QuotaDb(), "select userid from kivoio_smshistory where isclear = 0 order by userid"),
           std::vector<std::string>{"4"});
  // The department row shows used 0, with the department's own limit of 0 rather than the 44 typed
  // for the user.
  QCOMPARE(DeptConfigs().back(), std::string("2|1|0|1|0"));
}

void PermissionDialogTest::twoQuickSelectionsEndWithTheSecond() {
  // Department 2 is allowed, with limit 50 and month; department 4 is denied, with limit 30 and
  // day.
  Sql("insert into kivoio_dept_config values(2, 1, 50, 2, 0); insert into kivoio_dept_config values(4, 0, 30, 3, 0);");
  QVERIFY(OpenSynced());
  for (int round = 0; round < 3; ++round) {
    // Two selections with no wait between them; after Settle every part of the view matches the
    // second.
    Tree()->setCurrentItem(FindDept(Tree(), 2));
    Tree()->setCurrentItem(FindDept(Tree(), 4));
    Settle();
    QCOMPARE(Caption(), QStringLiteral(u"部门:O'Brien Sales"));
    QCOMPARE(QuotaView(), QStringLiteral("deny day 30 0 bulk"));
    QCOMPARE(MemberRows(), QStringList{QStringLiteral(u"4|oneil|Pat O'Neil")});
    Tree()->setCurrentItem(FindDept(Tree(), 4));
    Tree()->setCurrentItem(FindDept(Tree(), 2));
    Settle();
    QCOMPARE(QuotaView(), QStringLiteral("allow month 50 0 bulk"));
    QCOMPARE(MemberRows(), (QStringList{QStringLiteral(u"2|zhangsan|张三"), QStringLiteral(u"5|wangwu|王五")}));
  }
}

void PermissionDialogTest::resultsNotMatchingTheSelectionAreDropped() {
  QVERIFY(OpenSynced());
  Select(4);
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 0 bulk"));
  // Posts a quota row event straight to the dialog and delivers it at once.
  const auto post = [this](QEvent::Type type, int id, quotadb::QuotaConfig row) {
    QCoreApplication::postEvent(dlg_.get(), new QuotaRowEvent(type, id, row));
    QCoreApplication::sendPostedEvents(dlg_.get());
  };
  // Judging by the view, the row fields are id, right, limit, period and used: {4, 0, 77, 2, 1}
  // shows as "deny month 77 1".
  post(CIoControlSetupDlg::kShowDeptQuota, 2, {2, 0, 99, 3, 9});  // another department
  post(CIoControlSetupDlg::kShowUserQuota, 4, {4, 0, 98, 3, 9});  // a user, in department mode
  // Both rows are ignored: one is for the wrong department, and the other is a user row in
  // department mode.
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 0 bulk"));
  post(CIoControlSetupDlg::kShowDeptQuota, 4, {4, 0, 77, 2, 1});
  QCOMPARE(QuotaView(), QStringLiteral("deny month 77 1 bulk"));

  // Once member 4 is loaded, department rows and other users' rows are ignored; only user 4's row
  // is shown.
  ClickMember(0);
  post(CIoControlSetupDlg::kShowDeptQuota, 4, {4, 1, 97, 1, 9});  // a department, in user mode
  post(CIoControlSetupDlg::kShowUserQuota, 6, {6, 1, 96, 1, 9});  // another user
  QCOMPARE(QuotaView(), QStringLiteral("allow total 0 0 nobulk"));
  post(CIoControlSetupDlg::kShowUserQuota, 4, {4, 0, 5, 3, 2});
  QCOMPARE(QuotaView(), QStringLiteral("deny day 5 2 nobulk"));

  // Members of a department that is no longer selected.
  QCoreApplication::postEvent(dlg_.get(), new MemberRowsEvent(2, 999, {{9, "x", "y"}}));
  QCoreApplication::sendPostedEvents(dlg_.get());
  // The member list is unchanged.
  QCOMPARE(MemberRows(), QStringList{QStringLiteral(u"4|oneil|Pat O'Neil")});
}

void PermissionDialogTest::memberLoadWaitsForMemberListLock() {
  QVERIFY(OpenSynced());
  {
    // While the test holds MemberListLock, the member load started by the selection cannot finish.
    daylog::ScopedLock hold(&MemberListLock);
    Tree()->setCurrentItem(FindDept(Tree(), 2));
    QTest::qWait(300);
    // The caption is the window thread's; the members wait for the lock.
    QCOMPARE(Caption(), QStringLiteral(u"部门:研发部"));
    QCOMPARE(Members()->rowCount(), 0);
  }
  // After the lock is released the two members arrive; QTRY polls for up to 20 seconds.
  QTRY_COMPARE_WITH_TIMEOUT(Members()->rowCount(), 2, 20000);
}

void PermissionDialogTest::refreshReselectsRoot() {
  QVERIFY(OpenSynced());
  Select(3);
  // Changes the server's organisation: a new department 6 under department 2, and a new name for
  // department 2.
  QCOMPARE(Exec(folders_->ServerDb(), "insert into kivo_dept values(6, 2, '新部门', 3);"
                                      "update kivo_dept set deptname = '研发中心' where deptid = 2;"),
           std::string());
  Click("1013");
  Settle();
  QCOMPARE(TreeText(Tree()),
           QStringLiteral(u"系统组织构架(0)[总公司(1)[研发中心(2)[测试组(3) 新部门(6)] O'Brien Sales(4)] 市场部(5)]"));
  // The refresh brings in both changes and puts the selection back on the root, whose members
  // reload.
  QVERIFY(Tree()->topLevelItem(0)->isSelected());
  QCOMPARE(Caption(), QStringLiteral(u"部门:系统组织构架"));
  QCOMPARE(MemberRows(), QStringList{QStringLiteral(u"6|zhaoliu|赵六")});
}

void PermissionDialogTest::closingDuringRefresh_data() {
  QTest::addColumn<bool>("destroy");
  QTest::newRow("ended") << false;
  QTest::newRow("destroyed") << true;
}

void PermissionDialogTest::closingDuringRefresh() {
  QFETCH(bool, destroy);
  QVERIFY(OpenSynced());
  const QString before = TreeText(Tree());
  QCOMPARE(Exec(folders_->ServerDb(), "insert into kivo_dept values(6, 2, '新部门', 3);"), std::string());
  // The refresh is started, then the dialog is ended or destroyed before its workers finish.
  Click("1013");
  if (destroy) {
    dlg_.reset();
  } else {
    dlg_->reject();
  }
  Settle();
  // The sync ran to its end; the ended dialog's tree was not touched.
  QCOMPARE(Rows(folders_->QuotaDb(), "select deptname from kivoio_dept where deptid = 6"),
           std::vector<std::string>{"新部门"});
  if (!destroy) QCOMPARE(TreeText(Tree()), before);
}

void PermissionDialogTest::messageBoxesCarryTheApplicationName() {
  // The dialog as the console runs it, with real message boxes, answered by a timer.
  CIoControlSetupDlg dialog;
  dialog.show();
  Settle();
  QStringList seen;
  QTimer answer;
  connect(&answer, &QTimer::timeout, [&seen] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen << box->windowTitle() + ": " + box->text();
      // Cancel when the box offers it, so the reset confirmation is refused; otherwise OK.
      box->button(box->standardButtons() & QMessageBox::Cancel ? QMessageBox::Cancel : QMessageBox::Ok)->click();
    }
  });
  answer.start(20);
  // An empty limit makes the save show the bad-number box first; Reset then shows its
  // confirmation.
  Ctl<QLineEdit>(&dialog, "1021")->clear();
  QTest::mouseClick(Ctl<QPushButton>(&dialog, "1"), Qt::LeftButton);
  QTest::mouseClick(Ctl<QPushButton>(&dialog, "1015"), Qt::LeftButton);
  QCOMPARE(seen, (QStringList{QStringLiteral("Quotadesk: Please enter a positive integer."),
                              QStringLiteral(u"Quotadesk: 真的要重置已发送数量吗？")}));
  QCOMPARE(DeptConfigs(), std::vector<std::string>{"0|1|0|1|0"});  // as the display's recount left it
}

void PermissionDialogTest::screenshot() {
  // User 5 is stored with limit 200 and month, and department 2 with limit 1000 and month.
  Sql("insert into kivoio_user_config values(5, 1, 200, 2, 0); insert into kivoio_dept_config values(2, 1, 1000, 2, 0);");
  for (int i = 0; i < 3; ++i) {
    // Three uncleared rows, stamped with SQLite's current local time.
    Sql("insert into kivoio_smshistory(userid, [to], [from], content, uniqueid, timex, issent, isclear) "
        "values(5, '13800000005', 'wangwu', 'hi', 'u', datetime('now', 'localtime'), 1, 0)");
  }
  QVERIFY(OpenSynced());
  Select(2);
  ClickMember(1);
  QCOMPARE(Caption(), QStringLiteral(u"员工:王五(5)"));
  QVERIFY(QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR)));
  QVERIFY(dlg_->grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/quotadesk-permission.png")));
}

}  // namespace kivo::quotadesk::test

int main(int argc, char** argv) {
  // The test object lives for the whole of qExec inside RunTests.
  kivo::quotadesk::test::PermissionDialogTest test;
  return kivo::quotadesk::test::RunTests(&test, argc, argv);
}

#include "permission_dialog_test.moc"
