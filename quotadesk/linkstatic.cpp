/*
 * Turns a QLabel into a web link and opens its address. PreSubclassWindow binds the label once it
 * has text and geometry: it fills the address and the text from each other, keeps a normal and an
 * underlined font, and sizes the label through FitRect. A mouse move switches to the underlined
 * font and starts a timer that polls the cursor until it leaves. A left release inside calls
 * OpenUrl, which tries the desktop opener and then the text/html handler's Exec line; a failure
 * code is beeped and shown through OpenErrorReason.
 */
#include "quotadesk/linkstatic.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include "quotadesk/consoleui.h"

namespace kivo::quotadesk {

namespace {

// Period of the poll that notices the cursor leaving, since the class handles no leave event.
constexpr int kHoverPeriodMs = 100;

// XDG folders: the user's first, then the system's.
QStringList XdgDirs(const char* homeVar, const QString& homeDefault, const char* dirsVar,
                    const QString& dirsDefault) {
  // With XDG_CONFIG_HOME unset or empty, the first entry is the home folder plus homeDefault, e.g.
  // /home/u/.config. The colon list falls back to dirsDefault and drops empty items, so "a::b"
  // gives a and b.
  QStringList out;
  const QString home = qEnvironmentVariable(homeVar);
  out << (home.isEmpty() ? QDir::homePath() + homeDefault : home);
  QString dirs = qEnvironmentVariable(dirsVar);
  if (dirs.isEmpty()) dirs = dirsDefault;
  for (const QString& d : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) out << d;
  return out;
}

// The value of `key` in group `group` of a desktop-entry style file.
QString ReadEntry(const QString& file, const QString& group, const QString& key) {
  // Returns the first value of key under a [group] header; an unreadable file, a missing group or
  // a missing key gives "". Each header line decides membership again, so a later group of the
  // same name also counts.
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QTextStream in(&f);
  bool inGroup = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inGroup = line == QLatin1Char('[') + group + QLatin1Char(']');
      continue;
    }
    if (!inGroup) continue;
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return {};
}

// Splits a desktop Exec line into arguments: blanks separate, double quotes group,
// a backslash inside quotes escapes the next character.
QStringList SplitCommand(const QString& command) {
  // Trace: a "b c" "" gives a, b c and an empty argument. any records that a quote was opened, so
  // an empty quoted pair still yields an argument while runs of blanks yield none.
  QStringList args;
  QString current;
  bool quoted = false, any = false;
  for (int i = 0; i < command.size(); ++i) {
    const QChar c = command[i];
    if (quoted) {
      if (c == QLatin1Char('\\') && i + 1 < command.size()) {
        current += command[++i];
      } else if (c == QLatin1Char('"')) {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == QLatin1Char('"')) {
      quoted = any = true;
    } else if (c.isSpace()) {
      if (any || !current.isEmpty()) args << current;
      current.clear();
      any = false;
    } else {
      current += c;
    }
  }
  if (any || !current.isEmpty()) args << current;
  return args;
}

// Starts `program` with `args` without a shell; a shell-style result code.
int RunDetached(const QStringList& args) {
  // A program with a slash is checked folder first (3, then 2 for a missing file); a bare name is
  // searched on PATH (2 if absent); a non-executable target gives 5; a failed start gives 0,
  // reported as out of memory or resources.
  if (args.isEmpty() || args.front().isEmpty()) return kErrorFileNotFound;
  const QString program = args.front();
  QString path;
  if (program.contains(QLatin1Char('/'))) {
    const QFileInfo info(program);
    if (!info.dir().exists()) return kErrorPathNotFound;
    if (!info.exists()) return kErrorFileNotFound;
    path = info.absoluteFilePath();
  } else {
    path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) return kErrorFileNotFound;
  }
  if (!QFileInfo(path).isExecutable()) return kErrorAccessDenied;
  return QProcess::startDetached(path, args.mid(1)) ? kOpenSucceeded : 0;
}

}  // namespace

// Each known code maps to fixed text with its line breaks; any other code, such as 33, gets the
// generic text with the number.
QString OpenErrorReason(int code) {
  const char* text = nullptr;
  switch (code) {
    case 0: text = "The operating system is out\nof memory or resources."; break;
    case 2: text = "The specified file was not found."; break;
    case 3: text = "The specified path was not found."; break;
    case 5: text = "The operating system denied\naccess to the specified file."; break;
    case 8: text = "There was not enough memory to complete the operation."; break;
    case 11: text = "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."; break;
    case 26: text = "A sharing violation occurred. "; break;
    case 27: text = "The filename association is\nincomplete or invalid."; break;
    case 28: text = "The DDE transaction could not\nbe completed because the request timed out."; break;
    case 29: text = "The DDE transaction failed."; break;
    case 30:
      text = "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
      break;
    case 31: text = "There is no application associated\nwith the given filename extension."; break;
    case 32: text = "The specified dynamic-link library was not found."; break;
    default: return QStringLiteral("Unknown Error (%1) occurred.").arg(code);
  }
  return QString::fromLatin1(text);
}

