/*
 * Runs the sending-permission dialog: the organisation tree, the member list of the selected
 * department, and the quota fields of the department or member last requested. Reads run on worker
 * threads, which post their results as private events through a shared ResultChannel. customEvent
 * dispatches them on the window thread and drops stale ones by comparing them with m_deptMode,
 * m_loadedId and the member request counter. Saves and resets call the database directly. Each
 * modal run gets a fresh channel in OnInitDialog, and done() closes it.
 */
#include "quotadesk/dialogs/iocontrolsetupdlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QTreeWidget>

#include <mutex>
#include <utility>

#include "platform/lineedit/lineedit.h"
#include "quotadesk/dialogs/dialogcommon.h"
#include "quotadesk/dialogs/dialoglocks.h"
#include "quotadesk/dialogs/dialogworkers.h"

namespace kivo::quotadesk {
namespace {

using quotadb::KivoDbHelper;

constexpr int kMemberColumnWidth = 96;

// Organisation refreshes of the process run one after another: a second sync starts
// when the first has finished.
std::mutex& RefreshLock() {
  // Built once, on first use, even with concurrent callers.
  static std::mutex lock;
  return lock;
}

// Names the control after its template id when one is given; returning the same pointer keeps the
// control's concrete type for the caller.
template <typename Widget>
Widget* Place(Widget* widget, const char* id, const QRect& rect) {
  if (id) widget->setObjectName(QString::fromLatin1(id));
  widget->setGeometry(rect);
  return widget;
}

QLineEdit* NumberEdit(QWidget* parent) {
  auto* edit = new lineedit::SingleLineEdit(parent);
  // Only digits can be typed, but an empty text still passes, so DoDataExchange checks for it.
  edit->SetValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

}  // namespace

MemberRowsEvent::MemberRowsEvent(int deptId, quint64 request, std::vector<quotadb::UserRecord> members)
    : QEvent(CIoControlSetupDlg::kMemberRows), deptId(deptId), request(request), members(std::move(members)) {}

DeptListEvent::DeptListEvent(std::vector<quotadb::DeptRecord> depts)
    : QEvent(CIoControlSetupDlg::kDeptList), depts(std::move(depts)) {}

CIoControlSetupDlg::CIoControlSetupDlg(QWidget* parent)
    : QDialog(parent), channel_(std::make_shared<ResultChannel>(this)) {
  BuildTemplate();
}

// Closed before destruction, so running workers, which keep the channel alive through their own
// copies, drop their events.
CIoControlSetupDlg::~CIoControlSetupDlg() { channel_->Close(); }

void CIoControlSetupDlg::BuildTemplate() {
  setWindowTitle(QStringLiteral(u"发送权限设置"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(DialogFont());
  // 398 × 260 units become 597 × 423 pixels (260 × 1.625 = 422.5, rounded up).
  setFixedSize(DluSize(398, 260));

  // Created in the template's tab order, which Qt follows.
  refreshButton_ = Place(new QPushButton(QStringLiteral(u"刷新组织架构"), this), "1013", DluRect(7, 239, 61, 14));
  saveButton_ = Place(new QPushButton(QStringLiteral(u"保存设置"), this), "1", DluRect(129, 239, 50, 14));
  exitButton_ = Place(new QPushButton(QStringLiteral(u"退出"), this), "2", DluRect(185, 239, 50, 14));
  m_tree = Place(new QTreeWidget(this), "1012", DluRect(7, 7, 115, 228));
  Place(new QGroupBox(QStringLiteral(u"权限设置"), this), nullptr, DluRect(129, 129, 262, 106));
  m_memberList = Place(new QTableWidget(this), "1017", DluRect(129, 7, 262, 118));
  totalRadio_ = Place(new QRadioButton(QStringLiteral(u"总发送短信量"), this), "1018", DluRect(138, 180, 64, 10));
  monthRadio_ = Place(new QRadioButton(QStringLiteral(u"每月"), this), "1019", DluRect(203, 180, 32, 10));
  dayRadio_ = Place(new QRadioButton(QStringLiteral(u"每天"), this), "1020", DluRect(239, 180, 32, 10));
  limitLabel_ = Place(new QLabel(QStringLiteral(u"限额数量"), this), "1025", DluRect(138, 200, 33, 8));
  limitEdit_ = Place(NumberEdit(this), "1021", DluRect(174, 197, 62, 14));
  bulkCheck_ = Place(new QCheckBox(QStringLiteral(u"为整个部门员工设置属性"), this), "1023", DluRect(138, 218, 104, 10));
  usedLabel_ = Place(new QLabel(QStringLiteral(u"已发送数量"), this), "1026", DluRect(246, 200, 41, 8));
  usedEdit_ = Place(NumberEdit(this), "1024", DluRect(292, 197, 62, 14));
  allowRadio_ = Place(new QRadioButton(QStringLiteral(u"允许发送短信"), this), "1027", DluRect(138, 160, 64, 10));
  denyRadio_ = Place(new QRadioButton(QStringLiteral(u"不允许发送短信"), this), "1028", DluRect(203, 160, 72, 10));
  captionLine_ = Place(new QLabel(QStringLiteral("Static"), this), "1029", DluRect(139, 142, 238, 10));
  resetButton_ = Place(new QPushButton(QStringLiteral(u"重置"), this), "1015", DluRect(357, 197, 28, 14));

  usedEdit_->setReadOnly(true);
  saveButton_->setDefault(true);

  // Each run of radio buttons is a group of its own, as in the template.
  auto* periodGroup = new QButtonGroup(this);
  // The ids equal the righttype values 1 to 3 and the smsright values 1 and 0, though the code
  // reads isChecked instead.
  periodGroup->addButton(totalRadio_, 1);
  periodGroup->addButton(monthRadio_, 2);
  periodGroup->addButton(dayRadio_, 3);
  auto* rightGroup = new QButtonGroup(this);
  rightGroup->addButton(allowRadio_, 1);
  rightGroup->addButton(denyRadio_, 0);

  SetUpOrganizationTree(m_tree);
  SetUpReportList(m_memberList);

  connect(saveButton_, &QPushButton::clicked, this, &CIoControlSetupDlg::OnSave);
  connect(exitButton_, &QPushButton::clicked, this, &QDialog::reject);
  connect(refreshButton_, &QPushButton::clicked, this, &CIoControlSetupDlg::OnRefreshOrganization);
  connect(allowRadio_, &QRadioButton::clicked, this, &CIoControlSetupDlg::OnAllow);
  connect(denyRadio_, &QRadioButton::clicked, this, &CIoControlSetupDlg::OnDeny);
  connect(resetButton_, &QPushButton::clicked, this, &CIoControlSetupDlg::OnReset);
  connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &CIoControlSetupDlg::OnTreeSelChanged);
  // Tree focus reloads the department row; clicks are watched on the viewport, the widget that
  // receives the list's mouse events.
  m_tree->installEventFilter(this);
  m_memberList->viewport()->installEventFilter(this);
}

bool CIoControlSetupDlg::OnInitDialog() {
  // Closing the previous run's channel drops its workers' late results; this run posts through a
  // new one, and running_ lets customEvent accept them.
  channel_->Close();
  channel_ = std::make_shared<ResultChannel>(this);
  running_ = true;

  // Writes m_limit and m_used into the edits: 20 and 0 on the first run, the last parsed values
  // later.
  UpdateData(false);

  m_memberList->setColumnCount(3);
  m_memberList->setHorizontalHeaderLabels(
      {QStringLiteral(u"Kivo号码"), QStringLiteral(u"Kivo帐号"), QStringLiteral(u"姓名")});
  for (int column = 0; column < 3; ++column) m_memberList->setColumnWidth(column, kMemberColumnWidth);
  m_memberList->setShowGrid(true);

  totalRadio_->setChecked(true);
  // Neither right is checked until a row is shown (a second run starts over).
  allowRadio_->group()->setExclusive(false);
  allowRadio_->setChecked(false);
  denyRadio_->setChecked(false);
  allowRadio_->group()->setExclusive(true);

  // Centring on the owner is the dialog's default placement when it is shown.
  LoadOrganizationTree();
  return true;
}

bool CIoControlSetupDlg::UpdateData(bool saveAndValidate) { return DoDataExchange(saveAndValidate); }

// Limit is parsed before used: a bad limit leaves both fields unchanged, while a bad used count
// keeps the limit already stored. Example: "42" stores 42, and an empty text shows the message and
// selects the field.
bool CIoControlSetupDlg::DoDataExchange(bool saveAndValidate) {
  if (!saveAndValidate) {
    limitEdit_->setText(QString::number(m_limit));
    usedEdit_->setText(QString::number(m_used));
    return true;
  }
  const auto fail = [this](QLineEdit* edit) {
    ShowMessageBox(QString::fromUtf16(kNotUnsignedMessage), QMessageBox::Ok, QMessageBox::Warning);
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    return false;
  };
  quint32 value = 0;
  if (!ParseUnsignedField(limitEdit_->text(), value)) return fail(limitEdit_);
  m_limit = value;
  if (!ParseUnsignedField(usedEdit_->text(), value)) return fail(usedEdit_);
  m_used = value;
  return true;
}

QMessageBox::StandardButton CIoControlSetupDlg::ShowMessageBox(const QString& text,
                                                               QMessageBox::StandardButtons buttons,
                                                               QMessageBox::Icon icon) {
  return AppMessageBox(this, text, buttons, icon);
}

void CIoControlSetupDlg::showEvent(QShowEvent* event) {
  // running_ is false only before a run's first show, after done(); a hide and reshow within one
  // run does not initialise again.
  if (!running_) OnInitDialog();
  QDialog::showEvent(event);
}

void CIoControlSetupDlg::done(int result) {
  // Cleared and closed before the base ends the run, so nothing posted afterwards is shown.
  running_ = false;
  channel_->Close();
  QDialog::done(result);
}

void CIoControlSetupDlg::customEvent(QEvent* event) {
  const QEvent::Type type = event->type();
  // Only the four private types are handled here; other custom events go to the base.
  if (type != kShowUserQuota && type != kShowDeptQuota && type != kMemberRows && type != kDeptList) {
    QDialog::customEvent(event);
    return;
  }
  // A result that arrives after the modal run has ended belongs to no window any more.
  if (!running_) return;
  if (type == kShowUserQuota) OnShowUserQuota(static_cast<const QuotaRowEvent&>(*event));
  if (type == kShowDeptQuota) OnShowDeptQuota(static_cast<const QuotaRowEvent&>(*event));
  if (type == kMemberRows) OnMemberRows(static_cast<const MemberRowsEvent&>(*event));
  if (type == kDeptList) OnDeptList(static_cast<DeptListEvent&>(*event));
}

bool CIoControlSetupDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_tree && event->type() == QEvent::FocusIn) {
    OnTreeSetFocus();
  } else if (watched == m_memberList->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) OnMemberListClick(mouse->position().toPoint());
  }
  return QDialog::eventFilter(watched, event);
}

