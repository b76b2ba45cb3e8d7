// URL-encoded form bodies; the media-type and multipart halves live beside this file.

#include "platform/http/form.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::http {

// The query is visited even when the body is too large or fails to decode, so its pairs still
// reach `visit`; the body's error wins over the query's.
std::string VisitUrlencodedForm(std::string_view body, std::string_view raw_query,
                                const std::function<void(std::string, std::string)>& visit) {
  std::string error =
      body.size() > kMaxUrlencodedBody ? "http: POST too large" : VisitQuery(body, visit);
  std::string query_error = VisitQuery(raw_query, visit);
  return error.empty() ? query_error : error;
}

// The pairs collected before an error are kept alongside it.
ParsedQuery ParseUrlencodedForm(std::string_view body, std::string_view raw_query) {
  ParsedQuery form;
  form.error = VisitUrlencodedForm(body, raw_query, [&form](std::string name, std::string value) {
    form.pairs.emplace_back(std::move(name), std::move(value));
  });
  return form;
}

}  // namespace platform::http
