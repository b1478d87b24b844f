#pragma once
// Loads the desktop window's library, which the program carries inside itself.
#include "base/error.h"
#include "ui/window.h"

namespace corvantis::app {

// The window factory from the library built with this program. Fails with a text naming -noui
// when the library cannot be loaded (Qt missing or unusable on this machine, for one).
[[nodiscard]] base::Result<ui::WindowFactory> LoadWindowModule();

}  // namespace corvantis::app
