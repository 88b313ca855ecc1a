#pragma once
// Pieces both panel windows share: the form font, centring, the standard error box and
// where setting.dat is.
#include <filesystem>
#include <functional>

class QFont;
class QString;
class QWidget;

namespace kivo::panel {

// Shows a failure the way the application shows every unhandled failure.
using ErrorBox = std::function<void(QWidget* owner, const QString& message)>;

// Tahoma 8 pt where the machine has it, else a sans font that also has CJK glyphs.
QFont FormFont();

// left = (screen width - window width) / 2, top likewise; remainders dropped.
void CentreOnScreen(QWidget& window);

// A critical message box captioned with the application's name.
void ShowStandardError(QWidget* owner, const QString& message);

// `path` when given, else setting.dat beside the program.
std::filesystem::path SettingsPathOr(const std::filesystem::path& path);

}  // namespace kivo::panel
