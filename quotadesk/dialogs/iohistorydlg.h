#pragma once
// The sending-history dialog: the organisation tree beside the history rows of the
// selected department (all rows on the root), newest first, with the sender, recipient
// and text of the clicked row in three read-only fields.
#include <QDialog>
#include <QEvent>
#include <QString>

#include <memory>
#include <vector>

#include "quotadesk/quotadb/kivodbhelper.h"

class QLineEdit;
class QPlainTextEdit;
class QTableWidget;
class QTreeWidget;

namespace kivo::quotadesk {

class ResultChannel;

// The history rows of department `deptId` (0: every row), for the load that `request`
// numbers.
class HistoryRowsEvent : public QEvent {
 public:
  HistoryRowsEvent(int deptId, quint64 request, std::vector<quotadb::SmsHistoryRecord> rows);
  const int deptId;
  const quint64 request;
  const std::vector<quotadb::SmsHistoryRecord> rows;
};

class CIoHistoryDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr QEvent::Type kHistoryRows = static_cast<QEvent::Type>(QEvent::User + 106);

  explicit CIoHistoryDlg(QWidget* parent = nullptr);
  ~CIoHistoryDlg() override;

  // Ends the modal run; history loads still running are dropped from then on.
  void done(int result) override;

 protected:
  // Runs once per modal run, when the dialog is first shown: the tree is complete before
  // the dialog appears.
  virtual bool OnInitDialog();
  bool UpdateData(bool saveAndValidate = true);
  virtual bool DoDataExchange(bool saveAndValidate);

  void OnTreeSelChanged();
  void OnHistoryListClick(const QPoint& pos);
  void OnHistoryListKillFocus();
  void LoadHistory();

  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void customEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildTemplate();
  void OnHistoryRows(const HistoryRowsEvent& e);
  void ClearDetails();

  QTableWidget* m_historyList = nullptr;
  QTreeWidget* m_tree = nullptr;
  QString m_sender;
  QString m_recipient;
  QString m_content;

  QLineEdit* senderEdit_ = nullptr;
  QLineEdit* recipientEdit_ = nullptr;
  QPlainTextEdit* contentEdit_ = nullptr;

  std::shared_ptr<ResultChannel> channel_;
  bool running_ = false;
  quint64 historyRequest_ = 0;
};

}  // namespace kivo::quotadesk
