#pragma once
// Qt tests run without a display (offscreen platform) and with preferences in a private
// directory, set up before anything of Qt is made. Only for test binaries that link Qt.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <QCoreApplication>
#include <QTest>

namespace corvantis::testutil {

// Sets the environment for Qt at program start and removes its directory at the end; define
// one as a global in exactly one source file.
struct QtTestEnv {
  QtTestEnv() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string made = (std::filesystem::temp_directory_path() / "corvantis-qt-XXXXXX").string();
    if (mkdtemp(made.data())) {
      dir = made;
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
  }
  ~QtTestEnv() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  QtTestEnv(const QtTestEnv&) = delete;
  QtTestEnv& operator=(const QtTestEnv&) = delete;

  std::string dir;
};

// Runs the event loop until pred holds or limit passes; pred's last value.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return QTest::qWaitFor(pred, static_cast<int>(limit.count()));
}

}  // namespace corvantis::testutil
