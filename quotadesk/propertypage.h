#pragma once
// A page of the console's property sheet. Its controls come to life the first time the
// sheet shows it (OnInitDialog runs once then); until that its members keep the values
// of its constructor.
#include <QWidget>

namespace kivo::quotadesk {

class CPropertyPage : public QWidget {
  Q_OBJECT

 public:
  CPropertyPage(const QString& caption, QWidget* parent = nullptr);

  const QString& Caption() const { return caption_; }
  // True once the page's dialog has been created (first shown).
  bool HasWindow() const { return created_; }
  // Creates the page's dialog on its first show.
  void EnsureCreated();
  // true: controls -> members; false: members -> controls.
  virtual bool UpdateData(bool saveAndValidate);
  // Reports the page as changed or unchanged to the sheet.
  void SetModified(bool changed);
  bool IsModified() const { return modified_; }

 signals:
  void modifiedChanged(bool changed);

 protected:
  virtual void DoDataExchange(bool saveAndValidate) = 0;
  // Base initialisation: the members go into the controls.
  virtual bool OnInitDialog();

 private:
  QString caption_;
  bool created_ = false;
  bool modified_ = false;
};

}  // namespace kivo::quotadesk
