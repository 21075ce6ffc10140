// The main of every widget test binary: one QApplication on the offscreen
// platform (CTest sets QT_QPA_PLATFORM; a direct run gets the same default).
// The offscreen platform's one screen is 800 x 600 unless configured: the
// tests get a screen of 1440 x 900, where the windows open at the sizes
// they have on a user's screen.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  std::string config;
  if (platform.isEmpty() || platform == "offscreen") {
    char path[] = "/tmp/corvel-offscreen-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
      const std::string screens =
          R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1440, "height": 900}]})";
      const bool written = ::write(fd, screens.data(), screens.size()) == ssize_t(screens.size());
      ::close(fd);
      if (written) config = path;
    }
    qputenv("QT_QPA_PLATFORM", config.empty() ? QByteArray("offscreen") : QByteArray("offscreen:configfile=") + path);
  }
  int code = 0;
  {
    QGuiApplication::setDesktopSettingsAware(false);
    QApplication app(argc, argv);
    if (!config.empty()) {
      // Programs the tests start see the platform as it was set.
      std::remove(config.c_str());
      qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    }
    testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
  }
  return code;
}
