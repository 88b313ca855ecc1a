#pragma once
// The one-line edit control of the programs' windows. Like the system's single-line edit,
// it cannot hold a line break: text that arrives with one (a paste, a drop, a text set by
// the program) keeps only what comes before its first line break, and the text that stood
// after the insertion point stays. A NUL cuts the same way, since the field's text ends
// there for everything that stores it. So nothing typed or pasted into a one-line field
// can carry lines of its own into a file, nor show more than a file gets.
#include <QLineEdit>
#include <QPointer>
#include <QValidator>

namespace kivo::lineedit {

// Cuts an inserted text at its first CR, LF or NUL, then leaves the verdict to `inner` (when
// given). The cursor stands where the cut was.
class SingleLineValidator : public QValidator {
 public:
  explicit SingleLineValidator(QObject* parent = nullptr, const QValidator* inner = nullptr);
  State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  void SetInner(const QValidator* inner) { inner_ = inner; }

 private:
  QPointer<const QValidator> inner_;
};

class SingleLineEdit : public QLineEdit {
 public:
  explicit SingleLineEdit(QWidget* parent = nullptr);
  SingleLineEdit(const QString& text, QWidget* parent = nullptr);

  // Accepts only what `inner` accepts as well, after the cut; the edit does not own it.
  // Use this in place of setValidator, which would drop the cut.
  void SetValidator(const QValidator* inner);

 private:
  SingleLineValidator* cut_;
};

}  // namespace kivo::lineedit
