#pragma once
// The desktop window is built as a library of its own that the program loads only when it opens
// the window, so a headless run never maps the GUI toolkit. The library exports two C functions;
// everything else it needs it takes from the program that loads it.
#include "ui/window.h"

namespace corvantis::ui {

// The library's file name, looked up beside the executable.
inline constexpr char kWindowModuleFile[] = "libcorvantis-window.so";
// The build identifier the library was built with: a library from another build (the program
// replaced by an update, the library left as it was) is not used.
inline constexpr char kWindowModuleBuild[] = "corvantis_window_build";
using WindowModuleBuild = const char* (*)();
// The exported entry point: fills in the factory that makes the window.
inline constexpr char kWindowModuleEntry[] = "corvantis_window_factory";
using WindowModuleEntry = void (*)(WindowFactory* out);

}  // namespace corvantis::ui
