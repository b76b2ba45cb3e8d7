#include "platform/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/descriptor_reserve.h"

namespace platform::http {

namespace {

// curl_global_init is not thread-safe; it runs under one lock until it has succeeded once.
// One that failed (no memory) is tried again by the next exchange rather than kept as the
// answer.
Status GlobalInit() {
  static std::atomic<bool> done{false};
  static std::mutex mu;
  if (done.load(std::memory_order_acquire)) return Status();
  const std::lock_guard lock(mu);
  if (done.load(std::memory_order_relaxed)) return Status();
  const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Fail(std::string("curl: cannot initialise: ") + curl_easy_strerror(rc),
                rc == CURLE_OUT_OF_MEMORY ? ENOMEM : 0);
  }
  done.store(true, std::memory_order_release);
  return Status();
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the text after the protocol of every status line; the last one (after any interim
// 1xx answers) is the reply's.
size_t CollectStatus(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(rest);
  }
  return size * n;
}

// The connection's socket. An exchange made for a client's request does not take a descriptor
// kept for the process's own work: it fails as a connection that cannot be made.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ForClientWork(::socket(address->family, address->socktype | SOCK_CLOEXEC,
                                        address->protocol));
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// "POST" -> "Post", as error texts name the operation.
std::string OpName(const std::string& method) {
  std::string op = method;
  for (std::size_t i = 0; i < op.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

}  // namespace

Status PrepareClient() { return GlobalInit(); }

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<ClientResponse> Client::Do(const ClientRequest& req) const {
  const std::string prefix = OpName(req.method) + " \"" + req.url + "\": ";
  if (const Status init = GlobalInit(); !init.ok()) {
    return Fail(prefix + init.error(), init.errnum());
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(prefix + "cannot create a transfer");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body, status;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Worker threads must not get SIGALRM or SIGPIPE from name resolution or dead peers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (timeout_.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectStatus);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &status);

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  // The whole body goes at once; waiting for "100 Continue" would only add a round trip.
  std::vector<std::string> lines = {"Expect:"};
  for (const auto& [key, value] : req.headers) lines.push_back(key + ": " + value);
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail(prefix + "out of memory");
    headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Fail(prefix + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  ClientResponse resp;
  resp.status_code = static_cast<int>(code);
  resp.status = status.empty() ? std::to_string(code) : status;
  resp.body = std::move(body);
  return resp;
}

}  // namespace platform::http
