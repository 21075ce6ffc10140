/*
 * Writes JSON values as text with fixed escapes, parses text into values with errors returned as
 * data, and looks up members without regard to ASCII letter case. Writing estimates the size,
 * reserves room once and walks the value recursively. Parsing repairs invalid UTF-8, drives a DOM
 * builder from the library's SAX parser, and lets JsonParseOutcome turn whatever stopped it into
 * one error. The typed readers go through Field, which consults a thread-local pointer to the
 * innermost FieldScope, so scopes must close in reverse order of opening on the thread that opened
 * them.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <cmath>

#include "core/text.h"

namespace corvel::core {
namespace {

// Deeper documents are refused by the parser, which keeps the recursive
// writer below far from the end of any thread's stack.
constexpr int kMaxDepth = 10000;

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const auto [r, size] = DecodeRune(s.substr(i));
    if (size == 1) {  // an invalid byte
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      // Only the start moves here; the shared step below advances `i` to the same place, so the
      // next stretch begins right after the separator.
      start = i + size;
    }
    i += size;
  }
  flush();
  out.push_back('"');
}

void AppendFloat(std::string& out, double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest text that reads back as the same double: plain digits, or an
  // exponent for very small and very large magnitudes ("1e+21", "1e-7").
  char buf[64];
  const double abs = std::fabs(v);
  // Zero is excluded by name because it is below 1e-6 yet has to stay plain. The plain range also
  // bounds the text: below 1e21 there are at most 21 digits before the point, which fits the
  // buffer.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = res.ptr - buf;
  // to_chars writes at least two exponent digits, so "1e-07" becomes "1e-7" here. Three-digit
  // exponents such as "1e-100" have no 'e' four places from the end and stay as they are.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  // Appends `v` without indenting its first line, because the caller has already placed the
  // cursor. `depth` is the level of the value itself; members go one deeper and the closing
  // bracket returns to `depth`.
  void Value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::binary:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
        out_ += fmt::format_int(v.template get<std::int64_t>()).c_str();
        return;
      case nlohmann::detail::value_t::number_unsigned:
        out_ += fmt::format_int(v.template get<std::uint64_t>()).c_str();
        return;
      case nlohmann::detail::value_t::number_float:
        AppendFloat(out_, v.template get<double>());
        return;
      case nlohmann::detail::value_t::string:
        AppendEscaped(out_, v.template get_ref<const typename J::string_t&>());
        return;
      case nlohmann::detail::value_t::array: {
        // Returns before any Newline, so an empty container stays on one line in indented text
        // too.
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          Value(item, depth + 1);
        }
        Newline(depth);
        out_.push_back(']');
        return;
      }
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          AppendEscaped(out_, it.key());
          out_ += indent_ > 0 ? ": " : ":";
          Value(it.value(), depth + 1);
        }
        Newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  // Does nothing in compact mode, which lets Value call it unconditionally. With indent 2, depth 2
  // gives a line feed and four spaces.
  void Newline(int depth) {
    if (indent_ == 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  std::string& out_;
  int indent_;
};

// About the size of the written text (exact for plain ASCII text without
// escapes, a little over for small numbers), so the writer allocates once.
template <class J>
std::size_t EstimateSize(const J& v, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string:
      // The two extra bytes are the quotes; escapes are not counted here, which is what the spare
      // room in Write is for.
      return v.template get_ref<const typename J::string_t&>().size() + 2;
    case nlohmann::detail::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : v) n += 1 + EstimateSize(item, indent, depth + 1);
      return n + v.size() * static_cast<std::size_t>(1 + (depth + 1) * indent);
    }
    case nlohmann::detail::value_t::object: {
      std::size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Four bytes for the key's two quotes, the colon and the space after it; the 1 for the
        // comma is not counted apart from them.
        n += it.key().size() + 4 + EstimateSize(it.value(), indent, depth + 1);
      }
      return n + v.size() * static_cast<std::size_t>(1 + (depth + 1) * indent);
    }
    case nlohmann::detail::value_t::boolean:
      return 5;
    case nlohmann::detail::value_t::number_float:
      return 24;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
      // A typical width, not a maximum: a 20-digit number may outgrow it, and then the string
      // simply grows.
      return 12;
    default:
      return 4;
  }
}

template <class J>
std::string Write(const J& value, int indent) {
  std::string out;
  // A little room for escapes beyond the estimate.
  const std::size_t estimate = EstimateSize(value, indent, 0);
  out.reserve(estimate + estimate / 16);
  Writer<J>(out, indent).Value(value, 0);
  return out;
}

// Builds the value through nlohmann's own DOM builder, but reports errors
// as data instead of exceptions and refuses absurd nesting.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // The false turns off the base's exceptions, so a failed parse comes back as a false return.
  // `root` and `outcome` are held by reference and must outlive the builder.
  DomBuilder(Json& root, JsonParseOutcome& outcome) : Base(root, false), outcome_(outcome) {}

  // These methods hide the base's rather than override them, so the parser must be given a
  // DomBuilder pointer. Depth is checked first: when Deeper refuses, the base never sees the
  // container and the false return stops the parse.
  bool start_object(std::size_t n) { return outcome_.Deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return outcome_.Deeper() && Base::start_array(n); }
  bool end_object() {
    outcome_.Shallower();
    return Base::end_object();
  }
  bool end_array() {
    outcome_.Shallower();
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    return outcome_.parse_error(position, e);
  }

 private:
  JsonParseOutcome& outcome_;
};

bool OnlySpace(std::string_view text) {
  // These four are the white space JSON allows. Empty text counts as only space as well, since
  // nothing else is found in it.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Result<Json> ParseText(std::string_view text, bool strict) {
  if (OnlySpace(text)) return Failure("EOF", ErrorKind::EndOfFile);
  // Invalid bytes inside strings read as U+FFFD rather than failing the
  // whole document (outside strings they are syntax errors either way).
  std::string cleaned;
  // `cleaned` is declared outside this block because `text` views it until the parse ends. A
  // replaced byte grows to three, so the size handed to Result has to be that of the cleaned text,
  // which the parser's positions refer to.
  if (!IsValidUTF8(text)) {
    cleaned = ValidUTF8(text);
    text = cleaned;
  }
  Json result;
  JsonParseOutcome outcome;
  DomBuilder builder(result, outcome);
  // When `strict` is set, anything but white space after the first value is an error; otherwise
  // the parser stops at the end of that value.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict);
  if (auto st = outcome.Result(ok, text.size(), true); !st) return std::unexpected(std::move(st.error()));
  return result;
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string: return "a string";
    case nlohmann::detail::value_t::boolean: return "a boolean";
    case nlohmann::detail::value_t::object: return "an object";
    case nlohmann::detail::value_t::array: return "an array";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: return "a whole number";
    case nlohmann::detail::value_t::number_float: return "a number";
    default: return "null";
  }
}

// Builds sentences such as: The value of "n" must be a string, not a whole number.
Status WrongType(std::string_view key, std::string_view want, const Json& got) {
  return Failure(fmt::format("The value of {} must be {}, not {}", Quote(key), want, TypeName(got)));
}

template <class Int>
Status ReadInteger(const Json& object, std::string_view key, Int& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return {};
  // Must come before the signed test, because is_number_integer also holds for unsigned values.
  // Read as signed, 18446744073709551615 would turn into -1 and pass the range check.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return Failure(fmt::format("The value of {} is too large", Quote(key)));
    }
    out = static_cast<Int>(u);
    return {};
  }
  // Reached by negative numbers and by values built in code from signed integers. A fractional or
  // floating value matches neither branch and is refused, even when it is equal to a whole number.
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return Failure(fmt::format("The value of {} is out of range", Quote(key)));
    }
    out = static_cast<Int>(i);
    return {};
  }
  return WrongType(key, "a whole number", *v);
}

// A bit standing for every key of the same length whose first and last
// bytes are the same up to ASCII letter case; keys that differ only in
// letter case share it.
std::uint64_t SpellingBit(std::string_view key) {
  // An empty key has no first or last byte to read, so it gets bit 0.
  if (key.empty()) return 1;
  const auto fold = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) | 0x20); };
  // "ID" and "id" both give 2*31 + 105*7 + 100 = 897, and 897 & 63 is bit 1. The mask keeps the
  // shift below 64. Unrelated keys may share a bit, which costs a scan but never hides a member.
  return std::uint64_t{1} << ((key.size() * 31 + fold(key.front()) * 7 + fold(key.back())) & 63);
}

// The innermost open scope of this thread, or null; scopes on other threads are not seen.
thread_local const FieldScope* tCurrentScope = nullptr;

}  // namespace

std::string Marshal(const Json& value) { return Write(value, 0); }
std::string Marshal(const OrderedJson& value) { return Write(value, 0); }
std::string MarshalIndent(const Json& value) { return Write(value, 2); }
std::string MarshalIndent(const OrderedJson& value) { return Write(value, 2); }
// At depth 1 the object {"a":1} puts its member after four spaces and its closing brace after two.
void AppendIndented(std::string& out, const OrderedJson& value, int depth) {
  Writer<OrderedJson>(out, 2).Value(value, depth);
}

bool JsonParseOutcome::parse_error(std::size_t position, const nlohmann::detail::exception& e) {
  failed_ = true;
  position_ = position;
  message_ = e.what();
  return false;
}

bool JsonParseOutcome::Deeper() {
  // Counts before comparing, so level 10000 is accepted and level 10001 refused. The position
  // stays 0 on refusal, which keeps Result from taking it for text cut short.
  if (++depth_ <= kMaxDepth) return true;
  failed_ = true;
  message_ = "invalid JSON: exceeded max depth";
  return false;
}

Status JsonParseOutcome::Result(bool parsed, std::size_t size, bool nonSpace) {
  if (!nonSpace) return Failure("EOF", ErrorKind::EndOfFile);
  if (parsed && !failed_) return {};
  // The parser stopped although neither an error nor the depth limit was recorded, so there is no
  // detail to give.
  if (!failed_) return Failure("invalid JSON");
  // The lexer's position is one past the last byte it read; past the end
  // means the text stopped in the middle of a value.
  if (position_ > size) return Failure("unexpected EOF", ErrorKind::UnexpectedEOF);
  std::string message = message_;
  constexpr std::string_view kPrefix = "parse error ";
  if (auto at = message.find(kPrefix); at != std::string::npos && message.starts_with("[json.")) {
    message = "invalid JSON " + message.substr(at + kPrefix.size());
  }
  // The decoder quotes what it last read with control characters written
  // as "<U+000A>" and the like, which reads as noise to a person; the line
  // and column already say where the text went wrong.
  constexpr std::string_view kRead = "; last read: '";
  if (const auto read = message.find(kRead); read != std::string::npos) {
    const auto expected = message.find("'; expected ", read + kRead.size());
    // The quoted text ends at the quote before "; expected", which is kept, or at the end of the
    // message. If neither form fits, nothing is cut.
    const auto end = expected != std::string::npos ? expected + 1
                     : message.ends_with('\'')       ? message.size()
                                                     : std::string::npos;
    if (end != std::string::npos && message.substr(read, end - read).find("<U+") != std::string::npos) {
      message.erase(read, end - read);
    }
  }
  return Failure(std::move(message));
}

Result<Json> Parse(std::string_view text) { return ParseText(text, true); }
Result<Json> ParseFirst(std::string_view text) { return ParseText(text, false); }

// `outer_` takes the previous scope before this one is published, forming a stack linked through
// the objects themselves. Only the address of `object` is kept, so a copy of it gets no benefit.
FieldScope::FieldScope(const Json& object) : object_(&object), outer_(tCurrentScope) {
  if (object.is_object()) {
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) spellings_ |= SpellingBit(name);
  }
  tCurrentScope = this;
}

FieldScope::~FieldScope() { tCurrentScope = outer_; }

const Json* Field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Exact matches are settled before the scope is consulted. The returned pointer refers into
  // `object` and lasts only as long as that member does.
  if (auto it = object.find(key); it != object.end()) return &*it;
  // Without an exact match, another spelling can only be a member whose
  // key shares the bit of this one.
  if (const FieldScope* scope = tCurrentScope;
      scope != nullptr && scope->object_ == &object && (scope->spellings_ & SpellingBit(key)) == 0) {
    return nullptr;
  }
  // Json keeps its keys sorted, so the first match is well defined: with "ID", "Id" and "iD"
  // present, "id" finds "ID".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string TextField(const Json& object, std::string_view key) {
  const Json* v = Field(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool FlagField(const Json& object, std::string_view key) {
  const Json* v = Field(object, key);
  // Only a real boolean counts; the number 1 or the text "true" reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Status ReadField(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(key, "a string", *v);
  out = v->get_ref<const std::string&>();
  return {};
}

Status ReadField(const Json& object, std::string_view key, bool& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return WrongType(key, "true or false", *v);
  out = v->get<bool>();
  return {};
}

Status ReadField(const Json& object, std::string_view key, int& out) {
  return ReadInteger(object, key, out);
}

Status ReadField(const Json& object, std::string_view key, long long& out) {
  return ReadInteger(object, key, out);
}

Status ReadField(const Json& object, std::string_view key, double& out) {
  const Json* v = Field(object, key);
  if (v == nullptr || v->is_null()) return {};
  // Whole numbers are accepted too, so 42 is read as 42.0.
  if (!v->is_number()) return WrongType(key, "a number", *v);
  out = v->get<double>();
  return {};
}

// Checks the top level only; keys of nested objects are not looked at. The member reported is the
// first in key order, and an empty `known` refuses any member.
Status CheckKnownKeys(const Json& object, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return {};
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (auto name : known) {
      if (EqualFoldAscii(it.key(), name)) {
        found = true;
        break;
      }
    }
    if (!found) return Failure("json: unknown field " + Quote(it.key()));
  }
  return {};
}

}  // namespace corvel::core
