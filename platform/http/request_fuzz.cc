// Bytes as a client may send them on one connection: requests are read one after another
// with the server's parser and limits, and each is routed through a router like the
// service's. Checks that a request comes out whole and consistent or is refused with a
// client-error status (an exception, such as a field too long to keep, ends the run), that
// a handler only ever sees a clean path its pattern matches, and that bodies give their
// memory back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/http/body_budget.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/request_parse.h"

namespace {

using platform::http::Header;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Router;
using platform::http::internal::ParseOutcome;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Keeps what a handler or the router answers; nothing goes anywhere.
class MemoryWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  std::error_code Write(std::string_view bytes) override {
    WriteHeader(200);
    body_.append(bytes);
    return {};
  }
  std::error_code WriteFile(int, std::uint64_t, std::uint64_t) override { return {}; }
  bool HeaderWritten() const override { return status_ != 0; }
  int status() const { return status_; }

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
};

// A handler that checks what the router hands it: a clean path under its own pattern.
void Expect(Router& router, const char* pattern, bool subtree, bool wildcard) {
  router.HandleFunc(pattern, [pattern, subtree, wildcard](ResponseWriter& w, Request& r) {
    Check(platform::http::internal::CleanPath(r.path) == r.path);
    const std::string_view p(pattern);
    if (subtree) {
      Check(r.path.starts_with(p));
    } else if (wildcard) {
      Check(r.path.starts_with("/api/vod/") && r.path.find('/', 9) == std::string::npos);
      Check(!r.PathValue("id").empty() && "/api/vod/" + r.PathValue("id") == r.path);
    } else {
      Check(r.path == p);
    }
    w.Write("ok");
  });
}

Router& TheRouter() {
  static Router* router = [] {
    auto* r = new Router();
    Expect(*r, "/", true, false);
    Expect(*r, "/vod/", true, false);
    Expect(*r, "/api/vod", false, false);
    Expect(*r, "/api/vod/{id}", false, true);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 64 && !in.empty(); ++i) {
    Request r;
    const ParseOutcome out = platform::http::internal::ParseRequest(in, &r);
    // Whatever became of the request, its body's share of the budget is back. One parse at a
    // time never exceeds the budget, so a 503 here would mean shares leaking.
    Check(platform::http::internal::ProcessBodyBudget().in_use() == 0);
    if (out.kind == ParseOutcome::Kind::kRefused) {
      Check(out.status == 400 || out.status == 413 || out.status == 431 || out.status == 501 ||
            out.status == 505);
      return 0;
    }
    if (out.kind == ParseOutcome::Kind::kIncomplete) return 0;
    Check(out.consumed > 0 && out.consumed <= in.size());
    Check(!r.method.empty() && r.proto_major == 1 && (r.proto_minor == 0 || r.proto_minor == 1));
    Check(r.body.size() <= platform::http::internal::kBodyLimit);
    Check(r.proto_minor == 0 || r.header.Has("Host"));
    Check(r.path.find('\0') == std::string::npos);
    if (r.path != "*") {
      Check(!r.path.empty() && r.path[0] == '/');
      MemoryWriter w;
      TheRouter().ServeHTTP(w, r);
      Check(w.status() != 0);
      if (w.status() == 301) Check(!w.header().Get("Location").empty());
    }
    if (!out.keep_alive) return 0;
    in.remove_prefix(out.consumed);
  }
  return 0;
}
