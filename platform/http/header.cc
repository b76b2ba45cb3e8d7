// Header fields, requests and function handlers.

#include <algorithm>
#include <utility>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {
namespace internal {
namespace {

// Accepts ASCII letters, digits and the fifteen listed punctuation marks. Space, colon, control
// bytes and bytes from 128 up are rejected.
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// An empty key is never valid.
bool ValidHeaderKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

// An invalid key comes back unchanged. Otherwise the first letter and each letter after a '-' are
// upper-cased and the rest lower-cased, so "content-TYPE" becomes "Content-Type".
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  if (!ValidHeaderKey(key)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace internal

namespace {

using Field = std::pair<std::string, std::vector<std::string>>;

// Binary search over fields_, which stays sorted by canonical key; returns end() when the key is
// absent.
std::vector<Field>::const_iterator Find(const std::vector<Field>& fields, const std::string& key) {
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const Field& f, const std::string& k) { return f.first < k; });
  if (it != fields.end() && it->first == key) return it;
  return fields.end();
}

// Builds the value list in place: a braced list would construct the value and then copy it.
void InsertField(std::vector<Field>& fields, std::vector<Field>::iterator at, std::string key,
                 std::string_view value) {
  std::vector<std::string> values;
  values.emplace_back(value);
  fields.insert(at, Field(std::move(key), std::move(values)));
}

}  // namespace

// Replaces every value under the key with one. A new key is inserted at its lower_bound position,
// which keeps fields_ sorted.
void Header::Set(std::string_view key, std::string_view value) {
  std::string k = internal::CanonicalKey(key);
  auto it = std::lower_bound(fields_.begin(), fields_.end(), k,
                             [](const Field& f, const std::string& s) { return f.first < s; });
  if (it != fields_.end() && it->first == k) {
    // Reuses the first value's storage rather than building a temporary to copy from.
    it->second.resize(1);
    it->second.front().assign(value);
  } else {
    InsertField(fields_, it, std::move(k), value);
  }
}

// Appends in arrival order, so a repeated field keeps its values in the order they were added.
void Header::Add(std::string_view key, std::string_view value) {
  std::string k = internal::CanonicalKey(key);
  auto it = std::lower_bound(fields_.begin(), fields_.end(), k,
                             [](const Field& f, const std::string& s) { return f.first < s; });
  if (it != fields_.end() && it->first == k) {
    it->second.emplace_back(value);
  } else {
    InsertField(fields_, it, std::move(k), value);
  }
}

// Removes the key together with all of its values.
void Header::Del(std::string_view key) {
  auto it = Find(fields_, internal::CanonicalKey(key));
  if (it != fields_.end()) fields_.erase(it);
}

// A missing key and an empty first value both give "", so callers that need to tell them apart use
// Has.
std::string Header::Get(std::string_view key) const {
  auto it = Find(fields_, internal::CanonicalKey(key));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

// The pointer refers into the fields_ vector, so a later Set, Add or Del that inserts or erases
// can invalidate it.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = Find(fields_, internal::CanonicalKey(key));
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view key) const {
  return Find(fields_, internal::CanonicalKey(key)) != fields_.end();
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& Header::Fields() const {
  return fields_;
}

// Linear scan that returns the first matching name, or "" when none matches.
std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

namespace {

// Adapts a plain function to the Handler interface; ServeHTTP forwards both arguments unchanged.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) {
  return std::make_shared<FuncHandler>(std::move(f));
}

}  // namespace platform::http
