#pragma once
// A static text turned into a web link: link colours, underline while hovered, a hand
// cursor, a tooltip with the address, and a click that opens the address with the
// desktop's URL opener (falling back to the default handler of text/html).
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <functional>

class QTimer;
class QUrl;

namespace kivo::quotadesk {

// Result codes of an open, as the shell reports them: greater than 32 is success.
inline constexpr int kOpenSucceeded = 33;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorNoAssociation = 31;

// The reason text for a result code.
QString OpenErrorReason(int code);

// The command cut at its first placeholder (quoted "%1" first, then bare; the desktop's
// %u %U %f %F count as "%1"), everything from there on dropped.
QString CutPlaceholder(const QString& command);
// The default handler's command with its placeholder cut and the quoted address
// appended: "prog --flag" + " \"address\"".
QString BuildOpenCommand(const QString& command, const QString& address);

// Geometry of fitting a control to its text: `rect` is the window rectangle, `wanted`
// the text size plus the non-client size.
QRect FitRect(const QRect& rect, const QSize& wanted, Qt::Alignment alignment);

// Where the link reaches outside; an empty member takes the real one.
struct LinkHooks {
  std::function<bool(const QUrl&)> shellOpen;                       // the desktop's URL opener
  std::function<QPoint()> cursorPos;                                // global cursor position
  std::function<void(QWidget* owner, const QString& text)> errorBox;  // exclamation box
  std::function<void()> beep;
};

class CLinkStatic : public QLabel {
  Q_OBJECT

 public:
  explicit CLinkStatic(QWidget* parent = nullptr, LinkHooks hooks = {});
  ~CLinkStatic() override;

  // Binds the control to its text once it has its geometry and text (the dialog's
  // control exchange): flags, fonts, fit, cursor, tooltip.
  void PreSubclassWindow();
  void SetUrl(const QString& url);
  // The result code of the opener or of the fallback (> 32: success).
  int OpenUrl(const QString& url);
  void ShowOpenError(int code);
  // The default handler of text/html: its Exec line; false when none is registered.
  static bool QueryDefaultHtmlCommand(QString& command);

  void OnTimer();
  void OnLinkClicked();
  QColor CtlColor() const;

  QColor m_linkColor{0, 0, 238};
  QColor m_visitedColor{85, 26, 139};
  QColor m_hoverColor{255, 0, 0};
  bool m_hovering = false;
  bool m_visited = false;
  QString m_url;
  QFont m_underlineFont;
  QFont m_normalFont;
  bool m_handCursor = false;
  QTimer* m_hoverTimer;
  static constexpr int m_hoverTimerId = 100;

 protected:
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void FitToText();
  void LoadHandCursor();
  void OnMouseMove();

  LinkHooks hooks_;
  bool subclassed_ = false;
};

}  // namespace kivo::quotadesk
