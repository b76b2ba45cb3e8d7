/*
 * Builds a test station: a private router carrying endpoints whose actions cover each way an
 * action can end, served by a loopback test server. The constructor installs an allow-all CORS
 * policy and swaps in a failure log hook and a trace exit hook that append to the mutex-guarded
 * Captured lists, keeping the previous hooks. The destructor stops the server first and only then
 * restores those hooks, so no request can reach a hook that refers to a destroyed Station. Every
 * action is wrapped so that it bumps the shared run counter before it runs. Call writes one raw
 * HTTP/1.1 request on a new connection and reads the response, and Document parses a response body
 * as JSON.
 */
#include "vorn/api/serve_test_support.h"

#include <cstdint>
#include <string>
#include <utility>

#include "trisk/trisk.h"
#include "vorn/api/api.h"
#include "vorn/cors/cors.h"
#include "vorn/handler/handler.h"
#include "vorn/internal/key.h"
#include "vorn/param/param.h"
#include "vorn/register.h"
#include "vorn/reply.h"

namespace vorn::testing {

namespace pump {

// __LINE__ plus 3 is the line of the trisk::Assert call below, so tests can match the reported
// raise site against it. Adding or removing lines between here and the Assert changes which line
// it names.
const int kRaiseLine = __LINE__ + 3;
// Expanded inline in every build.
[[gnu::always_inline]] inline void CheckPressure(int bar) {
  // Raises with the formatted text when bar is 10 or more, so Prime(12) yields "pressure 12 bar
  // too high".
  trisk::Assert(bar < 10, "pressure %d bar too high", bar);
}

// Kept out of line so that it shows as a frame of its own in the failure trace, with CheckPressure
// expanded into it.
[[gnu::noinline]] void Prime(int bar) {
  CheckPressure(bar);
  asm volatile("");  // keeps the call from being the last instruction
}

}  // namespace pump

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Answers with the declared "id" values, what arg::Get reads for "id" and "other", and the
// whole argument set.
ActionResult Echo(arg::Args& args, ResponseWriter&, Request&) {
  internal::Reply reply = vorn::Reply(200);
  // Get reads only the first value and gives 0 for an absent name, so "get_other" stays 0 because
  // no endpoint declares "other". An extra of that name is not read. "args" is String()'s JSON
  // text parsed back into a document.
  reply.WithData(nlohmann::json{{"ids", arg::Gets<std::int64_t>(args, "id")},
                                {"get_id", arg::Get<std::int64_t>(args, "id")},
                                {"get_other", arg::Get<std::int64_t>(args, "other")},
                                {"args", nlohmann::json::parse(args.String())}});
  return reply;
}

// Answers with the declared "id" values and the size in bytes of each value of every other
// argument: a large body is measured, not sent back.
ActionResult Sizes(arg::Args& args, ResponseWriter&, Request&) {
  nlohmann::json sizes = nlohmann::json::object();
  // Extras is nullptr when none were stored, and "sizes" then stays an empty object.
  if (const internal::Values* extras = args.Extras()) {
    for (const auto& [name, values] : *extras) {
      nlohmann::json& of = sizes[name] = nlohmann::json::array();
      // Each value contributes only its length, so a value "abc" is listed as 3.
      for (const std::string& v : values) of.push_back(v.size());
    }
  }
  internal::Reply reply = vorn::Reply(200);
  reply.WithData(
      nlohmann::json{{"ids", arg::Gets<std::int64_t>(args, "id")}, {"sizes", std::move(sizes)}});
  return reply;
}

}  // namespace

