// URL-encoded form bodies; the media-type and multipart halves live beside this file.

#include "platform/http/form.h"

#include <iterator>
#include <string_view>

namespace platform::http {

ParsedQuery ParseUrlencodedForm(std::string_view body, std::string_view raw_query) {
  ParsedQuery form;
  if (body.size() > kMaxUrlencodedBody) {
    form.error = "http: POST too large";
  } else {
    form = ParseQuery(body);
  }
  ParsedQuery query = ParseQuery(raw_query);
  if (form.error.empty()) form.error = std::move(query.error);
  form.pairs.insert(form.pairs.end(), std::make_move_iterator(query.pairs.begin()),
                    std::make_move_iterator(query.pairs.end()));
  return form;
}

}  // namespace platform::http
