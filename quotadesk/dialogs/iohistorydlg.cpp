/*
 * Shows sent-message history beside an organisation tree. The constructor lays out the fixed
 * controls once. Each modal run starts on its first show, when OnInitDialog opens a fresh result
 * channel, sets the table headers and fills the tree on the window thread. A tree selection change
 * numbers a new load and runs it on a worker, which reads under HistoryListLock and posts the rows
 * back; customEvent passes them to OnHistoryRows only while the run is live, and stale loads are
 * dropped by their number. Left clicks on the table and its loss of focus fill or clear the detail
 * fields through the three stored strings and DoDataExchange.
 */
#include "quotadesk/dialogs/iohistorydlg.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTableWidget>
#include <QTreeWidget>

#include <utility>

#include "quotadesk/dialogs/dialogcommon.h"
#include "quotadesk/dialogs/dialoglocks.h"
#include "quotadesk/dialogs/dialogworkers.h"

namespace kivo::quotadesk {
namespace {

using quotadb::KivoDbHelper;

// Header text and pixel width of one table column. OnInitDialog applies these in array order, so
// entry n must describe the column that OnHistoryRows fills at index n.
struct HistoryColumn {
  const char16_t* header;
  int width;
};
constexpr HistoryColumn kHistoryColumns[] = {
    {u"接收手机", 80}, {u"发送帐号", 70}, {u"发送人", 60}, {u"发送时间", 100}, {u"发送内容", 96},
};

// Gives a control an object name only when id is non-null. The numeric ids are how callers find
// controls by name, so the group box and labels stay unnamed.
template <typename Widget>
Widget* Place(Widget* widget, const char* id, const QRect& rect) {
  if (id) widget->setObjectName(QString::fromLatin1(id));
  widget->setGeometry(rect);
  return widget;
}

// The detail fields only display the clicked row, so both line edits are read-only; they are
// written through DoDataExchange.
QLineEdit* DetailEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  return edit;
}

}  // namespace

// The rows vector is moved in rather than copied. The event type kHistoryRows is what customEvent
// checks before casting back.
HistoryRowsEvent::HistoryRowsEvent(int deptId, quint64 request, std::vector<quotadb::SmsHistoryRecord> rows)
    : QEvent(CIoHistoryDlg::kHistoryRows), deptId(deptId), request(request), rows(std::move(rows)) {}

// The channel is bound to this dialog from the start, so the destructor and done can always call
// Close on it. BuildTemplate runs once per object, not once per run.
CIoHistoryDlg::CIoHistoryDlg(QWidget* parent) : QDialog(parent), channel_(std::make_shared<ResultChannel>(this)) {
  BuildTemplate();
}

// Workers keep their own shared copy of the channel, captured in LoadHistory, so it can outlive
// the dialog; it is closed before the dialog goes.
CIoHistoryDlg::~CIoHistoryDlg() { channel_->Close(); }

void CIoHistoryDlg::BuildTemplate() {
  setWindowTitle(QStringLiteral(u"发送历史记录"));
  // Only a title, a system menu and a close button are requested for the fixed-size dialog.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(DialogFont());
  // Sizes are in dialog units. In the tests, 398 × 260 units become 597 × 423 pixels, a scale of
  // 1.5 across and 1.625 down (260 × 1.625 = 422.5, expected as 423).
  setFixedSize(DluSize(398, 260));

  // DluRect(129, 7, 262, 169) comes out as (194, 11, 393, 275) in the tests. The names "1033" and
  // "1012" are the ids that the tests look up.
  m_historyList = Place(new QTableWidget(this), "1033", DluRect(129, 7, 262, 169));
  m_tree = Place(new QTreeWidget(this), "1012", DluRect(7, 7, 115, 246));
  Place(new QGroupBox(QStringLiteral(u"信息详情"), this), nullptr, DluRect(129, 182, 262, 71));
  Place(new QLabel(QStringLiteral(u"发信人"), this), nullptr, DluRect(137, 197, 25, 8));
  senderEdit_ = Place(DetailEdit(this), "1030", DluRect(168, 194, 66, 13));
  Place(new QLabel(QStringLiteral(u"收信人"), this), nullptr, DluRect(243, 197, 25, 8));
  recipientEdit_ = Place(DetailEdit(this), "1031", DluRect(274, 194, 66, 13));
  Place(new QLabel(QStringLiteral(u"内容"), this), nullptr, DluRect(137, 211, 17, 8));
  contentEdit_ = Place(new QPlainTextEdit(this), "1032", DluRect(168, 210, 216, 36));
  contentEdit_->setReadOnly(true);
  // Tab moves focus out of the content box instead of typing a tab character, so keyboard focus
  // can leave it.
  contentEdit_->setTabChangesFocus(true);

  SetUpOrganizationTree(m_tree);
  SetUpReportList(m_historyList);

  // The template is not centred: the dialog opens at its owner's corner (the screen's
  // without one) instead of the toolkit's centred default.
  if (parentWidget()) {
    // window() is used so that a parent nested inside another widget still places the dialog at
    // its top-level window's corner.
    move(parentWidget()->window()->geometry().topLeft());
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().topLeft());
  }

  // Every selection change starts a fresh history load, including one made by code such as
  // setCurrentItem.
  connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &CIoHistoryDlg::OnTreeSelChanged);
  // Focus-out events go to the table itself, but mouse releases go to its viewport, so both need
  // the filter.
  m_historyList->installEventFilter(this);
  m_historyList->viewport()->installEventFilter(this);
}

