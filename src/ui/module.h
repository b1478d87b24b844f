#pragma once
// The desktop window is built as a library of its own that the program loads only when it opens
// the window, so a headless run never maps the GUI toolkit. The library exports one C function;
// everything else it needs it takes from the program that loads it.
#include "ui/window.h"

namespace corvantis::ui {

// The exported entry point: fills in the factory that makes the window.
inline constexpr char kWindowModuleEntry[] = "corvantis_window_factory";
using WindowModuleEntry = void (*)(WindowFactory* out);

}  // namespace corvantis::ui
