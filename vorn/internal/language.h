#ifndef VORN_INTERNAL_LANGUAGE_H_
#define VORN_INTERNAL_LANGUAGE_H_

// Reply language negotiation: the client's preferred languages (from "Accept-Language", or
// from the query item of empty name, "?=zh-Hans") are matched against the languages that have
// a message catalog; English when nothing matches.
//
// The catalog registry and the matcher are process-wide and set up on first use with the
// Simplified Chinese catalog. Registration takes the registry lock; matching is thread-safe
// and may run in any number of requests at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/result.h"

namespace vorn::internal {

// English format -> translation.
using Catalog = std::map<std::string, std::string>;

inline constexpr char kFallbackLanguage[] = "en";

// The name of the query item that overrides "Accept-Language": the empty name.
inline constexpr char kLanguageOverrideName[] = "";

// Sets up the registry and the matcher now and runs one match, so that no request is the
// first to load ICU's locale data; fails when the matcher cannot be had. Call at start-up.
platform::Status PrepareLanguageMatcher();

// Stores `catalog` under `tag` (replacing an earlier one) and rebuilds the matcher.
void registerLanguage(std::string_view tag, Catalog catalog);

// Replaces the matcher by one over `default_tag` (when given) followed by every registered tag.
void updateLangaugeMatcher(const std::optional<std::string>& default_tag);

// The BCP 47 text of the reply language of `r`: a registered tag the matcher picked, or "en".
std::string MatchPreferredLanguage(const platform::http::Request& r);

// A copy of the catalog registered under `tag`, if any. Catalogs are never handed to a printer.
std::optional<Catalog> LookupCatalog(std::string_view tag);

// The Simplified Chinese catalog registered at start-up.
const Catalog& SimplifiedChineseCatalog();

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_LANGUAGE_H_
