// A program that copied a text, for tests and benchmarks on an X display:
// it holds the CLIPBOARD selection and hands the text to whoever asks.
// Include it last: Xlib's macros (None, Status, Success…) follow it.
#pragma once

#include <poll.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include "kit/clipboard_answer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvel::testkit {

// Holds a selection (CLIPBOARD, or PRIMARY as a selected text, or
// XdndSelection as a dragged one) with a text and answers every request
// from a connection and a thread of its own, as a text editor does: a text
// longer than `piece` bytes goes in pieces (INCR), each once the requestor
// deleted the last; its size is announced first. The text is offered as
// UTF8_STRING, or as `type` (such as "image/png" for an image's bytes).
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string text, std::size_t piece,
                 ClipboardAnswer how = ClipboardAnswer::Text, const char* selection = "CLIPBOARD",
                 const char* type = "UTF8_STRING")
      : text_(std::move(text)), piece_(piece), how_(how) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, selection, False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, type, False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    owned_ = XGetSelectionOwner(dpy_, clipboard_) == win_;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ClipboardOwner() {
    thread_ = {};
    if (dpy_) XCloseDisplay(dpy_);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  bool owned() const { return owned_; }

 private:
  struct Transfer {
    Atom property;
    std::size_t sent = 0;
  };
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (dead_) {
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
        return;
      }
      while (!dead_ && XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == SelectionRequest && how_ != ClipboardAnswer::Silent) answer(e.xselectionrequest);
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) next(e.xproperty.window, e.xproperty.atom);
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
  }
  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    const Atom property = r.property ? r.property : r.target;
    if (r.target == targets_) {
      const Atom offered[] = {targets_, utf8_};
      XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    } else if (how_ == ClipboardAnswer::Refuse) {
      reply.xselection.property = None;
    } else if (r.target == utf8_ && text_.size() <= piece_) {
      XChangeProperty(dpy_, r.requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
      reply.xselection.property = property;
    } else if (r.target == utf8_) {
      XSelectInput(dpy_, r.requestor, PropertyChangeMask);
      const long size = long(text_.size());
      XChangeProperty(dpy_, r.requestor, property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_[r.requestor] = {property};
      reply.xselection.property = property;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }
  void next(Window requestor, Atom property) {
    auto it = transfers_.find(requestor);
    if (it == transfers_.end() || it->second.property != property) return;
    Transfer& t = it->second;
    const std::size_t n = std::min(piece_, text_.size() - t.sent);
    XChangeProperty(dpy_, requestor, property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text_.data() + t.sent), int(n));
    t.sent += n;
    if (n == 0) transfers_.erase(it);
    dead_ = how_ == ClipboardAnswer::Die;
    XFlush(dpy_);
  }

  std::string text_;
  std::size_t piece_;
  ClipboardAnswer how_;
  ::Display* dpy_ = nullptr;
  ::Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0 /* the offered type */, incr_ = 0;
  bool owned_ = false;
  bool dead_ = false;
  std::map<Window, Transfer> transfers_;
  std::jthread thread_;
};

}  // namespace corvel::testkit
