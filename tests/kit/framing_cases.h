// Requests whose body framing a server must refuse, or take, by their
// Transfer-Encoding and Content-Length, for any of our servers. A refused
// request's body is itself a request (a probe): a server that mistook
// where the body ends would answer it as a second request.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::testkit {

struct FramingCase {
  std::string name;
  std::string request;  // the bytes as they go on the wire
  bool refused = false;  // answered 400 and closed; else answered as usual
};

// The table for `path` on `host`: accepted rows carry `body` (which the
// route takes) and ask the server to close after answering; refused rows
// carry a GET of `probe` as their body.
inline std::vector<FramingCase> FramingCases(std::string_view path, std::string_view host, std::string_view body,
                                             std::string_view probe) {
  const std::string smuggled = "GET " + std::string(probe) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  auto chunkOf = [](std::string_view b) {
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx", b.size());
    return std::string(size, static_cast<std::size_t>(n)) + "\r\n" + std::string(b) + "\r\n0\r\n\r\n";
  };
  auto head = [&](std::string_view version, std::string_view fields) {
    return "POST " + std::string(path) + " " + std::string(version) + "\r\nHost: " + std::string(host) +
           "\r\nContent-Type: application/json\r\n" + std::string(fields);
  };
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string chunked = chunkOf(smuggled);
  std::vector<FramingCase> out = {
      // Coding lists that do not end in chunked: the body's end is unknown.
      {"chunked then identity", head("HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n\r\n") + smuggled, true},
      {"chunked twice", head("HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n\r\n") + chunked, true},
      {"identity alone", head("HTTP/1.1", "Transfer-Encoding: identity\r\n\r\n") + smuggled, true},
      {"empty coding", head("HTTP/1.1", "Transfer-Encoding: \r\n\r\n") + smuggled, true},
      {"xchunked with a length", head("HTTP/1.1", "Transfer-Encoding: xchunked\r\n" + length + "\r\n") + smuggled,
       true},
      {"length with xchunked", head("HTTP/1.1", length + "Transfer-Encoding: xchunked\r\n\r\n") + smuggled, true},
      {"chunked field then identity field",
       head("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n") + chunked, true},
      // Both framings at once.
      {"chunked with a length", head("HTTP/1.1", "Transfer-Encoding: chunked\r\n" + length + "\r\n") + chunked,
       true},
      {"length with chunked", head("HTTP/1.1", length + "Transfer-Encoding: chunked\r\n\r\n") + chunked, true},
      // HTTP/1.0 has no transfer codings.
      {"HTTP/1.0 chunked", head("HTTP/1.0", "Transfer-Encoding: chunked\r\n\r\n") + chunked, true},
      {"HTTP/1.0 chunked with a length", head("HTTP/1.0", "Transfer-Encoding: chunked\r\n" + length + "\r\n") + chunked,
       true},
      // What a client sends.
      {"chunked", head("HTTP/1.1", "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n") + chunkOf(body), false},
      {"CHUNKED", head("HTTP/1.1", "Transfer-Encoding: CHUNKED\r\nConnection: close\r\n\r\n") + chunkOf(body), false},
      {"length", head("HTTP/1.1", "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n") +
                     std::string(body),
       false},
      {"HTTP/1.0 length", head("HTTP/1.0", "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
                              std::string(body),
       false},
  };
  return out;
}

// What is wrong with `received`, all a server sent for the case until it
// closed (`closed` false: it was still open when the reader gave up); ""
// when nothing is. `accepted` holds the statuses an accepted row may get.
inline std::string FramingFault(const FramingCase& c, std::string_view received, bool closed,
                                const std::vector<int>& accepted) {
  auto answers = [&] {
    int n = 0;
    for (std::size_t at = 0; (at = received.find("HTTP/1.", at)) != std::string_view::npos; ++at) ++n;
    return n;
  };
  const std::vector<int> wanted = c.refused ? std::vector<int>{400} : accepted;
  bool matched = false;
  for (int status : wanted) matched |= received.size() >= 12 && received.substr(9, 3) == std::to_string(status);
  if (!matched) return "answered " + std::string(received.substr(0, 40)) + " instead of " + std::to_string(wanted[0]);
  if (answers() != 1) return "answered more than one request: " + std::string(received.substr(0, 400));
  if (!closed) return "the connection stayed open";
  return "";
}

}  // namespace corvel::testkit
