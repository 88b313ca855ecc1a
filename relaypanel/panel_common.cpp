/*
 * Stateless helpers the panel windows call for their font, placement, error box and settings
 * location; the settings path falls back to the relay library's default only when the caller gives
 * none.
 */
#include "relaypanel/panel_common.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "relaycore/settings.h"

namespace kivo::panel {

QFont FormFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Zen Hei"),
                    QStringLiteral("Noto Sans CJK SC")});
  font.setPointSize(8);
  return font;
}

void CentreOnScreen(QWidget& window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  // The full screen geometry is used. For example, a 1920-pixel-wide screen and a 294-pixel-wide
  // window give left = 1626 / 2 = 813.
  window.move((area.width() - window.width()) / 2, (area.height() - window.height()) / 2);
}

void ShowStandardError(QWidget* owner, const QString& message) {
  QMessageBox::critical(owner, QCoreApplication::applicationName(), message);
}

std::filesystem::path SettingsPathOr(const std::filesystem::path& path) {
  return path.empty() ? relay::DefaultSettingsPath() : path;
}

}  // namespace kivo::panel
