// The request pipeline of an endpoint. One request runs through it on its connection's
// thread: the cross-origin policy, the handler choice (HEAD, OPTIONS and unserved methods are
// answered here), the trace start, the language, then, under the request trap, argument
// collection and the action chain. Whatever is raised from the argument step on stops at the
// trap: a raised reply is sent as the answer, any other failure is reported on standard error
// and answered with a code 500 reply whose fixed message carries nothing of the failure.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "trisk/trisk.h"
#include "vorn/api/api.h"
#include "vorn/api/responser.h"
#include "vorn/arg/args.h"
#include "vorn/internal/language.h"
#include "vorn/internal/panic.h"
#include "vorn/internal/printer.h"
#include "vorn/trace.h"

namespace vorn::api {
namespace {

// HEAD to an endpoint without a HEAD handler: the methods it serves, nothing else.
void AnswerHead(const std::map<std::string, handler::Handler>& handlers,
                platform::http::ResponseWriter& w) {
  std::string allow;
  for (const auto& [method, h] : handlers) {  // the map keeps byte order
    if (method == "*") continue;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  w.header().Set("Date", platform::http::FormatHTTPDate(
                             std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  w.header().Set("Allow", allow);
  w.WriteHeader(200);
}

void AnswerMethodNotAllowed(platform::http::ResponseWriter& w) {
  platform::http::Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(405);
  w.Write("Method Not Allowed\n");
}

}  // namespace

void API::ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::call_once(init_, [this] {
    if (!corsProc_) corsProc_ = cors::GlobalPolicy();
  });
  if (corsProc_) corsProc_(w, r);

  const handler::Handler* h = nullptr;
  if (auto it = handlers_.find(r.method); it != handlers_.end()) h = &it->second;
  if (h == nullptr && r.method == "HEAD" && !handlers_.empty()) {
    AnswerHead(handlers_, w);
    return;
  }
  if (h == nullptr) {
    if (auto it = handlers_.find("*"); it != handlers_.end()) h = &it->second;
  }
  if (h == nullptr) {
    // An OPTIONS request keeps whatever the cross-origin policy answered.
    if (r.method != "OPTIONS") AnswerMethodNotAllowed(w);
    return;
  }

  TraceContext* trace = ApiOnEnter(r, endPoint_);
  const std::string language = internal::MatchPreferredLanguage(r);
  // The printer belongs to this request alone: it goes to its argument set and replies only.
  const internal::PrinterPtr printer = internal::NewPrinter(language);
  w.header().Set("Content-Language", language);

  responser wrapped(w);
  arg::Args* args = arg::Acquire();
  args->WithLocalizer(printer);

  std::optional<internal::Reply> reply;
  // The request trap. A raised reply is the answer and is sent; any other failure is turned
  // into an error (with the frames of its raise) by the same conversion trisk's trap uses.
  platform::StackTrace frames;
  const trisk::Error failure = trisk::internal::RunTrapped(
      [&] {
        try {
          reply = parseArgs(r, *h, *args);
          if (reply) {
            reply->WithLocalizer(printer);
            reply->Emit(w);
          } else {
            if (trace != nullptr) trace->Args = args;
            reply = h->Exec(*args, wrapped, r);
          }
        } catch (internal::RaisedReply& rr) {
          reply = std::move(rr.reply());
          reply->WithLocalizer(printer);
          if (reply->Code() == 501) {
            h->TryServeMock(w, *reply);
          } else {
            reply->Emit(w);
          }
        }
      },
      frames);
  if (failure) {
    reply = h->HandlePanic(w, failure, frames);
  } else if (!reply) {
    reply = wrapped.Reply();
  }
  // The exit hook is the service's code and nothing above ServeHTTP catches: what it raises
  // is reported by trisk's trap and ends here.
  trisk::Catch([&] { ApiOnExit(r, reply); });
  args->Release();
}

}  // namespace vorn::api
