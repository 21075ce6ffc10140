// JSON over HTTP: the answer and body helpers of every handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "net/http_server.h"

namespace corvel::core {

// Content-Type application/json, the status, the value and a line feed.
void WriteJSON(net::ResponseWriter& w, int status, const Json& value);
void WriteJSON(net::ResponseWriter& w, int status, const OrderedJson& value);
// WriteJSON of {"error": message}.
void Fail(net::ResponseWriter& w, int status, std::string_view message);
// The first JSON value of the body, reading at most `max_bytes` of it (1 MiB
// unless a route reads larger bodies). Errors: "EOF" (empty body),
// "unexpected EOF" (cut short or over the limit), or the decoder's syntax
// error.
inline constexpr std::size_t kMaxJSONBodyBytes = 1 << 20;
Result<Json> ReadJSON(const net::Request& r, std::size_t max_bytes = kMaxJSONBodyBytes);
// For a handler that streams its body: caps what it may read at
// `max_bytes`. A body declared longer than that is answered at once with
// 400 "The file did not arrive whole", and false returned.
bool LimitStreamedBody(net::ResponseWriter& w, net::Request& r, std::uint64_t max_bytes);

}  // namespace corvel::core
