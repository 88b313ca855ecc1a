#pragma once
// What the console's windows share: the private event types, the application's name
// and the seams through which tests replace waits and boxes. Template geometry
// (DluRect) is the one the dialogs use.
#include <QEvent>
#include <QRect>
#include <QString>

#include <cstdint>
#include <ctime>
#include <functional>

#include "quotadesk/dialogs/dialogcommon.h"

class QWidget;

namespace kivo::quotadesk {

// Private messages, counted from the first user event type.
inline constexpr QEvent::Type kProgressDoneEvent = static_cast<QEvent::Type>(QEvent::User + 10);
inline constexpr QEvent::Type kServiceStatusEvent = static_cast<QEvent::Type>(QEvent::User + 100);
inline constexpr QEvent::Type kSmsBalanceEvent = static_cast<QEvent::Type>(QEvent::User + 101);
// The bar step a worker asks for (the progress bar's own step message).
inline constexpr QEvent::Type kProgressStepEvent = static_cast<QEvent::Type>(QEvent::User + 5);

// The executable's file name without extension: caption of every message box.
QString AppName();

// Outside effects of the console's windows; an empty member takes the real one.
struct ConsoleHooks {
  // OK message box with the application's name as caption.
  std::function<void(QWidget* owner, const QString& text)> messageBox;
  // A worker's pause (20 ms, 200 ms, the wait-hint waits). Runs on the worker thread.
  std::function<void(uint32_t ms)> sleep;
  // Milliseconds since an arbitrary start, wrapping like the system tick count.
  std::function<uint32_t()> tickCount;
  // Seconds since 1970-01-01 UTC of a balance request.
  std::function<std::time_t()> now;
};

// The standard OK box: exclamation icon, application name as caption.
void ShowMessageBox(QWidget* owner, const QString& text);

}  // namespace kivo::quotadesk