void CIoControlSetupDlg::LoadOrganizationTree() {
  StartWorker([channel = channel_] {
    channel->Post(std::make_unique<DeptListEvent>(KivoDbHelper().GetDepts()));
  });
}

void CIoControlSetupDlg::OnDeptList(DeptListEvent& e) {
  // Kept for the caption lookup in RequestDepartment; filling the tree selects its root, which
  // starts the root's load.
  m_depts = std::move(e.depts);
  FillOrganizationTree(m_tree, m_depts);
}

void CIoControlSetupDlg::OnTreeSelChanged() {
  // Cleared at once so the previous department's members never stay beside a new selection; with
  // nothing selected, as after the tree is cleared, nothing is requested.
  m_memberList->setRowCount(0);
  if (SelectedTreeItem(m_tree)) RequestDepartment(true);
}

// Without members: returning to the tree after a member was shown switches back to the
// department's row.
void CIoControlSetupDlg::OnTreeSetFocus() { RequestDepartment(false); }

void CIoControlSetupDlg::RequestDepartment(bool withMembers) {
  const QTreeWidgetItem* item = SelectedTreeItem(m_tree);
  if (!item) return;
  // Mode and id are set before the worker starts, so its quota event is shown only if no later
  // request has changed them.
  m_deptMode = true;
  const int d = ItemDeptId(item);
  m_loadedId = d;
  if (d == 0) {
    // The root, id 0, has no record; an id missing from m_depts leaves the caption unchanged.
    captionLine_->setText(QStringLiteral(u"部门:") + QString::fromUtf16(kOrgRootText));
  } else {
    for (const quotadb::DeptRecord& dept : m_depts) {
      if (dept.deptId == d) {
        captionLine_->setText(QStringLiteral(u"部门:") + FromNarrow(dept.deptName));
        break;
      }
    }
  }
  // Only member loads take a new number. Example: selecting department 3 as request 5, then
  // department 7 as request 6, drops request 5's rows if they arrive late.
  const quint64 request = withMembers ? ++membersRequest_ : 0;
  StartWorker([channel = channel_, d, withMembers, request] {
    KivoDbHelper db;
    if (withMembers) {
      std::vector<quotadb::UserRecord> members;
      {
        // The lock covers only the query; the post follows its release.
        daylog::ScopedLock lock(&MemberListLock);
        members = db.GetDeptMembers(d);
      }
      channel->Post(std::make_unique<MemberRowsEvent>(d, request, std::move(members)));
    }
    // The recount runs before the department's row is read, on one helper.
    db.RecountDeptUsed(d);
    channel->Post(std::make_unique<QuotaRowEvent>(kShowDeptQuota, d, db.GetDeptConfig(d)));
  });
}

