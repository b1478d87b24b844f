/*
 * Gets a process ready to show windows: it tests the display first, then builds the Qt application
 * and gives it a dark palette. The display check picks X11 or Wayland from environment variables
 * and returns an error the caller can report. Only when it succeeds is the application object
 * created, because Qt would otherwise end the process itself. Later calls get the same object back
 * without a new check. Icons are looked up through that application's style, so it has to exist
 * before they are asked for.
 */
#include "desktop/application.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include <QApplication>
#include <QColor>
#include <QLibraryInfo>
#include <QPalette>
#include <QStyleFactory>

#include "base/format.h"
#include "base/process.h"
#include "desktop/qt_text.h"

namespace corvantis::desktop {

namespace {

constexpr char kNoDisplay[] = "ui: окно не открыть: {}; запустите с -noui, чтобы работать без окна";

// Connects to the X server the way Qt's platform plugin will (through libxcb, loaded only for
// this check), so a display that is named but not there is caught here.
base::Error checkX11(const std::string& display) {
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return base::Err(kNoDisplay, std::string("нет библиотеки libxcb"));
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  // The casts to hand-written signatures are unchecked by the compiler, so the types above must
  // keep matching libxcb's C functions. The pointers are valid only until dlclose, which is why
  // the result is kept in err and returned after it.
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  base::Error err;
  if (!connect || !hasError || !disconnect) {
    err = base::Err(kNoDisplay, std::string("libxcb без нужных функций"));
  } else {
    void* conn = connect(display.c_str(), nullptr);
    // xcb_connect reports failure through the connection's error state rather than by a null
    // pointer, so the second test is the one that finds an unreachable display.
    if (!conn || hasError(conn)) err = base::Err(kNoDisplay, "нет связи с дисплеем " + display);
    // A connection in the error state still has to be released.
    if (conn) disconnect(conn);
  }
  ::dlclose(lib);
  return err;
}

base::Error checkWayland() {
  const std::string name = base::Getenv("WAYLAND_DISPLAY");
  std::string path = name;
  // A relative name is a socket in the runtime directory: "wayland-0" with "/run/user/1000" gives
  // "/run/user/1000/wayland-0". An absolute name is taken as it is.
  if (!name.starts_with('/')) path = base::Getenv("XDG_RUNTIME_DIR") + "/" + name;
  struct stat st{};
  // Tests only that the path exists; unlike the X11 check, it makes no connection.
  if (::stat(path.c_str(), &st) != 0) return base::Err(kNoDisplay, "нет дисплея Wayland " + name);
  return {};
}

bool waylandPluginInstalled() {
  const QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/";
  struct stat st{};
  return ::stat((dir + "libqwayland-generic.so").toLocal8Bit().constData(), &st) == 0;
}

void applyDarkLook(QApplication& app) {
  // The Fusion style follows the palette fully, so one dark palette gives a dark window on
  // every desktop.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  QPalette p;
  const QColor window(45, 45, 48), base(30, 30, 32), text(220, 220, 220), accent(42, 130, 218);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, accent.lighter(130));
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  // Has to follow the calls above: setColor without a group sets every group, the disabled one
  // included, and would overwrite these greys.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
  p.setColor(QPalette::Disabled, QPalette::Button, window.darker(110));
  app.setPalette(p);
}

}  // namespace

base::Error CheckDisplay() {
  std::string platform = base::Getenv("QT_QPA_PLATFORM");
  // Drops the plugin's parameters, so "offscreen:size=800x600" is compared as "offscreen".
  if (auto colon = platform.find(':'); colon != std::string::npos) platform.resize(colon);
  if (!platform.empty() && platform != "xcb" && !platform.starts_with("wayland")) return {};  // offscreen, vnc, ...
  if (platform.starts_with("wayland")) return checkWayland();

  const std::string display = base::Getenv("DISPLAY");
  // With no platform forced, a set DISPLAY decides even in a Wayland session; an X11 failure is
  // returned without trying Wayland.
  if (!display.empty()) return checkX11(display);
  if (platform.empty() && !base::Getenv("WAYLAND_DISPLAY").empty() && waylandPluginInstalled()) return checkWayland();
  return base::Err(kNoDisplay, std::string("дисплей не задан (DISPLAY пуст)"));
}

base::Result<QApplication*> EnsureApplication(const std::string& appID) {
  // An existing application is returned as it is, and appID is then ignored.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
  // Qt allows one application object per process, so a plain QCoreApplication cannot be joined by
  // a windowed one.
  if (QCoreApplication::instance()) return base::Fail(base::Error::New("ui: приложение без окон уже создано"));
  if (auto err = CheckDisplay()) return base::Fail(err);
  // Qt keeps references to argc and argv for the application's whole life.
  static int argc = 1;
  // A writable array, since argv takes char* and not a string literal.
  static char name[] = "corvantis";
  static char* argv[] = {name, nullptr};
  QCoreApplication::setApplicationName(q(appID));
  QCoreApplication::setOrganizationName(q(appID));
  QGuiApplication::setDesktopFileName(q(appID));
  // Lives until the process ends: widgets of the window are still around when main returns.
  auto* app = new QApplication(argc, argv);
  // Closing the last window does not end the event loop; quitting has to be asked for explicitly.
  app->setQuitOnLastWindowClosed(false);
  applyDarkLook(*app);
  return app;
}

QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
  QIcon themed = QIcon::fromTheme(QString::fromLatin1(name));
  if (!themed.isNull()) return themed;
  return QApplication::style()->standardIcon(fallback);
}

}  // namespace corvantis::desktop
