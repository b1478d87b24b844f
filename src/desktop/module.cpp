// The entry point of the window library the program loads at run time (see ui/module.h).
#include <type_traits>

#include "desktop/window.h"
#include "ui/module.h"

#ifndef CORVANTIS_BUILD_ID
#define CORVANTIS_BUILD_ID ""
#endif

extern "C" __attribute__((visibility("default"))) const char* corvantis_window_build() {
  static_assert(std::is_same_v<decltype(&corvantis_window_build), corvantis::ui::WindowModuleBuild>);
  return CORVANTIS_BUILD_ID;
}

extern "C" __attribute__((visibility("default"))) void corvantis_window_factory(corvantis::ui::WindowFactory* out) {
  // Checked against the type the program calls through.
  static_assert(std::is_same_v<decltype(&corvantis_window_factory), corvantis::ui::WindowModuleEntry>);
  *out = corvantis::desktop::Factory();
}
