// The clipboard read off the UI thread. On X11 a paste's text may be
// megabytes that its owner hands over in many round trips; Qt's clipboard
// waits for them on the UI thread. Here a thread of the reader's own asks
// the owner over an X connection of its own and hands the result back.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace corvel::ui {

// What the clipboard offered.
struct ClipboardContent {
  bool image = false;  // an image is offered (its bytes are not read)
  QString text;        // the text, when no image was asked for or none is offered
};

class ClipboardReader : public QObject {
  Q_OBJECT
 public:
  // Each wait for the clipboard's owner ends after this long without an answer.
  static constexpr int kWaitMs = 5000;
  explicit ClipboardReader(QObject* parent = nullptr);
  // Stops a read under way (its result is dropped) and joins its thread.
  ~ClipboardReader() override;

  // Starts reading the clipboard; `done` runs on the UI thread with what it
  // holds (nothing after a failure or a time-out). With `images`, an offered
  // image is reported instead of the text. False when the clipboard is not
  // read this way here (not X11, this program owns the clipboard, no
  // connection, a read already under way): the caller reads it through
  // QClipboard.
  bool read(bool images, std::function<void(ClipboardContent)> done);
  bool reading() const { return reading_; }

 private:
  std::jthread thread_;
  bool reading_ = false;
  // Lives while the reader does; read on the UI thread only.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvel::ui
