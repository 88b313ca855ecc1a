#pragma once
// The console's one window: a modal property sheet with the service page and the
// configuration page, OK, Cancel and Apply Now. The sheet saves the configuration page.
#include <QDialog>
#include <QIcon>

#include "quotadesk/configproppage.h"
#include "quotadesk/consoleui.h"
#include "quotadesk/serviceproppage.h"

class QPushButton;
class QTabWidget;

namespace kivo::quotadesk {

// The sheet's caption.
QString SheetCaption();
// Icon resource 128 of the program, in its big and small sizes.
QIcon MainIcon();

class CMainPropertySheet : public QDialog {
  Q_OBJECT

 public:
  CMainPropertySheet(const QString& caption, QWidget* parent, int selectPage,
                     ConsoleHooks hooks = {}, LinkHooks linkHooks = {});
  ~CMainPropertySheet() override;

  int DoModal();
  void OnApplyNow();
  void OnOK();
  // The page shown now.
  CPropertyPage* GetActivePage() const;
  // Pages in the order they were added.
  CPropertyPage* GetPage(int index) const;
  int GetPageCount() const;
  void SetActivePage(int index);

  CServicePropPage m_servicePage;
  CConfigPropPage m_configPage;
  QIcon m_hIcon;

  QTabWidget* Tabs() const { return tabs_; }
  QPushButton* ApplyButton() const { return apply_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void AddPage(CPropertyPage* page);
  void OnInitDialog();
  void OnPageChanged(int index);
  void RefreshApply();

  QTabWidget* tabs_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QPushButton* apply_;
  int selectPage_;
  int lastIndex_ = -1;
  bool initialised_ = false;
};

}  // namespace kivo::quotadesk
