/*
 * Base property page: a fixed-size widget whose OnInitDialog runs once, through EnsureCreated, and
 * whose data moves only through the subclass's DoDataExchange.
 */
#include "quotadesk/propertypage.h"

#include "quotadesk/consoleui.h"

namespace kivo::quotadesk {

CPropertyPage::CPropertyPage(const QString& caption, QWidget* parent)
    : QWidget(parent), caption_(caption) {
  setFixedSize(DluRect(0, 0, 272, 198).size());
}

void CPropertyPage::EnsureCreated() {
  if (created_) return;
  created_ = true;
  OnInitDialog();
}

bool CPropertyPage::UpdateData(bool saveAndValidate) {
  DoDataExchange(saveAndValidate);
  // The base version returns true whatever DoDataExchange did.
  return true;
}

void CPropertyPage::SetModified(bool changed) {
  modified_ = changed;
  emit modifiedChanged(changed);
}

bool CPropertyPage::OnInitDialog() {
  UpdateData(false);
  return true;
}

}  // namespace kivo::quotadesk
