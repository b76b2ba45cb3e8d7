#include "vorn/internal/language.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/thread_owned.h"
#include "platform/unicode.h"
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
  // Bumped under mu after each store to matcher. Loading the shared pointer takes a lock
  // that every request thread contends for, so requests load it only when this has moved.
  std::atomic<std::uint64_t> generation{0};
};

// The matcher as last seen by this thread, and its answer for the last preference list:
// a connection sends the same "Accept-Language" on every request, and the answer depends on
// nothing else. Touched by its own thread only.
struct ThreadMatch {
  std::uint64_t generation = 0;  // 0: nothing loaded yet; the registry starts at 1
  std::shared_ptr<const Matcher> matcher;
  bool answered = false;  // accept and tag hold an answer of matcher
  std::string accept;
  std::string tag;
};

// The tag of this thread's last printer and the tag its printer got: parsing the tag is the
// costly part, and a connection keeps asking for the same language.
struct LastPrinter {
  std::string asked;
  std::string given;
  bool has = false;
};

ThreadMatch& ThisThreadMatch() {
  static platform::ThreadOwned<ThreadMatch> matches;
  return matches.Get();
}

const Matcher* CurrentMatcher(Registry& r) {
  ThreadMatch& t = ThisThreadMatch();
  const std::uint64_t generation = r.generation.load(std::memory_order_acquire);
  if (generation != t.generation) {
    t.matcher = r.matcher.load();
    t.generation = generation;
    t.answered = false;
  }
  return t.matcher.get();
}

void RegisterDefaults(Registry& r);

// Whether accept is an "Accept-Language" list as a whole: comma-separated items (empty ones
// allowed), each a well-formed language tag or "*", optionally followed by ";q=" and a weight
// from 0 to 1. The matcher would skip a malformed item and match the rest; a list with one is
// not a list the client meant, so it gets the fallback like any unparsable text. A tag ICU
// could not allocate for says nothing about the list: false, with ec set.
bool IsAcceptList(std::string_view accept, UErrorCode& ec) {
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const std::string item = platform::TrimSpace(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (item.empty()) continue;
    std::string tag = item;
    if (const std::size_t semi = item.find(';'); semi != std::string::npos) {
      tag = platform::TrimSpace(std::string_view(item).substr(0, semi));
      const std::string weight_item = platform::TrimSpace(std::string_view(item).substr(semi + 1));
      std::string_view weight = weight_item;
      if (!weight.starts_with("q=")) return false;
      weight.remove_prefix(2);
      if (weight.empty() || weight.size() > 5 ||
          weight.find_first_not_of("0123456789.") != std::string_view::npos) {
        return false;
      }
      const double q = std::strtod(std::string(weight).c_str(), nullptr);
      if (weight.front() == '.' || weight.back() == '.' || q < 0 || q > 1) return false;
    }
    if (tag == "*") continue;
    if (tag.empty() || tag.find('_') != std::string::npos) return false;
    UErrorCode tag_ec = U_ZERO_ERROR;
    icu::Locale::forLanguageTag(tag, tag_ec);
    if (tag_ec == U_MEMORY_ALLOCATION_ERROR) ec = tag_ec;
    if (U_FAILURE(tag_ec)) return false;
  }
  return true;
}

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
  r.generation.fetch_add(1, std::memory_order_release);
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

platform::Status PrepareLanguageMatcher() {
  const std::shared_ptr<const Matcher> m = TheRegistry().matcher.load();
  if (m == nullptr || !m->matcher) return platform::Fail("icu: cannot build the language matcher");
  // One match of the kinds requests ask for, so that the locale data behind them is loaded
  // now: ICU keeps the failure of a first load as its answer for the rest of the process.
  // The data for tags with "-u-" keywords (some 800 kB resident) is left to the first such
  // tag: a station at rest stays small, and only those rare tags depend on it.
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Locale* best = m->matcher->getBestMatchForListString("zh-CN, en-US;q=0.8", ec);
  if (U_SUCCESS(ec) && best != nullptr) (void)best->toLanguageTag<std::string>(ec);
  if (U_FAILURE(ec)) {
    return platform::Fail(std::string("icu: cannot match languages: ") + u_errorName(ec));
  }
  return platform::Status();
}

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
  if (accept.empty()) return kFallbackLanguage;
  const Matcher* m = CurrentMatcher(TheRegistry());
  if (m == nullptr || !m->matcher) return kFallbackLanguage;
  ThreadMatch& t = ThisThreadMatch();
  if (t.answered && t.accept == accept) return t.tag;
  std::string tag = kFallbackLanguage;
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Locale* best =
      IsAcceptList(accept, ec) ? m->matcher->getBestMatchForListString(accept, ec) : nullptr;
  if (U_SUCCESS(ec) && best != nullptr) {
    std::string best_tag = best->toLanguageTag<std::string>(ec);
    if (U_SUCCESS(ec) && !best_tag.empty()) tag = std::move(best_tag);
  }
  // A match that failed (ICU could not allocate) is this request's fallback only; kept, it
  // would answer the connection's later requests too.
  if (U_FAILURE(ec)) return tag;
  t.accept = std::move(accept);
  t.tag = tag;
  t.answered = true;
  return tag;
}

PrinterPtr NewPrinter(std::string_view tag) {
  static platform::ThreadOwned<LastPrinter> last_printers;
  LastPrinter& last = last_printers.Get();
  if (!last.has || tag != last.asked) {
    UErrorCode ec = U_ZERO_ERROR;
    // Strict parsing: a tag ICU would have to guess at is not a language we announced.
    icu::Locale loc = icu::Locale::forLanguageTag(tag, ec);
    const bool readable =
        !tag.empty() && U_SUCCESS(ec) && !loc.isBogus() && loc.getLanguage()[0] != '\0';
    last.asked.assign(tag);
    last.given = readable ? std::string(tag) : std::string(kFallbackLanguage);
    last.has = true;
  }
  return std::make_shared<const Printer>(last.given);
}

}  // namespace vorn::internal