// A quoted placeholder beats any bare one, the earliest winning: prog --new "%u" leaves "prog
// --new " with its trailing blank. Only with none quoted is the earliest bare one used, so "prog
// %U --x" becomes "prog ". A command without a placeholder is returned whole.
QString CutPlaceholder(const QString& command) {
  QString cut = command;
  // The desktop's field codes of a file or address stand where the registry has "%1".
  static const char* const kPlaceholders[] = {"%1", "%u", "%U", "%f", "%F"};
  int at = -1;
  for (const char* p : kPlaceholders) {
    const int quoted = cut.indexOf(QLatin1Char('"') + QLatin1String(p) + QLatin1Char('"'));
    if (quoted >= 0 && (at < 0 || quoted < at)) at = quoted;
  }
  if (at < 0) {
    for (const char* p : kPlaceholders) {
      const int bare = cut.indexOf(QLatin1String(p));
      if (bare >= 0 && (at < 0 || bare < at)) at = bare;
    }
  }
  if (at >= 0) cut.truncate(at);
  return cut;
}

QString BuildOpenCommand(const QString& command, const QString& address) {
  return CutPlaceholder(command) + QStringLiteral(" \"") + address + QLatin1Char('"');
}

// right and bottom lie one past the edge, so right - left is the width. Centring keeps any odd
// pixel: height 25 for wanted 20 gives d = 2 and height 21. Without AlignVCenter the top stays;
// AlignRight pins the right edge, anything else the left.
QRect FitRect(const QRect& rect, const QSize& wanted, Qt::Alignment alignment) {
  int left = rect.left(), top = rect.top(), right = rect.x() + rect.width(),
      bottom = rect.y() + rect.height();
  if (alignment & Qt::AlignVCenter) {
    const int d = (rect.height() - wanted.height()) / 2;
    top += d;
    bottom -= d;
  } else {
    bottom = top + wanted.height();
  }
  if (alignment & Qt::AlignHCenter) {
    const int d = (rect.width() - wanted.width()) / 2;
    left += d;
    right -= d;
  } else if (alignment & Qt::AlignRight) {
    left = right - wanted.width();
  } else {
    right = left + wanted.width();
  }
  return QRect(left, top, right - left, bottom - top);
}

// Empty hooks get the real opener, cursor position and beep; errorBox stays empty, and
// ShowOpenError then builds its own box.
CLinkStatic::CLinkStatic(QWidget* parent, LinkHooks hooks) : QLabel(parent), hooks_(std::move(hooks)) {
  m_hoverTimer = new QTimer(this);
  m_hoverTimer->setInterval(kHoverPeriodMs);
  connect(m_hoverTimer, &QTimer::timeout, this, [this] { OnTimer(); });
  if (!hooks_.shellOpen) hooks_.shellOpen = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  if (!hooks_.cursorPos) hooks_.cursorPos = [] { return QCursor::pos(); };
  if (!hooks_.beep) hooks_.beep = [] { QApplication::beep(); };
}

CLinkStatic::~CLinkStatic() { m_hoverTimer->stop(); }

// An empty address takes the label text and an empty text takes the address. Sizing uses the
// underlined font, so the fitted label holds the text in either font.
void CLinkStatic::PreSubclassWindow() {
  subclassed_ = true;
  setMouseTracking(true);  // the static reports moves and clicks
  if (m_url.isEmpty()) m_url = text();
  if (text().isEmpty()) setText(m_url);
  m_normalFont = font();
  m_underlineFont = m_normalFont;
  m_underlineFont.setUnderline(true);
  FitToText();
  LoadHandCursor();
  setToolTip(m_url);
}

// Before PreSubclassWindow only the address changes; afterwards the tooltip follows it and the
// label is refitted to its unchanged text.
void CLinkStatic::SetUrl(const QString& url) {
  m_url = url;
  if (subclassed_) {
    FitToText();
    setToolTip(m_url);
  }
}

void CLinkStatic::FitToText() {
  const QRect window = geometry();
  const int frame = frameWidth() * 2;
  const QSize textSize = QFontMetrics(m_underlineFont).size(Qt::TextSingleLine, text());
  const QSize wanted(textSize.width() + frame, textSize.height() + frame);
  setGeometry(FitRect(window, wanted, alignment()));
}

void CLinkStatic::LoadHandCursor() {
  // The desktop's pointing hand stands in for the hand of the help program.
  if (!m_handCursor) {
    setCursor(QCursor(Qt::PointingHandCursor));
    m_handCursor = true;
  }
}

void CLinkStatic::mouseMoveEvent(QMouseEvent* e) {
  OnMouseMove();
  QLabel::mouseMoveEvent(e);
}

