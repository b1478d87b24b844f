// The entry point of the window library the program loads at run time (see ui/module.h).
#include <type_traits>

#include "desktop/window.h"
#include "ui/module.h"

extern "C" __attribute__((visibility("default"))) void corvantis_window_factory(corvantis::ui::WindowFactory* out) {
  // Checked against the type the program calls through.
  static_assert(std::is_same_v<decltype(&corvantis_window_factory), corvantis::ui::WindowModuleEntry>);
  *out = corvantis::desktop::Factory();
}
