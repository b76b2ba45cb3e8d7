#ifndef PLATFORM_HTTP_FORM_H_
#define PLATFORM_HTTP_FORM_H_

// Request bodies as forms: the Content-Type media type, URL-encoded bodies and
// multipart/form-data bodies. Everything is parsed from a body already held in memory; the
// functions are pure and thread-safe, and failures come back as error texts, never thrown.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace platform::http {

// How much of a multipart body a form may hold, part headers and bodies together.
inline constexpr std::size_t kMaxFormMemory = 10485760;
// The largest URL-encoded body a form is read from.
inline constexpr std::size_t kMaxUrlencodedBody = 10485760;

// A parsed media type: type/subtype lower-cased, parameter names lower-cased, values with
// quoting and backslash escapes removed, in header order.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case), or nullptr.
  const std::string* Param(std::string_view name) const;
};

// Parses a Content-Type (or Content-Disposition) value as Go's mime.ParseMediaType does.
// Errors: "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after media subtype",
// "mime: invalid media parameter",
// "mime: duplicate parameter name". A trailing ";" is allowed.
Result<MediaType> ParseMediaType(std::string_view v);

// An application/x-www-form-urlencoded body followed by the request's query string: pairs of
// the body first, then those of the query, so a name's values list the body's before the
// query's. The error is the first of: "http: POST too large" (body over
// kMaxUrlencodedBody), the body's ParseQuery error, the query's ParseQuery error; the pairs
// that did decode are returned with it.
ParsedQuery ParseUrlencodedForm(std::string_view body, std::string_view raw_query);

// As ParseUrlencodedForm, but hands each pair to `visit` in the same order instead of listing
// them, and returns the error. A body over kMaxUrlencodedBody is not read at all.
std::string VisitUrlencodedForm(
    std::string_view body, std::string_view raw_query,
    const std::function<void(std::string name, std::string value)>& visit);

// One part of a multipart/form-data body. Views point into the body passed to the parser,
// which must outlive the form.
struct FormPart {
  std::string name;      // "name" of its Content-Disposition
  std::string filename;  // base name of "filename"; set only for file parts
  bool is_file = false;  // a "filename" parameter was present and not empty
  // Part headers in their order, keys in canonical form ("Content-Type").
  std::vector<std::pair<std::string, std::string>> header;
  std::string_view body;
};

struct MultipartForm {
  std::vector<FormPart> parts;  // only parts with a form-data name, in body order

  // The bodies of the non-file parts named `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
};

// Parses a multipart/form-data body with the given boundary. Preamble and epilogue are
// ignored. Errors (texts prefixed "multipart: "): no boundary line in the body, a part whose
// headers or body end without a closing boundary line, a malformed header line, and more than
// `max_memory` bytes of part headers and bodies ("multipart: message too large"; each part
// counts 400 bytes of bookkeeping besides).
Result<MultipartForm> ParseMultipartForm(std::string_view body, std::string_view boundary,
                                              std::size_t max_memory = kMaxFormMemory);

// The whole request step: checks that `content_type` is multipart/form-data ("request
// Content-Type isn't multipart/form-data") with a non-empty boundary ("no multipart boundary
// param in Content-Type"), then ParseMultipartForm.
Result<MultipartForm> ParseMultipartRequest(std::string_view content_type,
                                                 std::string_view body,
                                                 std::size_t max_memory = kMaxFormMemory);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_FORM_H_