// Only the first move of a hover acts; from then on the timer watches for the cursor leaving.
void CLinkStatic::OnMouseMove() {
  if (m_hovering) return;
  m_hovering = true;
  setFont(m_underlineFont);
  update();
  m_hoverTimer->start();
}

void CLinkStatic::OnTimer() {
  // The cursor comes from the hook, so the poll needs no mouse event. On leaving, the normal font
  // returns and the repaint also covers 10 pixels below the label.
  const QPoint local = mapFromGlobal(hooks_.cursorPos());
  if (!rect().contains(local)) {
    m_hovering = false;
    m_hoverTimer->stop();
    setFont(m_normalFont);
    update(rect().adjusted(0, 0, 0, 10));
  }
}

void CLinkStatic::mouseReleaseEvent(QMouseEvent* e) {
  // Only a left button released over the label opens the link, so dragging off before release
  // cancels.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) OnLinkClicked();
  QLabel::mouseReleaseEvent(e);
}

QColor CLinkStatic::CtlColor() const {
  if (m_hovering) return m_hoverColor;
  return m_visited ? m_visitedColor : m_linkColor;
}

void CLinkStatic::paintEvent(QPaintEvent*) {
  // The button face as background, the text in the colour of the link's state.
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Button));
  painter.setPen(CtlColor());
  painter.setFont(font());
  painter.drawText(contentsRect(), static_cast<int>(alignment()), text());
}

// A result above 32 marks the link visited; anything else beeps and shows the reason for that
// code.
void CLinkStatic::OnLinkClicked() {
  m_hovering = false;
  const int result = OpenUrl(m_url);
  m_visited = result > 32;
  if (m_visited) {
    update();
  } else {
    hooks_.beep();
    ShowOpenError(result);
  }
  update();
}

// Config lists come before data lists, user before system, and the first non-empty text/html value
// decides; of a.desktop;b.desktop only a.desktop is used. An id with a slash is refused, keeping
// the lookup inside the applications folders. The first data folder holding the file decides: an
// empty Exec there gives false.
bool CLinkStatic::QueryDefaultHtmlCommand(QString& command) {
  // mimeapps.list names the handler; its desktop file holds the command.
  const QStringList configDirs =
      XdgDirs("XDG_CONFIG_HOME", QStringLiteral("/.config"), "XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
  QStringList dataDirs = XdgDirs("XDG_DATA_HOME", QStringLiteral("/.local/share"), "XDG_DATA_DIRS",
                                 QStringLiteral("/usr/local/share:/usr/share"));
  QStringList lists;
  for (const QString& d : configDirs) lists << d + QStringLiteral("/mimeapps.list");
  for (const QString& d : dataDirs) lists << d + QStringLiteral("/applications/mimeapps.list");
  QString desktop;
  for (const QString& list : lists) {
    const QString value = ReadEntry(list, QStringLiteral("Default Applications"), QStringLiteral("text/html"));
    const QString first = value.section(QLatin1Char(';'), 0, 0).trimmed();
    if (!first.isEmpty()) {
      desktop = first;
      break;
    }
  }
  if (desktop.isEmpty() || desktop.contains(QLatin1Char('/'))) return false;
  for (const QString& d : dataDirs) {
    const QString file = d + QStringLiteral("/applications/") + desktop;
    if (!QFileInfo::exists(file)) continue;
    const QString exec = ReadEntry(file, QStringLiteral("Desktop Entry"), QStringLiteral("Exec"));
    if (exec.isEmpty()) return false;
    command = exec;
    return true;
  }
  return false;
}

int CLinkStatic::OpenUrl(const QString& url) {
  // The desktop opener tells only success or failure: a failure counts as "no
  // application associated", the code the shell gives for an address it cannot open.
  if (hooks_.shellOpen(QUrl(url))) return kOpenSucceeded;
  const int shellResult = kErrorNoAssociation;
  QString command;
  // Without a handler the result is 31. With one, "prog --new %u" is cut and split into prog and
  // --new, and the address follows as the last argument.
  if (!QueryDefaultHtmlCommand(command)) return shellResult;
  // The address is handed over as one argument, never through a shell, so that no
  // character of it can add a command or an option of its own.
  QStringList args = SplitCommand(CutPlaceholder(command));
  args << url;
  return RunDetached(args);
}

// A set errorBox hook receives the heading plus reason in place of the warning box titled with the
// application name.
void CLinkStatic::ShowOpenError(int code) {
  const QString text = QStringLiteral("Unable to open hyperlink:\n\n") + OpenErrorReason(code);
  if (hooks_.errorBox) {
    hooks_.errorBox(this, text);
    return;
  }
  QMessageBox box(QMessageBox::Warning, AppName(), text, QMessageBox::Ok, this);
  box.exec();
}

}  // namespace kivo::quotadesk
