#ifndef PLATFORM_URL_H_
#define PLATFORM_URL_H_

// URL query and form encoding (application/x-www-form-urlencoded), and the decoding side:
// percent-decoding, query strings and URLs.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

// Percent-encodes `s` for use as a query key or value: ASCII letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// One form field; a key may appear several times.
using FormField = std::pair<std::string, std::string>;

// Encodes the fields as "k1=v1&k2=v2": keys in ascending byte order (fields that share a key
// keep their given order), keys and values escaped with QueryEscape. No fields give "".
std::string EncodeForm(std::vector<FormField> fields);

// ---------------------------------------------------------------------------------------------
// Decoding and parsing: percent-decoding, query strings and URLs, with Go's net/url rules and
// error texts, since those texts can reach clients and logs. Pure functions, thread-safe.

// Percent-decodes a query component: "%XX" (either case) becomes the byte, "+" a space. A "%"
// not followed by two hexadecimal digits fails with the text
//   invalid URL escape "%zz"
// quoting at most the three bytes from the "%".
Result<std::string> QueryUnescape(std::string_view s);

// As QueryUnescape, but "+" stays "+" (path segments).
Result<std::string> PathUnescape(std::string_view s);

// A query string's pairs in their order of appearance; a name may repeat.
using QueryPair = std::pair<std::string, std::string>;

struct ParsedQuery {
  std::vector<QueryPair> pairs;
  // Empty when every pair was taken. Otherwise "invalid semicolon separator in query" when
  // some pair held ";", else the escape error of the first pair that could not be decoded.
  std::string error;
};

// Splits `raw` at "&"; empty pieces are skipped; each piece splits at its first "=" (no "="
// gives an empty value) and both halves are decoded with QueryUnescape. A piece holding ";"
// or a bad escape is dropped and reported in `error`, while the other pairs are still
// returned: callers that treat the query as a whole fail on `error`, callers that take what
// they can use `pairs`.
ParsedQuery ParseQuery(std::string_view raw);

// As ParseQuery, but hands each pair to `visit` as it is decoded instead of listing them, so
// that a query of a million pairs costs no list beside what the caller builds. Returns the
// error ParseQuery would report.
std::string VisitQuery(std::string_view raw,
                       const std::function<void(std::string name, std::string value)>& visit);

// A request target split at its first "?": "/a/b?x=1" -> {"/a/b", "x=1", true}. Views into
// the argument.
struct SplitTarget {
  std::string_view path;
  std::string_view raw_query;
  bool has_query = false;
};
SplitTarget SplitRequestTarget(std::string_view target);

// A URL's parts, decoded where Go's url.URL decodes them.
struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // "mailto:x@y" -> "x@y"; then host and path stay empty
  bool has_user = false;
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_password = false;
  std::string host;      // "host" or "host:port", "[v6]:port"; %-escapes decoded
  std::string path;      // decoded
  std::string raw_query;  // as written, without "?"
  std::string fragment;  // decoded, without "#"
};

// Parses an absolute or relative URL like Go's url.Parse. Failures read
//   parse "<url>": <reason>
// with the URL quoted (as Quote does), for instance: missing protocol scheme,
// net/url: invalid control character in URL, invalid port ":x" after host,
// first path segment in URL cannot contain colon, missing ']' in host,
// invalid character " " in host name, net/url: invalid userinfo, invalid URL escape "%zz".
Result<URL> ParseURL(std::string_view raw);

}  // namespace platform

#endif  // PLATFORM_URL_H_
