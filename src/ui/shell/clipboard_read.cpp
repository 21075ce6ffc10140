#include "ui/shell/clipboard_read.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace corvel::ui {
namespace {

using Clock = std::chrono::steady_clock;

// A selection (CLIPBOARD, PRIMARY or XdndSelection) asked for over a
// connection of its own, into a property of a window of its own (ICCCM,
// with INCR transfers), within an overall deadline and a size limit.
class Selection {
 public:
  // `dropType` is what a drop is asked for as (see askDropped).
  Selection(const std::string& display, const char* selection, const char* dropType = "UTF8_STRING")
      : c_(xcb_connect(display.c_str(), nullptr)),
        deadline_(Clock::now() + std::chrono::milliseconds(ClipboardReader::kDeadlineMs)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (!screen) return;
    win_ = xcb_generate_id(c_);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    const char* names[] = {selection, "TARGETS", "INCR", "UTF8_STRING", "text/plain;charset=utf-8", "STRING",
                           "CORVEL_CLIPBOARD", dropType};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      cookies[i] = xcb_intern_atom(c_, 0, uint16_t(std::char_traits<char>::length(names[i])), names[i]);
    }
    xcb_atom_t* atoms[] = {&selection_, &targets_, &incr_, &utf8_, &plainUtf8_, &latin1_, &property_, &dropType_};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c_, cookies[i], nullptr)) {
        *atoms[i] = r->atom;
        std::free(r);
      }
    }
  }
  ~Selection() { xcb_disconnect(c_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  bool ok() const {
    return !xcb_connection_has_error(c_) && win_ != 0 && property_ != XCB_NONE && dropType_ != XCB_NONE;
  }
  bool tooLarge() const { return tooLarge_; }
  bool unanswered() const { return unanswered_; }

  // What the owner offers.
  std::optional<std::vector<xcb_atom_t>> targets(std::stop_token stop) {
    ask(targets_);
    auto bytes = answer(stop);
    if (!bytes) return std::nullopt;
    std::vector<xcb_atom_t> atoms(bytes->size() / sizeof(xcb_atom_t));
    std::copy_n(bytes->data(), atoms.size() * sizeof(xcb_atom_t), reinterpret_cast<char*>(atoms.data()));
    return atoms;
  }

  // The image type the owner offers, PNG first; none when it offers none.
  xcb_atom_t offeredImage(const std::vector<xcb_atom_t>& atoms) {
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    for (xcb_atom_t a : atoms) cookies.push_back(xcb_get_atom_name(c_, a));
    xcb_atom_t image = XCB_NONE;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c_, cookies[i], nullptr);
      if (!r) continue;
      const std::string name(xcb_get_atom_name_name(r), std::size_t(xcb_get_atom_name_name_length(r)));
      std::free(r);
      if (name == "image/png" || (image == XCB_NONE && name.starts_with("image/"))) image = atoms[i];
    }
    return image;
  }

  // The image's bytes in the offered type; nothing when the owner does not
  // hand them over.
  std::optional<std::string> image(std::stop_token stop, xcb_atom_t type) {
    ask(type);
    return answer(stop);
  }

  // The offered text, preferring UTF-8; nothing when none is offered or
  // the owner does not answer.
  std::optional<QString> text(std::stop_token stop, const std::vector<xcb_atom_t>& atoms) {
    for (xcb_atom_t want : {utf8_, plainUtf8_, latin1_}) {
      if (want == XCB_NONE || std::find(atoms.begin(), atoms.end(), want) == atoms.end()) continue;
      ask(want);
      return decode(answer(stop), want);
    }
    return std::nullopt;
  }

  // A drop's data: asked for as `dropType` at once and made sure to have
  // reached the X server (one round trip), so that the request is ahead of
  // the drop's end (XdndFinished, which Qt sends once the drop event
  // returns), after which its source may let the selection go. Read as UTF-8.
  void askDropped() {
    ask(dropType_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  std::optional<QString> dropped(std::stop_token stop) { return decode(answer(stop), utf8_); }

 private:
  std::optional<QString> decode(std::optional<std::string> bytes, xcb_atom_t type) {
    if (!bytes) return std::nullopt;
    return type == latin1_ ? QString::fromLatin1(bytes->data(), qsizetype(bytes->size()))
                           : QString::fromUtf8(bytes->data(), qsizetype(bytes->size()));
  }

  // Asks the owner to convert the selection to `target`.
  void ask(xcb_atom_t target) {
    xcb_delete_property(c_, win_, property_);
    xcb_convert_selection(c_, win_, selection_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }

  // Reads the answer to the last request, piece by piece when the owner
  // sends it incrementally.
  std::optional<std::string> answer(std::stop_token stop) {
    xcb_atom_t answered = XCB_NONE;
    if (!wait(stop, [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          if (n->requestor != win_) return false;
          answered = n->property;
          return true;
        })) {
      return std::nullopt;
    }
    if (answered == XCB_NONE) return std::nullopt;  // refused
    xcb_atom_t type = XCB_NONE;
    uint32_t announced = 0;
    auto bytes = take(type, &announced);
    if (!bytes || type != incr_) return bytes;
    // INCR: the value is a lower bound of the size. Taking the property
    // asked for the first piece; each piece arrives as a new value, and an
    // empty one ends the text.
    if (announced > ClipboardReader::kMaxBytes) return refuse();
    std::string whole;
    for (;;) {
      if (!wait(stop, [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return n->window == win_ && n->atom == property_ && n->state == XCB_PROPERTY_NEW_VALUE;
          })) {
        return std::nullopt;
      }
      auto piece = take(type, nullptr, ClipboardReader::kMaxBytes - whole.size());
      if (!piece) return std::nullopt;
      if (piece->empty()) return whole;
      whole += *piece;
    }
  }

  std::optional<std::string> refuse() {
    tooLarge_ = true;
    return std::nullopt;
  }

  // Reads the property whole and deletes it; nothing when it holds more
  // than `room` bytes. `announced` takes an INCR property's size.
  std::optional<std::string> take(xcb_atom_t& type, uint32_t* announced,
                                  std::size_t room = ClipboardReader::kMaxBytes) {
    std::string out;
    uint32_t offset = 0;  // in 32-bit units
    for (;;) {
      auto cookie = xcb_get_property(c_, 0, win_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20);
      xcb_get_property_reply_t* r = xcb_get_property_reply(c_, cookie, nullptr);
      if (!r) return std::nullopt;
      type = r->type;
      const int length = xcb_get_property_value_length(r);
      const uint32_t after = r->bytes_after;
      if (out.size() + std::size_t(std::max(0, length)) + after > room) {
        std::free(r);
        xcb_delete_property(c_, win_, property_);
        xcb_flush(c_);
        return refuse();
      }
      if (announced && type == incr_ && r->format == 32 && length >= 4) {
        std::memcpy(announced, xcb_get_property_value(r), 4);
      }
      out.append(static_cast<const char*>(xcb_get_property_value(r)), std::size_t(std::max(0, length)));
      std::free(r);
      if (after == 0 || length <= 0) break;
      offset += uint32_t(length) / 4;
    }
    xcb_delete_property(c_, win_, property_);
    xcb_flush(c_);
    return out;
  }

  // Waits for the event that `match` takes, dropping the others; false
  // when the owner stays silent for kWaitMs, past the read's deadline, on a
  // stop or a broken connection.
  template <class Match>
  bool wait(std::stop_token stop, Match match) {
    const auto deadline = std::min(deadline_, Clock::now() + std::chrono::milliseconds(ClipboardReader::kWaitMs));
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const bool taken = match(e);
        std::free(e);
        if (taken) return true;
      }
      if (xcb_connection_has_error(c_) || stop.stop_requested()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        unanswered_ = true;
        return false;
      }
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&fd, 1, int(std::min<long long>(left, 50)));
    }
  }

  xcb_connection_t* c_;
  Clock::time_point deadline_;
  xcb_window_t win_ = 0;
  xcb_atom_t selection_ = XCB_NONE, targets_ = XCB_NONE, incr_ = XCB_NONE, utf8_ = XCB_NONE,
             plainUtf8_ = XCB_NONE, latin1_ = XCB_NONE, property_ = XCB_NONE, dropType_ = XCB_NONE;
  bool tooLarge_ = false;
  bool unanswered_ = false;
};