// The old channel is replaced so that workers from an earlier run, which still hold that channel,
// cannot deliver into this run.
bool CIoHistoryDlg::OnInitDialog() {
  channel_->Close();
  channel_ = std::make_shared<ResultChannel>(this);
  running_ = true;

  // Pushes the stored detail strings into the fields. They are empty on a first run, or else hold
  // whatever the last run left.
  UpdateData(false);

  // Five columns, one for each kHistoryColumns entry.
  m_historyList->setColumnCount(static_cast<int>(std::size(kHistoryColumns)));
  int column = 0;
  for (const HistoryColumn& c : kHistoryColumns) {
    m_historyList->setHorizontalHeaderItem(column, new QTableWidgetItem(QString::fromUtf16(c.header)));
    m_historyList->setColumnWidth(column, c.width);
    ++column;
  }
  m_historyList->setShowGrid(true);

  // The one read on the window thread: the tree is whole before the dialog is seen.
  FillOrganizationTree(m_tree, KivoDbHelper().GetDepts());
  return true;
}

bool CIoHistoryDlg::UpdateData(bool saveAndValidate) { return DoDataExchange(saveAndValidate); }

// With saveAndValidate, the three fields are read into m_sender, m_recipient and m_content;
// without it, the fields are written from those strings. This version validates nothing and
// returns true either way.
bool CIoHistoryDlg::DoDataExchange(bool saveAndValidate) {
  if (saveAndValidate) {
    m_sender = senderEdit_->text();
    m_recipient = recipientEdit_->text();
    m_content = contentEdit_->toPlainText();
  } else {
    senderEdit_->setText(m_sender);
    recipientEdit_->setText(m_recipient);
    contentEdit_->setPlainText(m_content);
  }
  return true;
}

void CIoHistoryDlg::showEvent(QShowEvent* event) {
  // running_ stays true until done, so only the first show of a run initialises. A show after done
  // starts a new run.
  if (!running_) OnInitDialog();
  QDialog::showEvent(event);
}

void CIoHistoryDlg::done(int result) {
  // running_ is cleared before the channel closes and the dialog ends, so customEvent also drops
  // any result already queued for this dialog.
  running_ = false;
  channel_->Close();
  QDialog::done(result);
}

void CIoHistoryDlg::keyPressEvent(QKeyEvent* event) {
  // Enter is the dialog's OK: the fields are read and the dialog ends.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    // Key_Enter is the keypad key and arrives with KeypadModifier. Both keys return here without
    // being passed on, so QDialog's own default-button handling does not also run.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      if (UpdateData(true)) accept();
      return;
    }
  }
  // Escape and every other key get QDialog's handling.
  QDialog::keyPressEvent(event);
}

void CIoHistoryDlg::customEvent(QEvent* event) {
  // This type check is what makes the static_cast below valid; any other custom event goes to the
  // base class.
  if (event->type() != kHistoryRows) {
    QDialog::customEvent(event);
    return;
  }
  // A result that arrives after done has cleared running_ is discarded here.
  if (running_) OnHistoryRows(static_cast<const HistoryRowsEvent&>(*event));
}

bool CIoHistoryDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_historyList && event->type() == QEvent::FocusOut) {
    OnHistoryListKillFocus();
  } else if (watched == m_historyList->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    // Only left-button releases count, so a right click neither fills nor clears the details.
    if (mouse->button() == Qt::LeftButton) OnHistoryListClick(mouse->position().toPoint());
  }
  // Each event is still passed to the base filter rather than consumed here.
  return QDialog::eventFilter(watched, event);
}

