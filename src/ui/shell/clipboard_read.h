// The clipboard read off the UI thread. On X11 a paste's text may be
// megabytes that its owner hands over in many round trips, or an owner may
// never answer; Qt's clipboard waits for them on the UI thread. Here a
// thread of the reader's own asks the owner over an X connection of its own
// and hands the result back.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace corvel::ui {

// Where a paste comes from.
enum class ClipboardSource {
  Clipboard,  // CLIPBOARD: Ctrl+V, Shift+Insert, the context menu
  Selection,  // PRIMARY: the middle button
  Drop,       // XdndSelection: a drop from another program
};

// What the clipboard offered.
struct ClipboardContent {
  bool image = false;      // an image is offered
  std::string imageBytes;  // its bytes (PNG when offered), empty when its owner did not hand them over
  QString text;           // the text, when no image was asked for or none is offered
  QList<QUrl> urls;       // the addresses a drop of files named, in their order
  bool tooLarge = false;  // the text or image is over kMaxBytes: nothing was read
  bool unanswered = false;  // the owner stopped answering before the end: nothing was read
};

class ClipboardReader : public QObject {
  Q_OBJECT
 public:
  // Each wait for the clipboard's owner ends after this long without an answer.
  static constexpr int kWaitMs = 5000;
  // The whole read, however its owner trickles it, ends after this long.
  static constexpr int kDeadlineMs = 20000;
  // A text or image of more bytes than this is refused.
  static constexpr std::size_t kMaxBytes = std::size_t(16) << 20;
  // What a field shows while a paste waits for the clipboard's owner.
  static constexpr const char* kPastingNote = "Pasting\u2026 Esc cancels";
  // Why nothing was pasted: a text or image over kMaxBytes, an owner that
  // stopped answering; empty for a read that ended otherwise.
  static QString TooLargeText();
  static QString UnansweredText();
  static QString Refusal(const ClipboardContent& got);
  explicit ClipboardReader(QObject* parent = nullptr);
  // Stops a read under way (its result is dropped) and joins its thread.
  ~ClipboardReader() override;

  // Starts reading `from`; `done` runs on the UI thread with what it holds
  // (nothing after a failure, a time-out or a refusal). With `images`, an
  // offered image is read instead of the text. False when it is not
  // read this way here (not X11, this program owns the selection, no
  // connection, a read already under way): the caller reads it through
  // QClipboard, which then answers from this program's own data. A drop
  // is asked for at once, before this returns, so that its source still
  // holds it; it must come from another program.
  bool read(ClipboardSource from, bool images, std::function<void(ClipboardContent)> done);
  // Reads the addresses of the files dropped from another program (its
  // text/uri-list) as read reads a drop's text; `done` gets them in `urls`.
  // False where a drop is not read this way (not X11, a read under way).
  bool readDroppedUrls(std::function<void(ClipboardContent)> done);
  // Reads the text as read does; where it is not read that way (this
  // program's own data, no X11), `done` runs at once with the text
  // QClipboard holds, as long as it is not a drop and no read is under
  // way. True while the read goes on.
  bool readOrOwn(ClipboardSource from, std::function<void(ClipboardContent)> done);
  // Drops the read under way: its `done` is never called.
  void cancel();
  bool reading() const { return reading_; }

 private:
  enum class What { Text, Image, Urls };
  bool start(ClipboardSource from, What what, std::function<void(ClipboardContent)> done);

  std::jthread thread_;
  bool reading_ = false;
  unsigned long long reads_ = 0;  // numbers the reads, so that a cancelled one's result is dropped
};

}  // namespace corvel::ui
