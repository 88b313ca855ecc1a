/*
 * Shows a fixed-size busy dialog with a text, a bar and a Close button. Workers post step and
 * finish events that event() handles on the dialog's thread: a step moves the bar only while a run
 * is visible and unfinished, and a finish fills the bar and accepts. Close accepts at once.
 */
#include "quotadesk/progressdlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include "quotadesk/consoleui.h"

namespace kivo::quotadesk {

namespace {
constexpr int kRangeMax = 100;
constexpr int kStep = 10;
}  // namespace

CProgressDlg::CProgressDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("服务"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(DluRect(0, 0, 232, 70).size());

  text_ = new QLabel(QStringLiteral("请求正在被处理，请稍候......"), this);
  text_->setObjectName(QStringLiteral("1008"));
  text_->setGeometry(DluRect(7, 7, 218, 14));
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("1007"));
  m_progress->setGeometry(DluRect(7, 25, 218, 14));
  m_progress->setTextVisible(false);

  close_ = new QPushButton(QStringLiteral("关闭"), this);
  close_->setObjectName(QStringLiteral("1009"));
  close_->setGeometry(DluRect(175, 49, 50, 14));
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, [this] { OnCloseButton(); });
}

CProgressDlg::~CProgressDlg() = default;

int CProgressDlg::DoModal() {
  m_finished = false;
  OnInitDialog();
  // A finish already posted waits in the queue and is handled once the run's loop starts.
  return exec();
}

void CProgressDlg::StepProgress() {
  QCoreApplication::postEvent(this, new QEvent(kProgressStepEvent));
}

void CProgressDlg::PostProgressDone() {
  QCoreApplication::postEvent(this, new QEvent(kProgressDoneEvent));
}

void CProgressDlg::OnInitDialog() {
  m_progress->setRange(0, kRangeMax);
  m_progress->setValue(0);
}

void CProgressDlg::StepIt() {
  int pos = m_progress->value() + kStep;
  // The bar wraps rather than stopping: from 100 a step gives 110 and then 10, so it cycles every
  // ten steps while the work lasts.
  if (pos > kRangeMax) pos %= kRangeMax;
  m_progress->setValue(pos);
}

bool CProgressDlg::event(QEvent* e) {
  if (e->type() == kProgressStepEvent) {
    if (!m_finished && isVisible()) StepIt();
    return true;
  }
  if (e->type() == kProgressDoneEvent) {
    OnProgressDone();
    return true;
  }
  return QDialog::event(e);
}

void CProgressDlg::OnProgressDone() {
  if (m_finished || !isVisible()) return;
  // The rest of the bar fills in steps of 10 a millisecond apart before the dialog closes; from 40
  // that is six steps.
  while (m_progress->value() < kRangeMax) {
    StepIt();
    QThread::msleep(1);
  }
  m_finished = true;
  accept();
}

void CProgressDlg::OnCloseButton() {
  // Setting m_finished keeps later step and finish events of this run from acting.
  m_finished = true;
  accept();
}

}  // namespace kivo::quotadesk
