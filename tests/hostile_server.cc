// A server for tests that need the HTTP layer in a process of its own, under limits that
// would disturb the test process itself. It serves:
//   /ok          "ok"
//   /rss         its resident memory in bytes (VmRSS)
//   /api/args    POST through the API framework: the arguments of the body are collected
//                (JSON, URL-encoded or multipart) and their count answered
// Options (all optional):
//   -nofile N           soft and hard open-file limit, set before the listener opens
//   -address-space N    address-space limit in bytes on top of what the process maps once
//                       it listens, as `ulimit -v` would set it
// Prints the port on a line of its own, then serves until killed; the server's error log goes
// to standard error.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/io.h"
#include "vorn/api/api.h"
#include "vorn/arg/args.h"
#include "vorn/handler/handler.h"
#include "vorn/register.h"
#include "vorn/reply.h"

namespace {

// A field of /proc/self/status in bytes ("VmRSS:  1234 kB"), or 0.
std::uint64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

bool SetLimit(int resource, std::uint64_t value) {
  rlimit limit{value, value};
  return ::setrlimit(resource, &limit) == 0;
}

void RegisterRoutes(platform::http::Router& router) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  router.HandleFunc("/ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  router.HandleFunc(
      "/rss", [](ResponseWriter& w, Request&) { w.Write(std::to_string(StatusBytes("VmRSS"))); });
  vorn::Register(vorn::api::New("/api/args")
                     ->WithHandlers(vorn::handler::New("POST").WithActions(
                         [](vorn::arg::Args& args, ResponseWriter&, Request&) {
                           const auto* extras = args.Extras();
                           vorn::internal::Reply reply = vorn::Reply(200);
                           reply.WithData(extras == nullptr ? 0 : extras->size());
                           return vorn::ActionResult(reply);
                         })),
                 {&router});
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t nofile = 0, address_space = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "-nofile") {
      nofile = value;
    } else if (name == "-address-space") {
      address_space = value;
    } else {
      std::fprintf(stderr, "hostile_server: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Before Listen: it raises the soft limit to the hard one, which must stay low.
  if (nofile != 0 && !SetLimit(RLIMIT_NOFILE, nofile)) {
    std::perror("hostile_server: setrlimit RLIMIT_NOFILE");
    return 2;
  }
  platform::http::Router router;
  RegisterRoutes(router);
  auto server = platform::http::Server::Listen("127.0.0.1", 0);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  if (address_space != 0 && !SetLimit(RLIMIT_AS, StatusBytes("VmSize") + address_space)) {
    std::perror("hostile_server: setrlimit RLIMIT_AS");
    return 2;
  }
  // The error log writes through this sink. Its first call goes through here, with
  // descriptors to spare: the undefined-behaviour checker verifies a type on its first
  // virtual call with the help of a pipe, which it cannot make once descriptors run out.
  platform::Stderr().Write("hostile_server: serving\n");
  std::printf("%u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", (*server)->Serve(router).c_str());
  return 1;
}
