// A record's JSON form declared once: a table of its members in key order,
// from which both its writer and its reader are made.
//
//   constexpr auto kTodo = std::tuple{
//       Member{"id", &Todo::ID}, Member{"started", &Todo::Started, Written::WhenSet}};
//   WriteMembers<Codec>(j, todo, kTodo);    // {"id":"t"} when Started is 0
//   ReadMembers<Codec>(j, todo, kTodo);     // each key through Codec::read
//
// A package's Codec gives `static OrderedJson encode(const V&)` and
// `static Status read(const Json& object, std::string_view key, V& out)`
// for the member types it uses, so its type conversions and error
// sentences stay its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.h"
#include "core/json.h"

namespace corvel::core {

// When a member is written: always, or only when it holds something (not
// "", 0, false, an empty list, or an empty or null dictionary). An optional
// member is written only when present, whichever is chosen.
enum class Written { Always, WhenSet };

template <class Record, class Value>
struct Member {
  std::string_view key;  // a literal: its length is known when the table is built
  Value Record::*field;
  Written written = Written::Always;
};
template <class Record, class Value>
Member(const char*, Value Record::*) -> Member<Record, Value>;
template <class Record, class Value>
Member(const char*, Value Record::*, Written) -> Member<Record, Value>;

// The codec of a record that is only written and whose members convert as
// the JSON library converts them.
struct PlainCodec {
  template <class V>
  static OrderedJson encode(const V& v) {
    return OrderedJson(v);
  }
};

namespace record_json {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
bool unset(const T& v) {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    return v.is_null() || (v.is_object() && v.empty());
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

}  // namespace record_json

// Replaces `j` with the object of the members in table order. The keys of a
// table are distinct, so each member is appended without a search, into
// room made once for exactly the members written.
template <class Codec, class Record, class... Members>
void WriteMembers(OrderedJson& j, const Record& v, const std::tuple<Members...>& members) {
  j = OrderedJson::object();
  auto& object = static_cast<OrderedJson::object_t::Container&>(j.get_ref<OrderedJson::object_t&>());
  auto written = [&](const auto& m) {
    const auto& value = v.*(m.field);
    if constexpr (record_json::isOptional<std::remove_cvref_t<decltype(value)>>::value) {
      return value.has_value();
    } else {
      return m.written == Written::Always || !record_json::unset(value);
    }
  };
  auto put = [&](const auto& m) {
    if (!written(m)) return;
    const auto& value = v.*(m.field);
    if constexpr (record_json::isOptional<std::remove_cvref_t<decltype(value)>>::value) {
      object.emplace_back(std::string(m.key), Codec::encode(*value));
    } else {
      object.emplace_back(std::string(m.key), Codec::encode(value));
    }
  };
  std::apply([&](const auto&... m) { object.reserve((std::size_t{0} + ... + std::size_t{written(m)})); }, members);
  std::apply([&](const auto&... m) { (put(m), ...); }, members);
}

// Reads the members in table order and stops at the first failure. Members
// the object lacks are left as they are. The object's keys are summarised
// once, so each member it lacks costs one look-up rather than a pass over
// every member.
template <class Codec, class Record, class... Members>
Status ReadMembers(const Json& j, Record& out, const std::tuple<Members...>& members) {
  const FieldScope scope(j);
  Status result;
  std::apply([&](const auto&... m) { (void)((result = Codec::read(j, m.key, out.*(m.field))) && ...); }, members);
  return result;
}

}  // namespace corvel::core
