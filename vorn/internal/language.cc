#include "vorn/internal/language.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/url.h"
#include "vorn/internal/printer.h"

namespace vorn::internal {
namespace {

// ICU's matcher over the supported locales. The locales live here because a match result
// points at them.
struct Matcher {
  std::vector<icu::Locale> supported;
  std::unique_ptr<icu::LocaleMatcher> matcher;  // null when it could not be built
};

struct Registry {
  std::mutex mu;                            // held while registering and rebuilding
  std::map<std::string, Catalog> catalogs;  // guarded by mu
  // Replaced whole under mu; read by requests without mu.
  std::atomic<std::shared_ptr<const Matcher>> matcher;
};

void RegisterDefaults(Registry& r);

Registry& TheRegistry() {
  static Registry* const registry = [] {
    auto* r = new Registry;
    RegisterDefaults(*r);
    return r;
  }();
  return *registry;
}

// Caller holds r.mu.
void RebuildLocked(Registry& r, const std::optional<std::string>& default_tag) {
  auto m = std::make_shared<Matcher>();
  std::vector<std::string> tags;
  if (default_tag) tags.push_back(*default_tag);
  for (const auto& [tag, catalog] : r.catalogs) tags.push_back(tag);
  for (const std::string& tag : tags) {
    UErrorCode ec = U_ZERO_ERROR;
    icu::Locale loc = icu::Locale::forLanguageTag(tag, ec);
    if (U_SUCCESS(ec)) m->supported.push_back(loc);
  }
  UErrorCode ec = U_ZERO_ERROR;
  icu::LocaleMatcher::Builder builder;
  builder.setSupportedLocales(m->supported.begin(), m->supported.end());
  // No default: "no match" must be visible so that English can take its place.
  builder.setNoDefaultLocale();
  icu::LocaleMatcher built = builder.build(ec);
  if (U_SUCCESS(ec)) m->matcher = std::make_unique<icu::LocaleMatcher>(std::move(built));
  r.matcher.store(std::move(m));
}

void RegisterLocked(Registry& r, std::string_view tag, Catalog catalog) {
  r.catalogs[std::string(tag)] = std::move(catalog);
  RebuildLocked(r, std::nullopt);
}

void RegisterDefaults(Registry& r) {
  std::lock_guard<std::mutex> lock(r.mu);
  RegisterLocked(r, "zh-Hans", SimplifiedChineseCatalog());
}

}  // namespace

void registerLanguage(std::string_view tag, Catalog catalog) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  RegisterLocked(r, tag, std::move(catalog));
}

void updateLangaugeMatcher(const std::optional<std::string>& default_tag) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  RebuildLocked(r, default_tag);
}

std::optional<Catalog> LookupCatalog(std::string_view tag) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.catalogs.find(std::string(tag));
  if (it == r.catalogs.end()) return std::nullopt;
  return it->second;
}

std::string MatchPreferredLanguage(const platform::http::Request& req) {
  std::string accept = req.header.Get("Accept-Language");
  // Pairs the query parser cannot decode are simply not offered as an override.
  for (platform::QueryPair& pair : platform::ParseQuery(req.raw_query).pairs) {
    if (pair.first != kLanguageOverrideName) continue;
    if (!pair.second.empty()) accept = std::move(pair.second);
    break;
  }
  const std::shared_ptr<const Matcher> m = TheRegistry().matcher.load();
  if (accept.empty() || !m || !m->matcher) return kFallbackLanguage;
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Locale* best = m->matcher->getBestMatchForListString(accept, ec);
  if (U_FAILURE(ec) || best == nullptr) return kFallbackLanguage;
  ec = U_ZERO_ERROR;
  std::string tag = best->toLanguageTag<std::string>(ec);
  if (U_FAILURE(ec) || tag.empty()) return kFallbackLanguage;
  return tag;
}

PrinterPtr NewPrinter(std::string_view tag) {
  UErrorCode ec = U_ZERO_ERROR;
  // Strict parsing: a tag ICU would have to guess at is not a language we announced.
  icu::Locale loc = icu::Locale::forLanguageTag(tag, ec);
  if (tag.empty() || U_FAILURE(ec) || loc.isBogus() || std::string(loc.getLanguage()).empty()) {
    return std::make_shared<const Printer>(kFallbackLanguage);
  }
  return std::make_shared<const Printer>(std::string(tag));
}

}  // namespace vorn::internal
