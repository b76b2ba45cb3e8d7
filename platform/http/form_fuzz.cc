// Content-Type values and multipart bodies as a client may send them. The first line of the
// input is the Content-Type, the rest the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view content_type = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  (void)platform::http::ParseMediaType(content_type);
  (void)platform::http::ParseUrlencodedForm(body, content_type);
  const auto form = platform::http::ParseMultipartRequest(content_type, body, 1 << 16);
  if (form.ok()) {
    for (const auto& part : form->parts) {
      // Part bodies are views into the body, never past it.
      if (part.body.data() < body.data() ||
          part.body.data() + part.body.size() > body.data() + body.size()) {
        std::abort();
      }
      if (part.is_file && (part.filename.find('/') != std::string_view::npos ||
                           part.filename == ".." || part.filename.empty())) {
        std::abort();
      }
    }
  }
  return 0;
}