void CIoHistoryDlg::OnTreeSelChanged() { LoadHistory(); }

void CIoHistoryDlg::LoadHistory() {
  // The table is emptied at once, so rows of the previous selection never stay visible while the
  // new load runs.
  m_historyList->setRowCount(0);
  const int d = ItemDeptId(SelectedTreeItem(m_tree));
  // Each load gets a higher number. With selections 2, 3, 0 and 1 made in quick succession, only
  // the fourth number still equals historyRequest_ when the results arrive, so only department 1's
  // rows are shown.
  const quint64 request = ++historyRequest_;
  // The worker captures its own copy of the channel pointer, plus the department and request by
  // value, so it holds no pointer to the dialog.
  StartWorker([channel = channel_, d, request] {
    // Each worker builds its own database helper instead of sharing one with the window thread.
    KivoDbHelper db;
    std::vector<quotadb::SmsHistoryRecord> rows;
    {
      // The lock covers only the read. While someone else holds HistoryListLock the worker waits,
      // and the table stays empty.
      daylog::ScopedLock lock(&HistoryListLock);
      // Department 0 reads the whole history; any other id reads that department's rows.
      rows = d == 0 ? db.GetSmsHistory() : db.GetDeptSmsHistory(d);
    }
    // The rows return through the channel as an event, which customEvent receives on the dialog's
    // thread.
    channel->Post(std::make_unique<HistoryRowsEvent>(d, request, std::move(rows)));
  });
}

void CIoHistoryDlg::OnHistoryRows(const HistoryRowsEvent& e) {
  // A result is used only if it is the newest load and its department is still the selected one.
  // Anything else is dropped without touching the table.
  if (e.request != historyRequest_ || ItemDeptId(SelectedTreeItem(m_tree)) != e.deptId) return;
  // Clearing first discards every old item before the table is resized to the new row count.
  m_historyList->setRowCount(0);
  m_historyList->setRowCount(static_cast<int>(e.rows.size()));
  int row = 0;
  // Rows keep the order in which the read returned them. Each row gets an item in all five
  // columns, in kHistoryColumns order.
  for (const quotadb::SmsHistoryRecord& r : e.rows) {
    m_historyList->setItem(row, 0, new QTableWidgetItem(FromNarrow(r.to)));
    m_historyList->setItem(row, 1, new QTableWidgetItem(QString::number(r.userid)));
    m_historyList->setItem(row, 2, new QTableWidgetItem(FromNarrow(r.from)));
    m_historyList->setItem(row, 3, new QTableWidgetItem(FromNarrow(r.timex)));
    m_historyList->setItem(row, 4, new QTableWidgetItem(FromNarrow(r.content)));
    ++row;
  }
}

void CIoHistoryDlg::ClearDetails() {
  // The fields are read first so the stored strings match them, then the strings are emptied and
  // written back, leaving all three fields blank.
  UpdateData(true);
  m_sender.clear();
  m_recipient.clear();
  m_content.clear();
  UpdateData(false);
}

void CIoHistoryDlg::OnHistoryListClick(const QPoint& pos) {
  // pos is in viewport coordinates, as indexAt expects, because the release was caught on the
  // viewport.
  const QModelIndex hit = m_historyList->indexAt(pos);
  if (!hit.isValid()) {
    // As the list control does, a click beside the rows drops the selection.
    m_historyList->clearSelection();
    ClearDetails();
    return;
  }
  // Reads a cell of the clicked row, giving an empty string where the cell has no item.
  const auto text = [this, row = hit.row()](int column) {
    const QTableWidgetItem* item = m_historyList->item(row, column);
    return item ? item->text() : QString();
  };
  UpdateData(true);
  // The sender shows the name column with the account in brackets; for example, name 王五 and
  // account 5 give "王五(5)".
  m_sender = QStringLiteral("%1(%2)").arg(text(2), text(1));
  m_recipient = text(0);
  m_content = text(4);
  UpdateData(false);
}

void CIoHistoryDlg::OnHistoryListKillFocus() {
  // Details survive the loss of focus while a row is still selected, and are cleared only when no
  // row is.
  if (m_historyList->selectionModel()->selectedRows().isEmpty()) ClearDetails();
}

}  // namespace kivo::quotadesk
