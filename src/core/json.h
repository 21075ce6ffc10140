// The JSON conventions shared by every package.
//
// Dictionaries (`core::Json`, keys sorted) and records (`core::OrderedJson`,
// field order kept) are written compactly, with <, > and & as \u003c,
// \u003e and \u0026, U+2028/U+2029 as \u2028/\u2029, and invalid UTF-8 as
// U+FFFD, so identical state gives identical bytes.
//
// Records are decoded with keys matched in any letter case and unknown keys
// ignored; strict decoding also calls `CheckKnownKeys`, which refuses them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvel::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text of the value under the conventions above.
std::string Marshal(const Json& value);
std::string Marshal(const OrderedJson& value);
// Indented text (two spaces), same escapes; for files people read.
std::string MarshalIndent(const Json& value);
std::string MarshalIndent(const OrderedJson& value);
// Appends the indented text of `value` as it stands `depth` levels inside
// an indented document: its inner lines are two spaces further right a
// level, its first line is not indented.
void AppendIndented(std::string& out, const OrderedJson& value, int depth);

// Parses one JSON document. Errors read like Go's decoder, which clients
// and stored texts quote: "EOF" for empty input, "unexpected EOF" for input cut short.
Result<Json> Parse(std::string_view text);
// Parses the first JSON value of `text` and ignores what follows it.
Result<Json> ParseFirst(std::string_view text);

// What a SAX parse of JSON text came to, in `Parse`'s words. A handler
// owns one, hands it the parser's errors and counts its nesting through
// `Deeper`/`Shallower` (deeper documents than `Parse` takes are refused).
class JsonParseOutcome {
 public:
  // Returns false: the parse stops.
  bool parse_error(std::size_t position, const nlohmann::detail::exception& e);
  bool Deeper();
  void Shallower() { --depth_; }
  bool failed() const { return failed_; }
  // The outcome once the parser (which returned `parsed`) is done with
  // `size` bytes, of which at least one was not white space when
  // `nonSpace` holds.
  Status Result(bool parsed, std::size_t size, bool nonSpace);

 private:
  int depth_ = 0;
  bool failed_ = false;
  std::size_t position_ = 0;
  std::string message_;
};

// The member of `object` whose key equals `key` without regard to letter
// case (an exact match wins), or nullptr. Safe on non-objects.
const Json* Field(const Json& object, std::string_view key);

// While a scope lives, `Field` and the readers below, on this thread and on
// `object` itself, give the same answers faster: the object's keys are
// summarised once here, so a key that no member spells in other letter case
// is known absent without comparing it to every member. For a record's
// reader, which asks for each of its members in turn; `object` must
// outlive the scope and stay unchanged while it lives. Scopes nest.
class FieldScope {
 public:
  explicit FieldScope(const Json& object);
  ~FieldScope();
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

 private:
  friend const Json* Field(const Json& object, std::string_view key);
  const Json* object_;
  std::uint64_t spellings_ = 0;  // the spelling bits of the object's keys
  const FieldScope* outer_;
};

// Lenient readers for answers whose members may be missing: the member as
// text ("" when absent or not a string), and whether it is true (false when
// absent or not a boolean). Safe on non-objects.
std::string TextField(const Json& object, std::string_view key);
bool FlagField(const Json& object, std::string_view key);

// Typed readers for record decoding: leave `out` alone when the member is
// missing or null; fail with a sentence naming the key when it has the wrong
// type.
Status ReadField(const Json& object, std::string_view key, std::string& out);
Status ReadField(const Json& object, std::string_view key, bool& out);
Status ReadField(const Json& object, std::string_view key, int& out);
Status ReadField(const Json& object, std::string_view key, long long& out);
Status ReadField(const Json& object, std::string_view key, double& out);

// Strict decoding: fails with `json: unknown field "<key>"` for the first key
// of `object` that equals none of `known` in any letter case. Non-objects
// pass (the caller checks the value's type).
Status CheckKnownKeys(const Json& object, std::initializer_list<std::string_view> known);

}  // namespace corvel::core
