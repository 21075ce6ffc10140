// Raw Responses output items: the exact text an item arrived as, kept so
// it goes back to the backend byte for byte, next to its parsed value for
// the code that reads its fields. Also a scanner that finds where a value
// sits inside a JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

class RawItem {
 public:
  RawItem() = default;
  // An item made from a value: its text is the value's compact encoding.
  explicit RawItem(core::Json value);
  // An item from the exact text of a JSON value; fails on invalid JSON.
  static core::Result<RawItem> FromText(std::string text);
  // An item whose text and value the caller already holds together (the
  // value parsed from that text).
  static RawItem Exact(std::string text, core::Json value);

  const std::string& Text() const { return text_; }
  const core::Json& Value() const { return value_; }
  bool operator==(const RawItem& other) const { return text_ == other.text_; }

 private:
  RawItem(std::string text, core::Json value) : text_(std::move(text)), value_(std::move(value)) {}
  std::string text_;
  core::Json value_;
};

// The text of member `key` of the JSON object written in `text` (the last
// one when the key repeats), compared byte for byte with the key as
// written; none when `text` is not an object or has no such member. `text`
// is expected to be valid JSON.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);

// The texts of the elements of the JSON list written in `text`; none when
// it is not a list.
std::optional<std::vector<std::string_view>> rawElements(std::string_view text);

// Items of a parsed list, each with its exact text from `listText` (the
// text the list was parsed from) when the scanner finds one element per
// value, else each value's compact encoding.
std::vector<RawItem> rawItems(std::optional<std::string_view> listText, const core::Json& list);

// The JSON list text of the items, in order.
std::string rawListText(const std::vector<RawItem>& items);

}  // namespace corvel::agent
