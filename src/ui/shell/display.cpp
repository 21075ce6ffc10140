/*
 * While a DisplayOpening exists, Hold stands between Qt and standard error. The constructor
 * switches the shared Held state on and installs Hold, which queues ordinary messages and ends the
 * process on a fatal one. The destructor puts the former handler back and prints the queue in
 * order.
 */
#include "ui/shell/display.h"

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace corvel::ui {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string NoDisplaySentence(const std::string& display) {
  return "corvel needs a desktop session or an X server: " +
         (display.empty() ? std::string("DISPLAY and WAYLAND_DISPLAY are not set")
                          : "the display \"" + display + "\" could not be opened") +
         ".";
}

// What the opening holds; the message handler is a plain function.
struct Held {
  std::mutex mu;
  bool on = false;
  void (*cleanup)() = nullptr;
  QtMessageHandler previous = nullptr;
  std::vector<std::string> lines;
};

Held& held() {
  static Held h;
  return h;
}

void Hold(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  Held& h = held();
  std::unique_lock lock(h.mu);
  if (!h.on) {
    lock.unlock();
    if (h.previous) h.previous(type, context, message);
    return;
  }
  if (type != QtFatalMsg) {
    h.lines.push_back(qFormatLogMessage(type, context, message).toStdString());
    return;
  }
  // Qt found no platform it could start: the display named is not there.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  // DISPLAY wins when both are set, and an empty one counts as unset: DISPLAY="" with
  // WAYLAND_DISPLAY="wayland-0" names wayland-0.
  const std::string display = x && *x ? x : (wayland ? wayland : "");
  std::fprintf(stderr, "%s\n", NoDisplaySentence(display).c_str());
  std::fflush(stderr);
  if (h.cleanup) h.cleanup();
  // Static destructors and atexit handlers do not run here, so what must be undone belongs in
  // cleanup, which runs with mu held and must not log through Qt.
  std::_Exit(1);
}

}  // namespace

std::optional<std::string> MissingDisplay() {
  if (Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY")) return std::nullopt;
  return NoDisplaySentence("");
}

DisplayOpening::DisplayOpening(void (*cleanup)()) {
  Held& h = held();
  std::lock_guard lock(h.mu);
  h.on = true;
  h.cleanup = cleanup;
  h.lines.clear();
  // Openings must not overlap: a second one would record Hold itself as the previous handler.
  h.previous = qInstallMessageHandler(&Hold);
}

DisplayOpening::~DisplayOpening() {
  Held& h = held();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(h.mu);
    h.on = false;
    lines.swap(h.lines);
    qInstallMessageHandler(h.previous);
  }
  for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace corvel::ui
