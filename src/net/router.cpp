// The method-and-pattern router, request helpers and server-sent events.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/router.h"
#include "net/url_path.h"

namespace corvel::net {
namespace {

// Turns method-and-path patterns into segment lists and picks the most specific route for each
// request. Patterns are parsed at registration, where a bad one aborts the process; requests are
// split and decoded the same way, so the two compare segment by segment. Serving goes through the
// outer middleware, routing and the route's guard, then the body is read, and only then do the
// inner middleware and the handler run. Request lookups read the bindings that routing left
// behind, and the event and stream code writes through the same response writer as the router's
// own error answers.
enum class SegKind { Literal = 0, Param = 1, Rest = 2 };

struct Segment {
  SegKind kind = SegKind::Literal;
  std::string text;  // literal text or parameter name ("" for a subtree)
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_space` also turns '+' into ' ' (query form).
// Malformed escapes are kept as they stand.
std::string Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two more characters must follow the percent sign, so "%4" at the end is copied unchanged.
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Drops one leading slash and keeps empty elements: "/a/b/" gives "a", "b", "" and "/" gives a
// single "". That final empty element is what subtree and "{$}" patterns match on. The views point
// into the caller's path, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // One allocation: every request's path is split.
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The pattern is a view that need not end in a null byte, so its length is passed to the format
// explicitly.
[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "net: bad route pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
               pattern.data(), why);
  std::abort();
}

// The path with "." and ".." elements and repeated slashes removed; a
// trailing slash stays.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
      // "/../a//b/" becomes "/a/b/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  if (out.empty()) return "/";
  // Tests the original path, because the loop discards the empty element after a final slash.
  // "/a/.." ends in dots, not a slash, and has already returned "/".
  if (p.size() > 1 && p.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values and the
  // shift below must give an index from 0 to 15.
  for (unsigned char c : p) {
    // The percent sign is not in the kept set, so a literal one becomes "%25" and decoding the
    // result restores the input.
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Both headers are set before the status, since changes made after it went out have no effect.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace

struct Router::Route {
  std::string method;  // "" = any
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;

  // Binds the path's segments; false when the path does not fit.
  bool Match(const std::vector<std::string>& path,
             std::vector<std::pair<std::string, std::string>>* values) const {
    std::size_t i = 0;
    for (const auto& seg : segments) {
      if (seg.kind == SegKind::Rest) {
        // A rest segment needs at least one element, which may be empty: pattern "/a/" matches
        // "/a/" but not "/a", whose only element is already used up.
        if (i >= path.size()) return false;
        if (values != nullptr && !seg.text.empty()) {
          std::string joined;
          // Elements are joined after decoding, so an escaped slash inside one looks the same in
          // the bound value as a separator.
          for (std::size_t j = i; j < path.size(); ++j) {
            if (j > i) joined += '/';
            joined += path[j];
          }
          values->emplace_back(seg.text, std::move(joined));
        }
        return true;
      }
      if (i >= path.size()) return false;
      if (seg.kind == SegKind::Literal) {
        if (seg.text != path[i]) return false;
      } else if (values != nullptr) {
        // An empty element also fits a parameter, so "/x/{id}" matches "/x/" and binds "". A later
        // mismatch leaves the earlier bindings in `values`.
        values->emplace_back(seg.text, path[i]);
      }
      ++i;
    }
    // Without a rest segment the path must be used up exactly; leftover elements mean no match.
    return i == path.size();
  }

  // How well the method fits: 0 exactly, 1 GET serving HEAD, 2 any method,
  // -1 not at all.
  int MethodRank(std::string_view m) const {
    if (method.empty()) return 2;
    if (method == m) return 0;
    if (method == "GET" && m == "HEAD") return 1;
    return -1;
  }

  // True when this route is more specific than `o` for the same path.
  bool Beats(const Route& o, std::string_view m) const {
    std::size_t n = std::min(segments.size(), o.segments.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The leftmost differing kind decides, relying on the numeric order of SegKind. This comes
      // before the method: for GET /a/b, an any-method "/a/b" beats "GET /a/{id}".
      if (segments[i].kind != o.segments[i].kind) return segments[i].kind < o.segments[i].kind;
    }
    if (segments.size() != o.segments.size()) return segments.size() > o.segments.size();
    // With equal shapes the closer method wins: for GET, "GET /a" ranks 0 and beats "/a", which
    // ranks 2.
    return MethodRank(m) < o.MethodRank(m);
  }
};

namespace {

// Splits off the optional method, then turns each path element into one segment. "GET
// /files/{path...}" yields the method GET, a literal "files" and a rest segment named "path".
std::shared_ptr<Router::Route> ParsePattern(std::string_view pattern) {
  auto route = std::make_shared<Router::Route>();
  std::string_view p = pattern;
  auto space = p.find(' ');
  if (space != std::string_view::npos) {
    route->method = std::string(p.substr(0, space));
    p.remove_prefix(space);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
  }
  if (p.empty() || p.front() != '/') BadPattern(pattern, "the path must start with a slash");
  auto parts = SplitPath(p);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      if (name == "$") {
        if (!last) BadPattern(pattern, "{$} must end the pattern");
        // An empty literal equals the empty element that a trailing slash produces, so "/a/{$}"
        // matches "/a/" and nothing below it.
        route->segments.push_back({SegKind::Literal, ""});
        continue;
      }
      bool rest = name.size() > 3 && name.ends_with("...");
      if (rest) name.remove_suffix(3);
      if (name.empty()) BadPattern(pattern, "a wildcard needs a name");
      if (rest && !last) BadPattern(pattern, "a {name...} wildcard must end the pattern");
      route->segments.push_back({rest ? SegKind::Rest : SegKind::Param, std::string(name)});
      continue;
    }
    // Looks at the element before decoding, so "v{id}" aborts while "%7Bid%7D" is accepted as a
    // literal with braces.
    if (part.find('{') != std::string_view::npos || part.find('}') != std::string_view::npos) {
      BadPattern(pattern, "a wildcard must be a whole segment");
    }
    if (last && part.empty()) {
      // A trailing slash serves the whole subtree.
      route->segments.push_back({SegKind::Rest, ""});
    } else {
      // Literals are decoded because they are compared with decoded request elements.
      route->segments.push_back({SegKind::Literal, Unescape(part, false)});
    }
  }
  return route;
}

// Wildcard names are ignored, so "/a/{id}" and "/a/{name}" count as the same pattern, while "GET
// /a" and "/a" differ by method and can coexist.
bool SameShape(const Router::Route& a, const Router::Route& b) {
  if (a.method != b.method || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    if (x.kind != y.kind) return false;
    if (x.kind == SegKind::Literal && x.text != y.text) return false;
  }
  return true;
}

// Splits before decoding, so an escaped slash stays inside its element: "/a%2Fb/c" gives "a/b" and
// "c". Decoding first would change the number of segments.
std::vector<std::string> DecodedSegments(std::string_view raw_path) {
  const auto parts = SplitPath(raw_path);
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (auto part : parts) out.push_back(Unescape(part, false));
  return out;
}

std::string_view RawPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

// Aborts on a second pattern of the same shape, as nothing could rank one above the other. The
// route itself lives on the heap, so pointers handed out by Find stay valid when the vector grows.
void Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto route = ParsePattern(pattern);
  for (const auto& r : routes_) {
    if (SameShape(*r, *route)) BadPattern(pattern, "the pattern is registered twice");
  }
  route->handler = std::move(handler);
  route->options = options;
  routes_.push_back(std::move(route));
}

void Router::Use(std::function<void(ResponseWriter&, Request&, const Handler& next)> middleware) {
  middleware_.push_back(std::move(middleware));
}

void Router::Around(std::function<void(ResponseWriter&, Request&, const Handler& next)> middleware) {
  around_.push_back(std::move(middleware));
}

namespace {

// Calls chain[i] around chain[i+1] ... around `last`.
void RunChain(const std::vector<std::function<void(ResponseWriter&, Request&, const Handler&)>>& chain,
              std::size_t i, const Handler& last, ResponseWriter& w, Request& r) {
  if (i == chain.size()) {
    last(w, r);
    return;
  }
  // `next` refers to the chain and to `last` by reference, so middleware may call it only before
  // returning and must not keep it. Middleware that does not call it ends the chain there.
  Handler next = [&chain, i, &last](ResponseWriter& w2, Request& r2) {
    RunChain(chain, i + 1, last, w2, r2);
  };
  chain[i](w, r, next);
}

}  // namespace

// Checks every route, so registration order does not decide the winner. `allowed` collects the
// methods of routes that fit the path but not the method; it may hold duplicates and can be filled
// even when a route is found.
const Router::Route* Router::Find(std::string_view method, std::string_view raw_path,
                                  std::vector<std::string>* allowed) const {
  auto segs = DecodedSegments(raw_path);
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (!route->Match(segs, nullptr)) continue;
    if (route->MethodRank(method) < 0) {
      if (allowed != nullptr) allowed->push_back(route->method);
      continue;
    }
    if (best == nullptr || route->Beats(*best, method)) best = route.get();
  }
  return best;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  const Route* route = Admit(w, r);
  if (route == nullptr) return;
  if (!route->options.stream_body && !ReadWholeBody(w, r, route->options)) return;
  Run(route, w, r);
}

// The result stays null when routing answered the request itself or when an outer middleware never
// called `next`; in either case the caller must not run a handler.
const Router::Route* Router::Admit(ResponseWriter& w, Request& r) const {
  const Route* admitted = nullptr;
  Handler route_it = [this, &admitted](ResponseWriter& w2, Request& r2) { admitted = Match(w2, r2); };
  RunChain(around_, 0, route_it, w, r);
  return admitted;
}

const RouteOptions& Router::OptionsOf(const Route* route) { return route->options; }

// Only looks the route up: no guard runs, nothing is bound and nothing is written. `quick_when` is
// asked only if `quick` is false.
bool Router::Quick(std::string_view method, std::string_view raw_path) const {
  const Route* route = Find(method, raw_path, nullptr);
  return route != nullptr && (route->options.quick || (route->options.quick_when && route->options.quick_when()));
}

void Router::Run(const Route* route, ResponseWriter& w, Request& r) const {
  const RouteOptions& options = route->options;
  if (options.stream_body && r.body_source != nullptr) {
    // Zero means no cap for a streamed body, but Limit would read zero as the server's default, so
    // the largest value is passed instead.
    r.body_source->Limit(options.max_body_bytes == 0 ? UINT64_MAX : options.max_body_bytes);
  }
  RunChain(middleware_, 0, route->handler, w, r);
}

void Router::TooLarge(ResponseWriter& w) { PlainError(w, 413, "413 Request Entity Too Large\n"); }

const Router::Route* Router::Match(ResponseWriter& w, Request& r) const {
  std::string_view raw = RawPath(r.target);
  // Compares the request's path with its clean form before any route lookup, so "/a//b" with query
  // "x=1" is redirected to "/a/b?x=1" even if no route serves it.
  if (r.method != "CONNECT" && !r.path.empty()) {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      // The path is held decoded and must be escaped again for the header; the query is still raw
      // and is appended unchanged.
      std::string location = EscapePath(clean);
      if (!r.query.empty()) location += "?" + r.query;
      w.Header().Set("Location", location);
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      return nullptr;
    }
  }
  std::vector<std::string> allowed;
  const Route* route = Find(r.method, raw, &allowed);
  if (route == nullptr) {
    if (allowed.empty()) {
      PlainError(w, 404, "404 page not found\n");
      return nullptr;
    }
    std::vector<std::string> methods;
    for (auto& m : allowed) {
      methods.push_back(m);
      // A GET route also serves HEAD, so both are listed.
      if (m == "GET") methods.push_back("HEAD");
    }
    // Several routes can offer the same method, and std::unique removes only adjacent repeats, so
    // sorting comes first. GET, POST, GET ends up as "GET, HEAD, POST".
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    std::string allow;
    for (const auto& m : methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    PlainError(w, 405, "Method Not Allowed\n");
    return nullptr;
  }
  // Find matched without binding, so values are filled here for the winning route alone, and
  // before the guard, which can therefore read them.
  r.path_values.clear();
  route->Match(DecodedSegments(raw), &r.path_values);
  if (route->options.guard && !route->options.guard(w, r)) return nullptr;
  return route;
}

bool Router::ReadWholeBody(ResponseWriter& w, Request& r, const RouteOptions& options) const {
  BodySource* src = r.body_source;
  if (src == nullptr) return true;  // the body is already whole
  // Detaching the source makes a later ReadBody take its bytes from `body` instead of reading the
  // connection again.
  r.body_source = nullptr;
  std::uint64_t cap = src->Limit(options.max_body_bytes);
  auto declared = src->DeclaredLength();
  // A declared length above the cap is refused before any read. With OverLimit::Cut the loop still
  // runs, to collect the first bytes.
  if (declared && *declared > cap && options.over_limit == OverLimit::Refuse) {
    PlainError(w, 413, "413 Request Entity Too Large\n");
    return false;
  }
  // The declared length is only the client's claim, so at most 1 MiB (1 << 20 bytes) is reserved
  // up front; append grows the rest as bytes arrive.
  if (declared) r.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, 1 << 20)));
  char buf[16 * 1024];
  while (true) {
    auto n = src->Read(buf, sizeof buf);
    if (!n) {
      // False is returned with no answer written, and Serve then skips the handler.
      if (n.error().kind != BodyError::Kind::TooLarge) return false;  // the client is gone or too slow
      if (options.over_limit == OverLimit::Refuse) {
        PlainError(w, 413, "413 Request Entity Too Large\n");
        return false;
      }
      // What was appended before the cap was hit stays in `body`, and the handler still runs.
      r.body_cut = true;
      return true;
    }
    if (*n == 0) return true;
    r.body.append(buf, *n);
  }
}

// Sends the answer through the outer middleware with routing left out. A status without a case
// below gets just its number as text.
void Router::Refuse(ResponseWriter& w, Request& r, int status) const {
  Handler answer = [status](ResponseWriter& w2, Request&) {
    std::string text = std::to_string(status);
    switch (status) {
      case 400: text += " Bad Request"; break;
      case 413: text += " Request Entity Too Large"; break;
      case 421:
        text += " Misdirected Request: this server answers to an address or to its machine's host name; connect with one of them";
        break;
      case 429: text += " Too Many Requests"; break;
      case 431: text += " Request Header Fields Too Large"; break;
      case 500: text += " Internal Server Error"; break;
      case 503: text += " Service Unavailable"; break;
      default: break;
    }
    PlainError(w2, status, text + "\n");
  };
  RunChain(around_, 0, answer, w, r);
}

// A whole body is served from a saved position: with 10 bytes and a 4096-byte buffer the first
// call returns 10 and the next 0. The inner minimum keeps the unsigned subtraction from wrapping.
std::expected<std::size_t, BodyError> Request::ReadBody(char* out, std::size_t size) {
  if (body_source != nullptr) return body_source->Read(out, size);
  // The body is whole in `body`: hand it out from there.
  std::size_t n = std::min(size, body.size() - std::min(body.size(), body_read_));
  std::copy_n(body.data() + body_read_, n, out);
  body_read_ += n;
  return n;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Splits at the first '=' only, so "t=a=b" gives "a=b". The key is decoded before it is
    // compared, and a key without '=' returns "", just like an absent one.
    auto eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string{} : Unescape(pair.substr(eq + 1), true);
  }
  return {};
}

std::string DecodePath(std::string_view raw_path) { return Unescape(raw_path, false); }

bool ResponseWriter::WriteShared(SharedPiece body) {
  if (!body) return Write({});
  // The length can be set only while the headers are unsent, and one the handler already chose is
  // kept.
  if (!HeaderWritten() && !Header().Has("Content-Length")) {
    Header().Set("Content-Length", std::to_string(body->Body().size()));
  }
  return Write(body->Body());
}

void ResponseWriter::Stream(std::shared_ptr<StreamSource> source) {
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
  };
  // Shared ownership lets the source call its wake function after this method has returned, when a
  // local signal would be gone.
  auto signal = std::make_shared<Signal>();
  source->Start([signal] {
    {
      std::lock_guard lock(signal->mu);
      signal->woke = true;
    }
    signal->cv.notify_all();
  });
  while (true) {
    std::string out;
    // Reset on every round, so a wake time set by an earlier Pull does not carry over.
    auto next = StreamSource::Clock::time_point::max();
    const bool alive = source->Pull(out, next);
    // Each break leads to the Stop call below, whether the client left or the source ended. Final
    // bytes are written and flushed before `alive` is checked.
    if (!out.empty() && !Write(out)) break;
    if (!Flush() || !alive) break;
    std::unique_lock lock(signal->mu);
    // With no time set the wait has no deadline; a timed wait on the largest time point can
    // overflow in some library implementations.
    if (next == StreamSource::Clock::time_point::max()) {
      signal->cv.wait(lock, [&] { return signal->woke; });
    } else {
      signal->cv.wait_until(lock, next, [&] { return signal->woke; });
    }
    // Cleared under the lock before the next Pull. A wake that arrives during that Pull sets the
    // flag again, so the following wait returns at once and no news is lost.
    signal->woke = false;
  }
  source->Stop();
}

// Only sets headers, so it must come before the first write. The writer is kept by reference and
// must outlive this object.
EventStream::EventStream(ResponseWriter& w) : w_(w) {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache");
}

bool EventStream::Send(std::string_view event, std::string_view data) {
  std::string frame;
  if (!event.empty()) {
    frame += "event: ";
    frame += event;
    frame += '\n';
  }
  // Runs at least once, so empty data still gives one "data: " line. "a\r\nb" becomes "data: a"
  // and "data: b"; a raw newline inside a value would otherwise end the field.
  while (true) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    frame += "data: ";
    frame += line;
    frame += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  // The blank line ends the event; clients dispatch it only then.
  frame += '\n';
  return w_.Write(frame) && w_.Flush();
}

// Clients ignore lines that start with a colon, so this puts bytes on the stream without raising
// an event.
bool EventStream::Comment(std::string_view text) {
  std::string frame = ": ";
  frame += text;
  frame += "\n\n";
  return w_.Write(frame) && w_.Flush();
}

}  // namespace corvel::net
