#ifndef PLATFORM_JSON_H_
#define PLATFORM_JSON_H_

// The one way the service writes JSON documents that browsers may read: the characters
// "<", ">" and "&" inside texts are written as \u003c, \u003e and \u0026 (and U+2028, U+2029
// as \u2028, \u2029) so a document can never be taken for markup; invalid UTF-8 in a text is
// written as U+FFFD. Object members come out sorted by key (nlohmann::json keeps them so), or
// in insertion order for nlohmann::ordered_json: the form of a record whose fields have a
// fixed order.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Writes `value` compactly (indent 0) or with each member and element on a line of its own,
// indented by `indent` spaces per level (empty objects and lists stay {} and []).
// Fails for a number that JSON cannot carry (NaN, infinities) with
// "json: unsupported value: <the number>". The ordered form keeps members in insertion order.
Result<std::string> WriteJSON(const nlohmann::json& value, int indent);
Result<std::string> WriteJSON(const nlohmann::ordered_json& value, int indent);

// Takes a value apart from its leaves up, allocating nothing, and leaves an empty container or
// a scalar. nlohmann's destructor allocates a stack to take nested values apart and may not
// throw, so a nested value destroyed while memory is short (at the end of its scope, or while an
// exception unwinds) ends the process; a dismantled one is destroyed without allocating.
template <class Json>
void Dismantle(Json& value) noexcept {
  if (auto* array = value.template get_ptr<typename Json::array_t*>()) {
    for (Json& item : *array) Dismantle(item);
    array->clear();
  } else if (auto* object = value.template get_ptr<typename Json::object_t*>()) {
    for (auto& member : *object) Dismantle(member.second);
    object->clear();
  }
}

// Dismantles a value when the scope ends, so that a value being built is not destroyed whole
// when an allocation fails on the way. A value moved away by then is null and left alone.
template <class Json>
class DismantleOnExit {
 public:
  explicit DismantleOnExit(Json& value) : value_(value) {}
  DismantleOnExit(const DismantleOnExit&) = delete;
  DismantleOnExit& operator=(const DismantleOnExit&) = delete;
  ~DismantleOnExit() { Dismantle(value_); }

 private:
  Json& value_;
};

namespace internal {

// Copies `from` into the null value `to`, container by container, so that a copy cut short by a
// failed allocation leaves a value that Dismantle can take apart.
template <class Json>
void CopyInto(const Json& from, Json& to) {
  if (const auto* array = from.template get_ptr<const typename Json::array_t*>()) {
    to = Json::array();
    auto& items = *to.template get_ptr<typename Json::array_t*>();
    items.reserve(array->size());
    for (const Json& item : *array) CopyInto(item, items.emplace_back());
  } else if (const auto* object = from.template get_ptr<const typename Json::object_t*>()) {
    to = Json::object();
    auto& members = *to.template get_ptr<typename Json::object_t*>();
    // The members of an ordered object lie in a list, which copies them whole as it grows (a
    // member's constant key cannot be moved): it gets its room first.
    if constexpr (requires { members.reserve(object->size()); }) members.reserve(object->size());
    for (const auto& [key, value] : *object) CopyInto(value, members[key]);
  } else {
    to = from;  // a scalar: a text at most, which goes whole
  }
}

}  // namespace internal

// Copies a value. nlohmann's copy destroys what it has built whole when an allocation fails
// halfway, which ends the process (see Dismantle); this one takes it apart and raises the
// failure (std::bad_alloc).
template <class Json>
Json CopyJSON(const Json& from) {
  Json to;
  try {
    internal::CopyInto(from, to);
  } catch (...) {
    Dismantle(to);
    throw;
  }
  return to;
}

// Reads one JSON document (the whole input). Fails with the reader's message when the input is
// not one JSON value, or with "json: exceeded max depth" when arrays and objects nest more than
// 1000 deep (such values could not be copied or written safely). What a failed read had built
// is taken apart; a shortage raises std::bad_alloc, as any allocation does, rather than pass for
// input that is not JSON. The value read is the caller's to take apart (Dismantle).
Result<nlohmann::json> ReadJSON(std::string_view text);

}  // namespace platform

#endif  // PLATFORM_JSON_H_
