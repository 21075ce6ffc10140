// How a test's clipboard owner (x_clipboard_owner.h) answers a request for
// its text; apart from that header, which brings Xlib's macros along.
#pragma once

namespace corvel::testkit {

enum class ClipboardAnswer {
  Text,    // hands it over
  Refuse,  // offers it, then refuses each conversion
  Silent,  // never answers any request (a program that hangs)
  Die,     // offers it, sends its first piece, then its connection ends (a program that crashed)
};

}  // namespace corvel::testkit