void CIoControlSetupDlg::OnMemberRows(const MemberRowsEvent& e) {
  const QTreeWidgetItem* item = SelectedTreeItem(m_tree);
  // Rows are kept only for the latest member request, and only while the tree still selects that
  // department.
  if (e.request != membersRequest_ || !item || ItemDeptId(item) != e.deptId) return;
  m_memberList->setRowCount(0);
  m_memberList->setRowCount(static_cast<int>(e.members.size()));
  int row = 0;
  for (const quotadb::UserRecord& user : e.members) {
    m_memberList->setItem(row, 0, new QTableWidgetItem(QString::number(user.userId)));
    m_memberList->setItem(row, 1, new QTableWidgetItem(FromNarrow(user.userName)));
    m_memberList->setItem(row, 2, new QTableWidgetItem(FromNarrow(user.realName)));
    ++row;
  }
}

void CIoControlSetupDlg::OnMemberListClick(const QPoint& pos) {
  if (m_memberList->indexAt(pos).isValid()) {
    RequestUser();
  } else {
    // As the list control does, a click beside the rows drops the selection.
    m_memberList->clearSelection();
    RequestDepartment(false);
  }
}

// A row whose number cell reads 1005 loads user 1005; an empty or non-numeric cell gives id 0,
// which still becomes the loaded id.
void CIoControlSetupDlg::RequestUser() {
  const QModelIndexList rows = m_memberList->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  m_deptMode = false;
  const int row = rows.front().row();
  const auto text = [this, row](int column) {
    const QTableWidgetItem* item = m_memberList->item(row, column);
    return item ? item->text() : QString();
  };
  captionLine_->setText(QStringLiteral(u"员工:%1(%2)").arg(text(2), text(0)));
  const int u = LeadingNumber(text(0));
  m_loadedId = u;
  StartWorker([channel = channel_, u] {
    KivoDbHelper db;
    db.RecountUserUsed(u);
    channel->Post(std::make_unique<QuotaRowEvent>(kShowUserQuota, u, db.GetUserConfig(u)));
  });
}

