#pragma once
// The busy dialog shown modally while a worker starts or stops the service. The worker
// reaches it only through posted events: a bar step per wait and a finish at the end.
#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kivo::quotadesk {

class CProgressDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CProgressDlg(QWidget* parent);
  ~CProgressDlg() override;

  // Runs the dialog modally with a fresh bar at 0; clears m_finished first.
  int DoModal();
  // Asks for one bar step; safe from any thread while the object lives. Ignored
  // before and after a run, and once the run was finished.
  void StepProgress();
  // Tells the dialog the work is done; safe from any thread while the object lives. A
  // finish posted before the modal run starts ends that run as soon as it starts.
  void PostProgressDone();

  QProgressBar* m_progress;
  bool m_finished = false;

 protected:
  bool event(QEvent* e) override;

 private:
  void OnInitDialog();
  void OnProgressDone();
  void OnCloseButton();
  // The bar's own step: +10, starting over past its maximum.
  void StepIt();

  QLabel* text_;
  QPushButton* close_;
};

}  // namespace kivo::quotadesk
