// The main of the desktop benchmarks: the application the widgets need,
// offscreen unless a platform is chosen, with the desktop's theme, as the
// program sets itself up.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGuiApplication>

#include "run.h"
#include "ui/kit/theme.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication::setDesktopSettingsAware(false);
  QApplication app(argc, argv);
  corvel::ui::kit::InstallTheme(app);
  return corvel::bench::RunBenchmarks(&argc, argv);
}