Station::Station() {
  // Endpoints adopt the global policy at their first request; each Station's are new.
  cors::SetGlobalPolicy(cors::AllowAll());
  // The previous hook is kept so the destructor can put it back. The lock keeps the shared lists
  // consistent for Captured's other readers.
  old_failure_hook_ = internal::SetFailureLogHook(
      [this](const std::string& text, const std::vector<std::string>& trace) {
        std::lock_guard<std::mutex> lock(captured.mu);
        captured.failures.push_back({text, trace});
      });
  // The reply fields keep their defaults (code 0, had_reply false) when the trace ended without a
  // reply.
  old_exit_hook_ = SetTraceExitHook([this](TraceContext& c) {
    Captured::Ended e;
    e.route = c.Route;
    if (c.Reply) {
      e.had_reply = true;
      e.code = c.Reply->Code();
      e.raw = c.Reply->IsRaw();
      e.mime = c.Reply->MimeType();
      e.mesg = c.Reply->Mesg();
    }
    std::lock_guard<std::mutex> lock(captured.mu);
    captured.ended.push_back(std::move(e));
  });

  // The wrapper holds its own copy of the action, and every call through it is counted in runs
  // before the action runs.
  auto counted = [this](Action a) -> Action {
    return [this, a](arg::Args& args, ResponseWriter& w, Request& r) {
      ++runs;
      return a(args, w, r);
    };
  };
  // Registers only on this Station's router_, with the handlers given for that pattern.
  auto on = [&](const char* pattern, auto... handlers) {
    Register(api::New(pattern)->WithHandlers(handlers...), {&router_});
  };

  // GET and DELETE on /x share the same action, each through its own counting wrapper.
  on("/x", handler::GET().WithActions(counted(Echo)), handler::DELETE().WithActions(counted(Echo)));
  on("/x/{id}",
     handler::GET().WithParams(param::New<std::int64_t>("id")).WithActions(counted(Echo)));
  on("/post",
     handler::New("POST").WithParams(param::New<std::int64_t>("id")).WithActions(counted(Echo)));
  on("/post/sizes",
     handler::New("POST").WithParams(param::New<std::int64_t>("id")).WithActions(counted(Sizes)));
  on("/star", handler::New("*").WithActions(counted(Echo)));

  on("/act/raise", handler::GET().WithActions(counted([](arg::Args&, ResponseWriter&, Request&) {
    trisk::Assert(false, "camera table is corrupt");
    return ActionResult();
  })));
  on("/act/deep", handler::GET().WithActions(counted([](arg::Args&, ResponseWriter&, Request&) {
    // 12 is not below 10, so CheckPressure raises inside Prime, below the action's own frame.
    pump::Prime(12);
    return ActionResult();
  })));
  on("/act/number", handler::GET().WithActions(counted(
                        [](arg::Args&, ResponseWriter&, Request&) { return ActionResult(42); })));
  on("/act/error", handler::GET().WithActions(counted([](arg::Args&, ResponseWriter&, Request&) {
    // Exec sends the error text through "%s", so "%" and "%d" reach the client unchanged.
    return ActionResult(trisk::Error::New("disk 100% full (%d)"));
  })));
  // Has no actions, so Exec answers 501 "Not Implemented".
  on("/act/none", handler::GET());
  // Both actions hand their arguments on, so Exec runs past the end of the chain and answers 500
  // "action chain broken".
  on("/act/chain",
     handler::GET().WithActions(
         counted([](arg::Args& a, ResponseWriter&, Request&) { return ActionResult(a); }),
         counted([](arg::Args& a, ResponseWriter&, Request&) { return ActionResult(a); })));
  on("/act/self", handler::GET().WithActions(counted([](arg::Args&, ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(202);
    w.Write("own answer");
    return ActionResult(nullptr);
  })));
  on("/act/reply", handler::GET().WithActions(counted([](arg::Args&, ResponseWriter&, Request&) {
    internal::Reply teapot = vorn::Reply(418);
    teapot.WithHelp("node %d is brewing", 1234);
    // Raises with the 418 reply rather than returning it; the return below is not reached.
    vorn::RaiseReply(std::move(teapot));
    return ActionResult();
  })));

  on("/act/throw", handler::GET().WithActions(counted([](arg::Args&, ResponseWriter&, Request&) {
    // Throws a bare std::string instead of returning a result or raising through trisk.
    throw std::string("pump 100% stalled");
    return ActionResult();
  })));
  // What an action finds of its own trace context through the request.
  on("/act/trace/{id}",
     handler::GET()
         .WithParams(param::New<std::int64_t>("id"))
         .WithActions(counted([](arg::Args& args, ResponseWriter&, Request& r) {
           // Is nullptr when the request carries no trace context, and the reply then has no data.
           const TraceContext* t = GetTraceContext(r);
           internal::Reply reply = vorn::Reply(200);
           if (t == nullptr) return ActionResult(reply);
           // own_args and own_request compare addresses: each is true only when the context points
           // at this very argument set and request object.
           reply.WithData(nlohmann::json{{"span_name", t->SpanName},
                                         {"route", t->Route},
                                         {"own_args", t->Args == &args},
                                         {"own_request", t->Request == &r},
                                         {"id", arg::Get<std::int64_t>(args, "id")}});
           return ActionResult(reply);
         })));

  // The server is created last, so it serves only once every endpoint is on router_.
  server_ = std::make_unique<platform::http::testing::TestServer>(router_);
}

Station::~Station() {
  // The server is stopped before the hooks are restored, because its requests may still call the
  // lambdas that capture this.
  server_.reset();
  internal::SetFailureLogHook(std::move(old_failure_hook_));
  SetTraceExitHook(std::move(old_exit_hook_));
}

platform::http::testing::Response Station::Call(const std::string& method,
                                                const std::string& target, const std::string& extra,
                                                const std::string& body) {
  platform::http::testing::Conn conn(port());
  // The Host header is always sent. Each line in extra must end in CRLF, because extra is inserted
  // as it is, before the blank line.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  // A POST always gets Content-Length, even 0 for an empty body; a body "ab" adds "Content-Length:
  // 2". Other methods with no body send none.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  conn.Send(request);
  // Read is told whether the request was HEAD, whose response has headers but no body.
  return conn.Read(method == "HEAD");
}

nlohmann::json Document(const platform::http::testing::Response& r) {
  return nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}

}  // namespace vorn::testing
