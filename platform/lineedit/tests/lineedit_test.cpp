// The one-line edit: pastes, drops and texts set by the program keep the part before the
// first line break, and a validator of the caller still has its say.
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QRegularExpressionValidator>
#include <QSignalSpy>
#include <QTest>

#include "platform/lineedit/lineedit.h"

namespace kivo::lineedit {

class LineEditTest : public QObject {
  Q_OBJECT

 private slots:
  void pasteKeepsTheTextUpToItsFirstLineBreak_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("cursorAfter");
    QTest::newRow("LF, replacing all") << "02188886666" << 0 << true << "abc\n[smsconn]\nsuccess=1" << "abc" << 3;
    QTest::newRow("CR LF at the end") << "gw" << 2 << false << ".example.test\r\nweburl=x" << "gw.example.test" << 15;
    QTest::newRow("CR alone") << "" << 0 << false << "a\rb" << "a" << 1;
    QTest::newRow("in the middle") << "gwtest" << 2 << false << ".example.\nx" << "gw.example.test" << 11;
    QTest::newRow("line break first") << "keep" << 4 << false << "\n[smsconn]" << "keep" << 4;
    QTest::newRow("no line break") << "a" << 1 << false << "b\tc" << "ab\tc" << 4;
    // The stored text would end at the NUL; the field must not show more than that.
    const QString nul(QChar(0));
    QTest::newRow("NUL, replacing all") << "8006" << 0 << true << "800" + nul + "1234" << "800" << 3;
    QTest::newRow("NUL in the middle") << "gwtest" << 2 << false << ".example." + nul + "x" << "gw.example.test" << 11;
  }
  void pasteKeepsTheTextUpToItsFirstLineBreak() {
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(bool, selectAll);
    QFETCH(QString, pasted);
    QFETCH(QString, after);
    QFETCH(int, cursorAfter);
    SingleLineEdit edit(before);
    edit.setCursorPosition(cursor);
    if (selectAll) edit.selectAll();
    QSignalSpy edited(&edit, &QLineEdit::textEdited);
    QApplication::clipboard()->setText(pasted);
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit.text(), after);
    QCOMPARE(edit.cursorPosition(), cursorAfter);
    // A paste that changed the text is an edit of the user's.
    if (after != before) QCOMPARE(edited.count(), 1);
  }

  void textSetByTheProgramAndInsertedTextAreCutToo() {
    SingleLineEdit edit(QStringLiteral("first\r\nsecond"));
    QCOMPARE(edit.text(), QStringLiteral("first"));
    edit.setText(QStringLiteral("one\ntwo"));
    QCOMPARE(edit.text(), QStringLiteral("one"));
    edit.insert(QStringLiteral("+\n-"));
    QCOMPARE(edit.text(), QStringLiteral("one+"));
    edit.setText(QStringLiteral("800") + QChar(0) + QStringLiteral("1234"));
    QCOMPARE(edit.text(), QStringLiteral("800"));
    // The password style changes nothing.
    edit.setEchoMode(QLineEdit::Password);
    edit.clear();
    QApplication::clipboard()->setText(QStringLiteral("secret\nsuccess=1"));
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("secret"));
  }

  void dropKeepsTheTextUpToItsFirstLineBreak() {
    SingleLineEdit edit;
    edit.resize(200, 24);
    QMimeData data;
    data.setText(QStringLiteral("dropped\n[smsconn]"));
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&edit, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&edit, &drop);
    QCOMPARE(edit.text(), QStringLiteral("dropped"));
  }

  // The caller's own rule (digits only) judges what is left after the cut.
  void callersValidatorJudgesTheCutText() {
    SingleLineEdit edit;
    QRegularExpressionValidator digits(QRegularExpression(QStringLiteral("[0-9]*")));
    edit.SetValidator(&digits);
    QApplication::clipboard()->setText(QStringLiteral("8006\nabc"));
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("8006"));
    QApplication::clipboard()->setText(QStringLiteral("x1\n2"));
    edit.paste();
    QCOMPARE(edit.text(), QStringLiteral("8006"));  // refused as a whole
    QTest::keyClicks(&edit, QStringLiteral("a7"));
    QCOMPARE(edit.text(), QStringLiteral("80067"));
  }
};

}  // namespace kivo::lineedit

QTEST_MAIN(kivo::lineedit::LineEditTest)
#include "lineedit_test.moc"