void CIoControlSetupDlg::OnShowUserQuota(const QuotaRowEvent& e) {
  // Dropped once the dialog has switched to department mode or to another user since the request.
  if (m_deptMode || m_loadedId != e.id) return;
  ShowQuota(e.row.smsright, e.row.righttype, e.row.total, e.row.usedtotal, 0);
}

void CIoControlSetupDlg::OnShowDeptQuota(const QuotaRowEvent& e) {
  if (!m_deptMode || m_loadedId != e.id) return;
  // Department rows, the root's included, enable the bulk box; user rows disable it.
  ShowQuota(e.row.smsright, e.row.righttype, e.row.total, e.row.usedtotal, 1);
}

// smsright 1 allows and any other value denies; a righttype outside 1 to 3 leaves the period
// buttons as they were. The edits get the numbers directly, so m_limit and m_used change only at
// the next exchange.
void CIoControlSetupDlg::ShowQuota(int smsright, int righttype, int total, int usedtotal, int bulkEnabled) {
  if (smsright == 1) {
    OnAllow();
  } else {
    OnDeny();
  }
  if (righttype == 1) totalRadio_->setChecked(true);
  if (righttype == 2) monthRadio_->setChecked(true);
  if (righttype == 3) dayRadio_->setChecked(true);
  limitEdit_->setText(QString::number(total));
  usedEdit_->setText(QString::number(usedtotal));
  bulkCheck_->setEnabled(bulkEnabled != 0);
}

