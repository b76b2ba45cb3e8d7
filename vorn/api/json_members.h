#ifndef VORN_API_JSON_MEMBERS_H_
#define VORN_API_JSON_MEMBERS_H_

// Reading a JSON request body as the argument collection needs it: the members of the first
// JSON value, which must be an object, each with its raw JSON text. Pure; thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::api::jsonbody {

struct JSONMembers {
  // Member names decoded, values as their raw JSON text, in body order.
  std::vector<std::pair<std::string, std::string_view>> members;
  bool empty_body = false;  // nothing but white space: no value, no failure
  std::string error;        // set when the first value is not a readable JSON object
};

// Reads the first JSON value of `body` (anything after it is not looked at). The views point
// into `body`.
JSONMembers ReadJSONMembers(std::string_view body);

// As ReadJSONMembers, but hands each member to `visit` as it is found instead of listing
// them, so that a body of a million members costs no list beside what the caller builds.
// Members are visited only once the whole value has been checked; `members` stays empty.
JSONMembers VisitJSONMembers(
    std::string_view body,
    const std::function<void(std::string name, std::string_view raw)>& visit);

// The texts a member's raw JSON stands for: a string gives itself, null the empty text, an
// array of strings and nulls its texts in order ([] none), anything else its raw text.
std::vector<std::string> MemberTexts(std::string_view raw);

}  // namespace vorn::api::jsonbody

#endif  // VORN_API_JSON_MEMBERS_H_
