#pragma once
// The sending-permission dialog: the organisation tree beside the members of the selected
// department, and the quota row of the selected user, department or (on the root) the
// whole company, with save, reset and a refresh of the organisation.
#include <QDialog>
#include <QEvent>
#include <QMessageBox>

#include <memory>
#include <optional>
#include <vector>

#include "quotadesk/quotadb/kivodbhelper.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTreeWidget;

namespace kivo::quotadesk {

class ResultChannel;

// A user's (WM_USER+102) or a department's (WM_USER+103) quota row, read by a worker.
class QuotaRowEvent : public QEvent {
 public:
  QuotaRowEvent(QEvent::Type type, int id, const quotadb::QuotaConfig& row) : QEvent(type), id(id), row(row) {}
  const int id;
  const quotadb::QuotaConfig row;
};

// The members of one department, for the members load that `request` numbers.
class MemberRowsEvent : public QEvent {
 public:
  MemberRowsEvent(int deptId, quint64 request, std::vector<quotadb::UserRecord> members);
  const int deptId;
  const quint64 request;
  const std::vector<quotadb::UserRecord> members;
};

// The department list of a tree load.
class DeptListEvent : public QEvent {
 public:
  explicit DeptListEvent(std::vector<quotadb::DeptRecord> depts);
  std::vector<quotadb::DeptRecord> depts;
};

class CIoControlSetupDlg : public QDialog {
  Q_OBJECT

 public:
  // Private messages of the dialog, counted from QEvent::User as from WM_USER.
  static constexpr QEvent::Type kShowUserQuota = static_cast<QEvent::Type>(QEvent::User + 102);
  static constexpr QEvent::Type kShowDeptQuota = static_cast<QEvent::Type>(QEvent::User + 103);
  static constexpr QEvent::Type kMemberRows = static_cast<QEvent::Type>(QEvent::User + 104);
  static constexpr QEvent::Type kDeptList = static_cast<QEvent::Type>(QEvent::User + 105);

  explicit CIoControlSetupDlg(QWidget* parent = nullptr);
  ~CIoControlSetupDlg() override;

  // Puts one quota row onto the controls; the bulk check box is enabled only with a
  // non-zero bulkEnabled.
  void ShowQuota(int smsright, int righttype, int total, int usedtotal, int bulkEnabled);

  // Ends the modal run; results of workers still running are dropped from then on.
  void done(int result) override;

 protected:
  // Runs once per modal run, when the dialog is first shown.
  virtual bool OnInitDialog();
  // Fields to controls (false) or controls to fields (true); false when a field's text is
  // not an unsigned decimal (the message has been shown and the field has the focus).
  bool UpdateData(bool saveAndValidate = true);
  virtual bool DoDataExchange(bool saveAndValidate);
  // Every message box of the dialog passes through here.
  virtual QMessageBox::StandardButton ShowMessageBox(const QString& text, QMessageBox::StandardButtons buttons,
                                                     QMessageBox::Icon icon);

  void OnSave();
  void OnRefreshOrganization();
  void OnAllow();
  void OnDeny();
  void OnReset();
  void OnTreeSetFocus();
  void OnTreeSelChanged();
  void OnMemberListClick(const QPoint& pos);
  void OnShowUserQuota(const QuotaRowEvent& e);
  void OnShowDeptQuota(const QuotaRowEvent& e);

  void LoadOrganizationTree();

  void showEvent(QShowEvent* event) override;
  void customEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildTemplate();
  void RequestDepartment(bool withMembers);
  void RequestUser();
  void OnMemberRows(const MemberRowsEvent& e);
  void OnDeptList(DeptListEvent& e);
  void EnableQuotaFields(bool enable);

  QTreeWidget* m_tree = nullptr;
  QTableWidget* m_memberList = nullptr;
  quint32 m_limit = 20;
  quint32 m_used = 0;
  bool m_deptMode = true;
  std::vector<quotadb::DeptRecord> m_depts;
  // The user (user mode) or department (department mode) whose row the last request
  // loaded, the one the caption line names; Save and Reset act on it, wherever the
  // selection has moved since. Empty before the first request.
  std::optional<int> m_loadedId;

  QPushButton* refreshButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* exitButton_ = nullptr;
  QRadioButton* totalRadio_ = nullptr;
  QRadioButton* monthRadio_ = nullptr;
  QRadioButton* dayRadio_ = nullptr;
  QLabel* limitLabel_ = nullptr;
  QLineEdit* limitEdit_ = nullptr;
  QCheckBox* bulkCheck_ = nullptr;
  QLabel* usedLabel_ = nullptr;
  QLineEdit* usedEdit_ = nullptr;
  QRadioButton* allowRadio_ = nullptr;
  QRadioButton* denyRadio_ = nullptr;
  QLabel* captionLine_ = nullptr;
  QPushButton* resetButton_ = nullptr;

  std::shared_ptr<ResultChannel> channel_;
  bool running_ = false;
  quint64 membersRequest_ = 0;
};

}  // namespace kivo::quotadesk
