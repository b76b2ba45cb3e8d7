#ifndef BENCH_HTTP_SERVE_LOOPBACK_H_
#define BENCH_HTTP_SERVE_LOOPBACK_H_

// Both load targets serve the same way: a free loopback port, printed on its own line for
// run.sh to read, then requests until the listener fails.

#include <cstdio>
#include <string>

#include "platform/http/http.h"

inline int ServeOnLoopback(platform::http::Handler& handler) {
  auto server = platform::http::Server::Listen("127.0.0.1", 0);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", (*server)->Serve(handler).c_str());
  return 1;
}

#endif  // BENCH_HTTP_SERVE_LOOPBACK_H_
