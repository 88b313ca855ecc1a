// The busy dialog and the link control, offscreen.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "quotadesk/linkstatic.h"
#include "quotadesk/progressdlg.h"
#include "quotadesk/tests/test_support.h"

namespace kivo::quotadesk::testing {

class WidgetsTest : public QObject {
  Q_OBJECT

 private:
  // Runs the dialog modally; a bound closes it when nothing else does.
  static int RunBounded(CProgressDlg& dlg, int boundMs = 10000) {
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &dlg, [&] { dlg.done(-1); });
    bound.start(boundMs);
    return dlg.DoModal();
  }
  static QList<int> Values(const QSignalSpy& spy) {
    QList<int> out;
    for (const auto& args : spy) out << args.at(0).toInt();
    return out;
  }
  static QList<int> Range(int from, int to) {
    QList<int> out;
    for (int v = from; v <= to; v += 10) out << v;
    return out;
  }

 private slots:
  void busyDialogLayout() {
    QWidget parent;
    CProgressDlg dlg(&parent);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("服务"));
    QCOMPARE(dlg.findChild<QLabel*>(QStringLiteral("1008"))->text(), QStringLiteral("请求正在被处理，请稍候......"));
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("1009"))->text(), QStringLiteral("关闭"));
    QCOMPARE(dlg.findChild<QPushButton*>(QStringLiteral("1009"))->geometry(), QRect(263, 80, 75, 23));
    QCOMPARE(dlg.size(), QSize(348, 114));
  }

  // A finish posted before the modal run starts ends that run: ten steps to 100.
  void earlyFinishEndsTheRunThatStartsAfterIt() {
    CProgressDlg dlg(nullptr);
    QSignalSpy values(dlg.m_progress, &QProgressBar::valueChanged);
    dlg.PostProgressDone();
    QCOMPARE(RunBounded(dlg), int(QDialog::Accepted));
    QVERIFY(dlg.m_finished);
    QCOMPARE(Values(values).mid(Values(values).indexOf(10)), Range(10, 100));
  }

  void finishAfterTenStepsDoesNotStep() {
    CProgressDlg dlg(nullptr);
    QSignalSpy values(dlg.m_progress, &QProgressBar::valueChanged);
    QTimer::singleShot(0, &dlg, [&] {
      for (int i = 0; i < 10; ++i) dlg.StepProgress();
      dlg.PostProgressDone();
    });
    QCOMPARE(RunBounded(dlg), int(QDialog::Accepted));
    QList<int> seen = Values(values);
    seen.removeAll(0);
    QCOMPARE(seen, Range(10, 100));
  }

  void finishAfterElevenStepsStartsOverAndRunsUp() {
    CProgressDlg dlg(nullptr);
    QSignalSpy values(dlg.m_progress, &QProgressBar::valueChanged);
    QTimer::singleShot(0, &dlg, [&] {
      for (int i = 0; i < 11; ++i) dlg.StepProgress();
      dlg.PostProgressDone();
    });
    QCOMPARE(RunBounded(dlg), int(QDialog::Accepted));
    QList<int> seen = Values(values);
    seen.removeAll(0);
    QCOMPARE(seen, Range(10, 100) + Range(10, 100));
    QCOMPARE(dlg.m_progress->value(), 100);
  }

  void closeButtonClosesAtOnceAndLaterReportsDoNothing() {
    CProgressDlg dlg(nullptr);
    QTimer::singleShot(0, &dlg, [&] {
      dlg.StepProgress();
      QTimer::singleShot(0, &dlg, [&] { dlg.findChild<QPushButton*>(QStringLiteral("1009"))->click(); });
    });
    QCOMPARE(RunBounded(dlg), int(QDialog::Accepted));
    QVERIFY(dlg.m_finished);
    const int at = dlg.m_progress->value();
    QCOMPARE(at, 10);
    dlg.StepProgress();
    dlg.PostProgressDone();
    QCoreApplication::processEvents();
    QCOMPARE(dlg.m_progress->value(), at);
    QVERIFY(!dlg.isVisible());

    // The next run starts with the bar at 0 and a cleared flag.
    int valueAtStart = -1;
    bool finishedAtStart = true;
    QTimer::singleShot(0, &dlg, [&] {
      valueAtStart = dlg.m_progress->value();
      finishedAtStart = dlg.m_finished;
      dlg.PostProgressDone();
    });
    QCOMPARE(RunBounded(dlg), int(QDialog::Accepted));
    QCOMPARE(valueAtStart, 0);
    QVERIFY(!finishedAtStart);
  }

  void escapeCancelsWithoutFinishing() {
    CProgressDlg dlg(nullptr);
    QTimer::singleShot(0, &dlg, [&] { QTest::keyClick(&dlg, Qt::Key_Escape); });
    QCOMPARE(RunBounded(dlg), int(QDialog::Rejected));
    QVERIFY(!dlg.m_finished);
    dlg.StepProgress();
    QCoreApplication::processEvents();
    QCOMPARE(dlg.m_progress->value(), 0);
  }

  void reasonTexts() {
    QCOMPARE(OpenErrorReason(26), QStringLiteral("A sharing violation occurred. "));
    QCOMPARE(OpenErrorReason(4), QStringLiteral("Unknown Error (4) occurred."));
    QCOMPARE(OpenErrorReason(0), QStringLiteral("The operating system is out\nof memory or resources."));
    QCOMPARE(OpenErrorReason(31),
             QStringLiteral("There is no application associated\nwith the given filename extension."));
    QCOMPARE(OpenErrorReason(33), QStringLiteral("Unknown Error (33) occurred."));
  }

  void placeholderCutting_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("expected");
    const QString a = QStringLiteral("http://h:8081/p");
    QTest::newRow("quoted %1 at the end") << QStringLiteral("\"/usr/bin/web\" -nohome \"%1\"")
                                          << QStringLiteral("\"/usr/bin/web\" -nohome  \"") + a + "\"";
    QTest::newRow("no placeholder") << QStringLiteral("/usr/bin/web") << QStringLiteral("/usr/bin/web \"") + a + "\"";
    QTest::newRow("arguments after it dropped")
        << QStringLiteral("web \"%1\" --new-tab --x") << QStringLiteral("web  \"") + a + "\"";
    QTest::newRow("bare %1") << QStringLiteral("web %1 -x") << QStringLiteral("web  \"") + a + "\"";
    QTest::newRow("desktop %u") << QStringLiteral("firefox %u") << QStringLiteral("firefox  \"") + a + "\"";
    QTest::newRow("desktop %U quoted") << QStringLiteral("b --a \"%U\" z") << QStringLiteral("b --a  \"") + a + "\"";
  }
  void placeholderCutting() {
    QFETCH(QString, command);
    QFETCH(QString, expected);
    QCOMPARE(BuildOpenCommand(command, QStringLiteral("http://h:8081/p")), expected);
  }

  void fitToText_data() {
    QTest::addColumn<int>("alignment");
    QTest::addColumn<QRect>("expected");
    // Window 100,50 200x40; wanted 120x20.
    QTest::newRow("left, top") << int(Qt::AlignLeft | Qt::AlignTop) << QRect(100, 50, 120, 20);
    QTest::newRow("centre, centre image") << int(Qt::AlignHCenter | Qt::AlignVCenter) << QRect(140, 60, 120, 20);
    QTest::newRow("right") << int(Qt::AlignRight | Qt::AlignTop) << QRect(180, 50, 120, 20);
  }
  void fitToText() {
    QFETCH(int, alignment);
    QFETCH(QRect, expected);
    const QRect fitted = FitRect(QRect(100, 50, 200, 40), QSize(120, 20), Qt::Alignment(alignment));
    QCOMPARE(fitted, expected);
    QCOMPARE(fitted.center(), alignment & Qt::AlignHCenter ? QRect(100, 50, 200, 40).center() : fitted.center());
  }

  void textAndAddressStandInForEachOther() {
    QWidget parent;
    CLinkStatic withText(&parent);
    withText.setText(QStringLiteral("http://a.example/"));
    withText.PreSubclassWindow();
    QCOMPARE(withText.m_url, QStringLiteral("http://a.example/"));
    QCOMPARE(withText.toolTip(), QStringLiteral("http://a.example/"));

    CLinkStatic noText(&parent);
    noText.m_url = QStringLiteral("http://b.example/");
    noText.PreSubclassWindow();
    QCOMPARE(noText.text(), QStringLiteral("http://b.example/"));
    QCOMPARE(noText.cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(noText.m_underlineFont.underline());
    QVERIFY(!noText.m_normalFont.underline());

    noText.SetUrl(QStringLiteral("http://c.example/"));
    QCOMPARE(noText.toolTip(), QStringLiteral("http://c.example/"));
  }

  void hoverEndsOnTheTimerTickThatFindsThePointerOutside() {
    QWidget parent;
    parent.resize(400, 200);
    QPoint cursor(5, 5);
    LinkHooks hooks;
    hooks.cursorPos = [&] { return cursor; };
    hooks.shellOpen = [](const QUrl&) { return true; };
    auto* link = new CLinkStatic(&parent, hooks);
    link->setGeometry(10, 10, 200, 20);
    link->setText(QStringLiteral("web"));
    link->PreSubclassWindow();
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    QCOMPARE(link->CtlColor(), QColor(0, 0, 238));
    QTest::mouseMove(link, QPoint(3, 3));
    QVERIFY(link->m_hovering);
    QVERIFY(link->font().underline());
    QVERIFY(link->m_hoverTimer->isActive());
    QCOMPARE(link->m_hoverTimer->interval(), 100);
    QCOMPARE(link->CtlColor(), QColor(255, 0, 0));

    cursor = link->mapToGlobal(QPoint(2, 2));  // still inside
    link->OnTimer();
    QVERIFY(link->m_hovering);
    cursor = link->mapToGlobal(QPoint(2, 60));  // outside
    link->OnTimer();
    QVERIFY(!link->m_hovering);
    QVERIFY(!link->font().underline());
    QVERIFY(!link->m_hoverTimer->isActive());

    // A click while hovering: visited colour at once, underline left as it is.
    QTest::mouseMove(link, QPoint(6, 4));
    QVERIFY(link->m_hovering);
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(6, 4));
    QVERIFY(!link->m_hovering);
    QVERIFY(link->m_visited);
    QVERIFY(link->font().underline());
    QCOMPARE(link->CtlColor(), QColor(85, 26, 139));
  }

  void failedOpenBeepsAndShowsTheReason() {
    QTemporaryDir xdg;
    SetEnv("XDG_CONFIG_HOME", xdg.path() + "/config");
    SetEnv("XDG_CONFIG_DIRS", xdg.path() + "/etc");
    SetEnv("XDG_DATA_HOME", xdg.path() + "/data");
    SetEnv("XDG_DATA_DIRS", xdg.path() + "/usr");
    QStringList boxes;
    int beeps = 0;
    LinkHooks hooks;
    hooks.shellOpen = [](const QUrl&) { return false; };
    hooks.errorBox = [&](QWidget*, const QString& text) { boxes << text; };
    hooks.beep = [&] { ++beeps; };
    CLinkStatic link(nullptr, hooks);
    link.m_url = QStringLiteral("http://h/");
    link.PreSubclassWindow();
    link.m_visited = true;
    link.OnLinkClicked();
    QVERIFY(!link.m_visited);
    QCOMPARE(beeps, 1);
    QCOMPARE(boxes, QStringList{QStringLiteral(
                        "Unable to open hyperlink:\n\nThere is no application associated\nwith the given filename extension.")});

    // A default handler whose program is missing: the fallback's own code.
    QDir().mkpath(xdg.path() + "/config");
    QDir().mkpath(xdg.path() + "/data/applications");
    WriteFile(xdg.path() + "/config/mimeapps.list", "[Default Applications]\ntext/html=web.desktop;\n");
    WriteFile(xdg.path() + "/data/applications/web.desktop",
              "[Desktop Entry]\nType=Application\nExec=" + xdg.path().toUtf8() + "/missing %u\n");
    QCOMPARE(link.OpenUrl(link.m_url), 2);
    link.OnLinkClicked();
    QCOMPARE(boxes.last(), QStringLiteral("Unable to open hyperlink:\n\nThe specified file was not found."));
    QCOMPARE(beeps, 2);
  }

  // The fallback runs the default handler's program with the address as one argument.
  void fallbackPassesTheAddressAsOneArgument() {
    QTemporaryDir xdg;
    SetEnv("XDG_CONFIG_HOME", xdg.path() + "/config");
    SetEnv("XDG_CONFIG_DIRS", xdg.path() + "/etc");
    SetEnv("XDG_DATA_HOME", xdg.path() + "/data");
    SetEnv("XDG_DATA_DIRS", xdg.path() + "/usr");
    QDir().mkpath(xdg.path() + "/config");
    QDir().mkpath(xdg.path() + "/data/applications");
    const QString script = xdg.path() + "/browser";
    const QString out = xdg.path() + "/args";
    WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.toUtf8() + "'; done\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteFile(xdg.path() + "/config/mimeapps.list", "[Default Applications]\ntext/html=web.desktop\n");
    WriteFile(xdg.path() + "/data/applications/web.desktop",
              "[Desktop Entry]\nType=Application\nExec=\"" + script.toUtf8() + "\" --new-window \"%u\" --ignored\n");

    LinkHooks hooks;
    hooks.shellOpen = [](const QUrl&) { return false; };
    hooks.errorBox = [](QWidget*, const QString& text) { QFAIL(qPrintable(text)); };
    CLinkStatic link(nullptr, hooks);
    const QString crafted = QStringLiteral("http://h/\" ; touch '%1/pwned' ; $(touch %1/pwned2) \"").arg(xdg.path());
    link.m_url = crafted;
    link.PreSubclassWindow();
    link.OnLinkClicked();
    QVERIFY(link.m_visited);
    QVERIFY(WaitFor([&] { return QFile(out).size() > 0 && ReadLines(out).size() >= 2; }, 10000));
    QTest::qWait(100);
    QCOMPARE(ReadLines(out), (QStringList{QStringLiteral("--new-window"), crafted}));
    QVERIFY(!QFile::exists(xdg.path() + "/pwned"));
    QVERIFY(!QFile::exists(xdg.path() + "/pwned2"));
  }

 private:
  static void WriteFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  static QStringList ReadLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
};

}  // namespace kivo::quotadesk::testing

QTEST_MAIN(kivo::quotadesk::testing::WidgetsTest)
#include "widgets_test.moc"