void CIoControlSetupDlg::EnableQuotaFields(bool enable) {
  // Allow, deny, the bulk box and Reset are not listed, so they stay enabled.
  for (QWidget* w : std::initializer_list<QWidget*>{totalRadio_, monthRadio_, dayRadio_, limitEdit_, usedEdit_,
                                                     limitLabel_, usedLabel_}) {
    w->setEnabled(enable);
  }
}

void CIoControlSetupDlg::OnAllow() {
  allowRadio_->setChecked(true);
  EnableQuotaFields(true);
}

void CIoControlSetupDlg::OnDeny() {
  denyRadio_->setChecked(true);
  EnableQuotaFields(false);
}

void CIoControlSetupDlg::OnSave() {
  if (!UpdateData(true)) return;
  // With neither right checked, as at the start of a run, the right saved is 1; with no period
  // checked, the type is 0.
  const int smsright = allowRadio_->isChecked() ? 1 : denyRadio_->isChecked() ? 0 : 1;
  const int righttype = totalRadio_->isChecked() ? 1 : monthRadio_->isChecked() ? 2 : dayRadio_->isChecked() ? 3 : 0;
  const int limit = static_cast<int>(m_limit);  // at most INT_MAX, as the exchange checked
  const bool bulk = bulkCheck_->isChecked();
  if (!m_loadedId) {
    // Nothing has been loaded yet, so no row is named: nothing is written.
    UpdateData(false);
    return;
  }
  const int id = *m_loadedId;

  KivoDbHelper db;
  bool written = false;
  if (m_deptMode && bulk) {
    // Outside department mode the bulk box is ignored.
    written = db.ApplyToDeptUsers(id, smsright, limit, righttype, 0);
  } else if (m_deptMode) {
    const quotadb::QuotaConfig stored = db.GetDeptConfig(id);
    // Both upserts keep the stored used total read just before, so the used field's text is never
    // written.
    written = db.UpsertDeptConfig(id, smsright, limit, righttype, stored.usedtotal);
  } else {
    const quotadb::QuotaConfig stored = db.GetUserConfig(id);
    written = db.UpsertUserConfig(id, smsright, limit, righttype, stored.usedtotal);
  }
  UpdateData(false);
  ShowMessageBox(written ? QStringLiteral(u"保存设置成功！") : QStringLiteral(u"保存设置失败！"), QMessageBox::Ok,
                 QMessageBox::NoIcon);
}

void CIoControlSetupDlg::OnReset() {
  // Anything but OK, closing the box included, leaves the count alone.
  if (ShowMessageBox(QStringLiteral(u"真的要重置已发送数量吗？"), QMessageBox::Ok | QMessageBox::Cancel,
                     QMessageBox::Question) != QMessageBox::Ok) {
    return;
  }
  KivoDbHelper db;
  if (m_deptMode) {
    // In department mode with nothing loaded, the field is not cleared; in user mode, an absent or
    // zero id skips the database yet still clears the field below.
    if (!m_loadedId) return;
    db.ResetDeptUsed(*m_loadedId);
  } else if (m_loadedId.value_or(0) != 0) {
    db.ResetUserUsed(*m_loadedId);
  }
  m_used = 0;
  usedEdit_->setText(QStringLiteral("0"));
}

void CIoControlSetupDlg::OnRefreshOrganization() {
  StartWorker([channel = channel_] {
    {
      // Syncs from every dialog wait here one after another; the department list is read after the
      // lock is released.
      std::lock_guard<std::mutex> lock(RefreshLock());
      KivoDbHelper().SyncOrganization();
    }
    // The new list refills the tree, which reselects the root and so reloads its members and row.
    channel->Post(std::make_unique<DeptListEvent>(KivoDbHelper().GetDepts()));
  });
}

}  // namespace kivo::quotadesk
