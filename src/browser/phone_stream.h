// A tab streamed to one remote viewer over HTTP: the framed stream of its
// frames and state records (see phone.h).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace corvel::net {
class ResponseWriter;
struct Request;
}  // namespace corvel::net

namespace corvel::browser {

class DevToolsPage;

// Serves the framed stream of `page` to one viewer (PNG frames when the
// query has format=png) until the viewer goes, a write fails, the page ends
// or `end` is requested. The state goes out whenever it changes and at
// least every 15 seconds. The stream is handed to the writer (no thread
// waits for it); the page's owner keeps the page until its life ends.
// `ended` runs once when the stream ends, on the server's I/O side: it must
// not block.
void ServeBrowserStream(net::ResponseWriter& w, const net::Request& r, DevToolsPage& page, std::stop_token end,
                        std::chrono::milliseconds stateEvery = std::chrono::seconds(15),
                        std::function<void()> ended = nullptr);

}  // namespace corvel::browser
