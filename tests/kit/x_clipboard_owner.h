// A program that copied a text, for tests and benchmarks on an X display:
// it holds the CLIPBOARD selection and hands the text to whoever asks; and
// another program's drag, whose data such an owner holds as XdndSelection.
// Include it last: Xlib's macros (None, Status, Success…) follow it.
#pragma once

#include <poll.h>

#include <algorithm>
#include <initializer_list>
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

// Another program's drag over XDND (version 5), from a window and an X
// connection of its own: it enters a window offering one type, moves over
// it and drops there, and hears the window's answers (XdndStatus,
// XdndFinished). Its data is the XdndSelection, held by a ClipboardOwner.
// Nothing here waits: the window answers from the event loop of the
// program under test, which the test runs while it polls.
class XdndDrag {
 public:
  explicit XdndDrag(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    statusAtom_ = XInternAtom(dpy_, "XdndStatus", False);
    finishedAtom_ = XInternAtom(dpy_, "XdndFinished", False);
    XSync(dpy_, False);
  }
  ~XdndDrag() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XdndDrag(const XdndDrag&) = delete;
  XdndDrag& operator=(const XdndDrag&) = delete;

  // Enters the X window `target` offering `type` and moves to (x, y) on the root.
  void over(unsigned long target, int x, int y, const char* type) {
    target_ = target;
    send("XdndEnter", {long(win_), 5L << 24, long(XInternAtom(dpy_, type, False)), 0, 0});
    send("XdndPosition", {long(win_), 0, (long(x) << 16) | (y & 0xffff), CurrentTime,
                          long(XInternAtom(dpy_, "XdndActionCopy", False))});
  }
  void drop() { send("XdndDrop", {long(win_), 0, CurrentTime, 0, 0}); }
  // Whether the target accepted the drag; whether it ended the drop.
  bool accepted() {
    take();
    return accepted_;
  }
  bool finished() {
    take();
    return ended_;
  }

 private:
  void send(const char* message, std::initializer_list<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = XInternAtom(dpy_, message, False);
    e.xclient.format = 32;
    std::copy(data.begin(), data.end(), e.xclient.data.l);
    XSendEvent(dpy_, target_, False, NoEventMask, &e);
    XFlush(dpy_);
  }
  void take() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != ClientMessage) continue;
      if (e.xclient.message_type == statusAtom_) accepted_ = (e.xclient.data.l[1] & 1) != 0;
      if (e.xclient.message_type == finishedAtom_) ended_ = true;
    }
  }

  ::Display* dpy_ = nullptr;
  ::Window win_ = 0, target_ = 0;
  Atom statusAtom_ = 0, finishedAtom_ = 0;
  bool accepted_ = false, ended_ = false;
};

}  // namespace corvel::testkit
