// Load target for the HTTP benchmark: "/1k" answers a fixed 1 KiB body, "/files/<name>"
// serves files of the directory given as the first argument, "/upload" takes a body and
// answers its size. Prints the port, then serves.

#include <cstdio>
#include <string>

#include "bench/http/serve_loopback.h"
#include "platform/http/http.h"

int main(int argc, char** argv) {
  using namespace platform::http;
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_serve <dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string body(1024, 'x');
  Router router;
  router.HandleFunc("/1k", [&body](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/octet-stream");
    w.Write(body);
  });
  router.HandleFunc("/upload",
                    [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
  router.HandleFunc("/files/", [&dir](ResponseWriter& w, Request& r) {
    ServeFile(w, r, dir + "/" + r.path.substr(7));
  });
  return ServeOnLoopback(router);
}
