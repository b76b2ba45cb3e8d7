#ifndef VORN_INTERNAL_PANIC_H_
#define VORN_INTERNAL_PANIC_H_

#include <functional>

#include "platform/http/http.h"
#include "trisk/trisk.h"
#include "vorn/internal/reply.h"

namespace vorn::internal {

// A trap reply function: answers a failure raised in a request and gives back the reply sent.
using PanicHandler = std::function<Reply(platform::http::ResponseWriter&, const trisk::Error&)>;

// The fixed message of a trapped failure.
inline constexpr char kTechnicalIssueMessage[] =
    "Request failed due to a technical issue. Please retry later or contact support.";

// The default trap reply: code 500, the empty text as data and the fixed message, printed in
// the language of the response's "Content-Language" (English when it cannot be read). The
// raised value's text never reaches the client.
Reply ApiPanicHandler(platform::http::ResponseWriter& w, const trisk::Error& raised);

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_PANIC_H_
