#pragma once
// The process's one Qt application object, the checks made before it exists, and the look
// every window of it shares.
#include <string>

#include <QIcon>
#include <QStyle>

#include "base/error.h"

class QApplication;

namespace corvantis::desktop {

// Why no window can be opened here (no display to connect to, and so on), or success. Qt
// aborts the process when its platform cannot start, so this runs before the application
// object is made.
[[nodiscard]] base::Error CheckDisplay();

// The application object, made on first use on the calling thread with the given id (which
// also names the preferences), in the dark Fusion look.
[[nodiscard]] base::Result<QApplication*> EnsureApplication(const std::string& appID);

// A theme icon, or the style's built-in one where the desktop has no icon theme.
QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback);

}  // namespace corvantis::desktop
