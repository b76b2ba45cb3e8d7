#ifndef PLATFORM_URL_H_
#define PLATFORM_URL_H_

// URL query and form encoding (application/x-www-form-urlencoded).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Percent-encodes `s` for use as a query key or value: ASCII letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// One form field; a key may appear several times.
using FormField = std::pair<std::string, std::string>;

// Encodes the fields as "k1=v1&k2=v2": keys in ascending byte order (fields that share a key
// keep their given order), keys and values escaped with QueryEscape. No fields give "".
std::string EncodeForm(std::vector<FormField> fields);

}  // namespace platform

#endif  // PLATFORM_URL_H_
