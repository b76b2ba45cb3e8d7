#ifndef VORN_INTERNAL_QUERY_H_
#define VORN_INTERNAL_QUERY_H_

// Reading a URL query string ("a=1&b=x+y"): items split at "&", names and values
// percent-decoded with "+" as a space. An item holding ";" or a bad escape is dropped, as are
// empty items. Pure functions; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::internal {

// Decodes "%XX" escapes and "+"; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// The first value of the item named `name` (after decoding), if there is one.
std::optional<std::string> FirstQueryValue(std::string_view raw_query, std::string_view name);

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_QUERY_H_
