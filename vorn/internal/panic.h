#ifndef VORN_INTERNAL_PANIC_H_
#define VORN_INTERNAL_PANIC_H_

// What the request trap needs: the trap reply function, the failure log hook that reports a
// trapped failure, and the exception that carries a raised reply through the request.

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/stacktrace.h"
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

// Receives the report of a failure trapped in a request: the failure's text and its
// call-trace entries "(file:line) function", innermost first.
using FailureLogHook =
    std::function<void(const std::string& text, const std::vector<std::string>& trace)>;

// Replaces the hook (nullptr restores the default, which writes the text and then one
// "- <entry>" line per entry to standard error, a write per line). Returns the previous hook.
// Meant for start-up and tests; reports running at the time finish with the hook they took.
FailureLogHook SetFailureLogHook(FailureLogHook hook);

// Hands a report to the current hook. Thread-safe.
void LogFailure(const std::string& text, const std::vector<std::string>& trace);

// The root directory of the platform library's sources followed by "/", fixed at build time
// and cleaned of redundant separators; frames whose source file lies below it are left out
// of failure reports.
const std::string& PlatformSourceRoot();

// The call-trace entries of a failure report: runtime frames, the raise machinery and frames
// of the platform library left out.
std::vector<std::string> FailureTrace(const platform::StackTrace& trace);

// Thrown by vorn::RaiseReply; the request trap sends the reply as the answer. A raised reply
// is an answer, not a failure, so it is a type of its own rather than a trisk raise.
// Trapped anywhere else (a trisk::Catch inside an action), it stands for an error whose text
// is Reply::Error of the reply ("HTTP/404 camera 7 unknown").
class RaisedReply : public std::exception {
 public:
  explicit RaisedReply(Reply reply) : reply_(std::move(reply)), text_(reply_.Error()) {}
  Reply& reply() noexcept { return reply_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Reply reply_;
  std::string text_;
};

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_PANIC_H_
