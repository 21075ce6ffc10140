// A std::istream over a streamed request body. A body that cannot be read
// whole (too large, too slow, cut off) sets badbit; error() says why.
#pragma once

#include <array>
#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "net/http_server.h"

namespace corvel::net {

class BodyStream : public std::istream {
 public:
  explicit BodyStream(Request& r) : std::istream(nullptr), buf_(r) { rdbuf(&buf_); }
  // Why reading stopped early (empty at a clean end of the body).
  const std::optional<BodyError>& error() const { return buf_.error; }

 private:
  struct Buf : std::streambuf {
    explicit Buf(Request& r) : req(r) {}
    int_type underflow() override {
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      if (error) throw std::runtime_error(error->message);
      auto n = req.ReadBody(data.data(), data.size());
      if (!n) {
        error = n.error();
        // The stream catches this and sets badbit, so readers tell a broken
        // body from its end.
        throw std::runtime_error(error->message);
      }
      if (*n == 0) return traits_type::eof();
      setg(data.data(), data.data(), data.data() + *n);
      return traits_type::to_int_type(*gptr());
    }
    Request& req;
    std::array<char, 64 * 1024> data{};
    std::optional<BodyError> error;
  };
  Buf buf_;
};

}  // namespace corvel::net
