/*
 * Turns JSON values into complete HTTP answers and reads size-limited JSON out of requests. A
 * value is marshalled before the response is touched, then one helper sends header, status and
 * body in that order; errors travel the same way as a one-member object. A streamed body is capped
 * at its source instead.
 */
#include "core/http.h"

namespace corvel::core {
namespace {

void WriteBody(net::ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  body.push_back('\n');
  // A failed write means the client left; the status is already out.
  (void)w.Write(body);
}

}  // namespace

void WriteJSON(net::ResponseWriter& w, int status, const Json& value) {
  WriteBody(w, status, Marshal(value));
}

void WriteJSON(net::ResponseWriter& w, int status, const OrderedJson& value) {
  WriteBody(w, status, Marshal(value));
}

void Fail(net::ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, Json{{"error", message}});
}

Result<Json> ReadJSON(const net::Request& r, std::size_t max_bytes) {
  std::string_view body = r.body;
  // A first value that ends within the limit still parses, since ParseFirst ignores what follows
  // it.
  if (body.size() > max_bytes) body = body.substr(0, max_bytes);
  return ParseFirst(body);
}

bool LimitStreamedBody(net::ResponseWriter& w, net::Request& r, std::uint64_t max_bytes) {
  if (r.body_source == nullptr) return true;
  if (auto declared = r.body_source->DeclaredLength(); declared && *declared > max_bytes) {
    Fail(w, 400, "The file did not arrive whole");
    return false;
  }
  r.body_source->Limit(max_bytes);
  return true;
}

}  // namespace corvel::core
