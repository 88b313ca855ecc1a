/*
 * Keeps a one-line edit free of CR, LF and NUL. At construction the edit installs its own
 * SingleLineValidator. That validator cuts each incoming text at the first such character, then
 * passes the result to an optional inner validator set through SetValidator.
 */
#include "platform/lineedit/lineedit.h"

namespace kivo::lineedit {

SingleLineValidator::SingleLineValidator(QObject* parent, const QValidator* inner)
    : QValidator(parent), inner_(inner) {}

QValidator::State SingleLineValidator::validate(QString& input, int& pos) const {
  qsizetype cut = -1;
  for (qsizetype i = 0; i < input.size(); ++i) {
    if (input[i] == u'\r' || input[i] == u'\n' || input[i] == u'\0') {
      cut = i;
      break;
    }
  }
  if (cut >= 0) {
    // The cursor ends an insertion: what follows it was there before and stays.
    const QString tail = pos > cut ? input.mid(pos) : QString();
    input.truncate(cut);
    input += tail;
    pos = static_cast<int>(cut);
  }
  // With no inner validator, every cut text is accepted.
  return inner_ ? inner_->validate(input, pos) : Acceptable;
}

void SingleLineValidator::fixup(QString& input) const {
  if (inner_) inner_->fixup(input);
}

SingleLineEdit::SingleLineEdit(QWidget* parent)
    : QLineEdit(parent), cut_(new SingleLineValidator(this)) {
  // The validator is parented to the edit, so the edit owns it.
  setValidator(cut_);
}

SingleLineEdit::SingleLineEdit(const QString& text, QWidget* parent) : SingleLineEdit(parent) {
  setText(text);
}

// Only the inner validator changes, so the cut stays in force.
void SingleLineEdit::SetValidator(const QValidator* inner) { cut_->SetInner(inner); }

}  // namespace kivo::lineedit
