#pragma once
// Loads the desktop window's library, which lives beside the executable.
#include <string>

#include "base/error.h"
#include "ui/window.h"

namespace corvantis::app {

// The window factory from the library next to the running executable, which must come from the
// same build (buildID). Fails with a text naming -noui when the library is missing, cannot be
// loaded or comes from another build.
[[nodiscard]] base::Result<ui::WindowFactory> LoadWindowModule(const std::string& buildID);

}  // namespace corvantis::app