// The addresses of a text/uri-list, in their order: one a line, lines
// beginning with "#" are comments.
QList<QUrl> UriList(const QString& list) {
  QList<QUrl> urls;
  for (const QString& line : list.split('\n')) {
    const QString address = line.trimmed();
    if (address.isEmpty() || address.startsWith('#')) continue;
    if (QUrl url(address); url.isValid()) urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace

ClipboardReader::ClipboardReader(QObject* parent) : QObject(parent) {}

QString ClipboardReader::TooLargeText() {
  return QString("The clipboard holds more than %1 MB. Nothing was pasted.").arg(kMaxBytes >> 20);
}

QString ClipboardReader::UnansweredText() {
  return QString("The program holding the clipboard did not answer. Nothing was pasted.");
}

QString ClipboardReader::Refusal(const ClipboardContent& got) {
  if (got.tooLarge) return TooLargeText();
  if (got.unanswered) return UnansweredText();
  return {};
}

bool ClipboardReader::readOrOwn(ClipboardSource from, std::function<void(ClipboardContent)> done) {
  if (read(from, false, done)) return true;
  if (reading_ || from == ClipboardSource::Drop) return false;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData(
      from == ClipboardSource::Selection ? QClipboard::Selection : QClipboard::Clipboard);
  ClipboardContent got;
  if (mime && mime->hasText()) got.text = mime->text();
  if (std::size_t(got.text.size()) > kMaxBytes) {
    got.tooLarge = true;
    got.text.clear();
  }
  done(std::move(got));
  return false;
}

ClipboardReader::~ClipboardReader() = default;  // thread_ stops and joins

bool ClipboardReader::read(ClipboardSource from, bool images, std::function<void(ClipboardContent)> done) {
  return start(from, images ? What::Image : What::Text, std::move(done));
}

bool ClipboardReader::readDroppedUrls(std::function<void(ClipboardContent)> done) {
  return start(ClipboardSource::Drop, What::Urls, std::move(done));
}

bool ClipboardReader::start(ClipboardSource from, What what, std::function<void(ClipboardContent)> done) {
  if (reading_ || QGuiApplication::platformName() != "xcb") return false;
  // What this program copied or selected is at hand without a round trip.
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (from == ClipboardSource::Clipboard && clipboard->ownsClipboard()) return false;
  if (from == ClipboardSource::Selection && clipboard->ownsSelection()) return false;
  const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  if (display.empty()) return false;
  const char* name = from == ClipboardSource::Clipboard   ? "CLIPBOARD"
                     : from == ClipboardSource::Selection ? "PRIMARY"
                                                          : "XdndSelection";
  auto selection = std::make_shared<Selection>(display, name, what == What::Urls ? "text/uri-list" : "UTF8_STRING");
  if (!selection->ok()) return false;
  if (from == ClipboardSource::Drop) selection->askDropped();
  if (thread_.joinable()) thread_.join();  // the last read's, which has handed its result over or was stopped
  reading_ = true;
  const unsigned long long n = ++reads_;
  thread_ = std::jthread([this, n, from, selection, what, done = std::move(done)](std::stop_token stop) {
    ClipboardContent got;
    if (from == ClipboardSource::Drop) {
      if (auto text = selection->dropped(stop); text && what == What::Urls) {
        got.urls = UriList(*text);
      } else if (text) {
        got.text = std::move(*text);
      }
    } else if (auto targets = selection->targets(stop)) {
      if (xcb_atom_t type = what == What::Image ? selection->offeredImage(*targets) : XCB_NONE; type != XCB_NONE) {
        got.image = true;
        if (auto bytes = selection->image(stop, type)) got.imageBytes = std::move(*bytes);
      } else if (auto text = selection->text(stop, *targets)) {
        got.text = std::move(*text);
      }
    }
    got.tooLarge = selection->tooLarge();
    got.unanswered = !got.tooLarge && selection->unanswered();
    if (stop.stop_requested()) return;
    // Dropped with the reader: Qt removes the events posted to an object it deletes.
    QMetaObject::invokeMethod(
        this,
        [this, n, done, got = std::move(got)]() mutable {
          if (n != reads_ || !reading_) return;  // cancelled
          reading_ = false;
          done(std::move(got));
        },
        Qt::QueuedConnection);
  });
  return true;
}

void ClipboardReader::cancel() {
  if (!reading_) return;
  reading_ = false;
  ++reads_;
  thread_.request_stop();  // joined by the next read or the reader's end
}

}  // namespace corvel::ui
