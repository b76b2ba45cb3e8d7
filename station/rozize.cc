/*
 * Talks to the rozize service over HTTP on this machine. init reads the settings file, builds the
 * base URL and client, and may start a worker that calls login on the schedule. request
 * form-encodes the parameters, checks the HTTP status and the reply's "code", and hands back its
 * "data". login stores the token, or keeps its failure in err until a later success; pinLink sends
 * nothing while that failure stands. mu_ guards the token and err, worker_mu_ guards stop_, and
 * init must come before any exchange.
 */
#include "station/rozize.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"
#include "platform/yaml.h"

namespace station {

namespace {

constexpr std::int64_t kDefaultPort = 2666;
constexpr std::int64_t kDefaultTimeout = 2;  // seconds

// The client's limit for `seconds` of the settings; a negative one means none. Values past
// what milliseconds can hold are clamped rather than overflowed.
std::chrono::milliseconds TimeLimit(std::int64_t seconds) {
  if (seconds < 0) return std::chrono::milliseconds(-1);
  // kMax is INT64_MAX / 1000, so the clamp to kMax * 1000 ms stays at or below INT64_MAX instead
  // of overflowing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::milliseconds(seconds > kMax ? kMax * 1000 : seconds * 1000);
}

// A text goes out unchanged and an integer in decimal: node 3 becomes "3".
std::string TextForm(const std::variant<std::string, std::int64_t>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<std::int64_t>(v));
}

// The reply document: "code", "mesg" and "data"; missing members count as 0, "" and null.
// Whoever holds `data` takes it apart when it goes (platform::Dismantle): a reply may be let go
// while memory is short, a refused one on the way out of a raise.
struct Reply {
  std::int64_t code = 0;
  std::string mesg;
  nlohmann::json data;
};

Reply DecodeReply(const std::string& body) {
  nlohmann::json doc = trisk::Check(platform::ReadJSON(body));
  const platform::DismantleOnExit teardown(doc);
  if (!doc.is_object()) trisk::Raise(std::string("rozize: the reply is not a JSON object"));
  Reply r;
  if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer())
      trisk::Raise(std::string("rozize: reply \"code\" is not an integer"));
    r.code = it->get<std::int64_t>();
  }
  if (auto it = doc.find("mesg"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) trisk::Raise(std::string("rozize: reply \"mesg\" is not a text"));
    r.mesg = it->get<std::string>();
  }
  // "data" is taken whatever its type. Moving it out of doc means doc's teardown does not take it
  // apart.
  if (auto it = doc.find("data"); it != doc.end()) r.data = std::move(*it);
  return r;
}

}  // namespace

rozize::rozize() : rozize(Schedule{}) {}

rozize::rozize(Schedule schedule) : schedule_(schedule) {}

// stop_ is set under worker_mu_ before the notify, so the worker's wait predicate sees it. The
// join may wait for a login exchange still in progress.
rozize::~rozize() {
  {
    std::lock_guard<std::mutex> lock(worker_mu_);
    stop_ = true;
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void rozize::init(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  // A non-null cli marks a completed init.
  trisk::Assert(!cli, "rozize: init called twice");
  if (path.empty()) path = kDefaultPath;
  trisk::Assert(path.front() == '/', "'rozize'必须是绝对路径");
  trisk::Check(platform::yaml::DecodeFile(path, [this](platform::yaml::Binder& b) {
    b.Field("port", &Port);
    b.Field("user", &User);
    b.Field("pass", &Pass);
    b.Field("timeout", &Timeout);
  }));
  // A value of 0, whether given or absent from the file, takes the default.
  if (Port == 0) Port = kDefaultPort;
  if (Timeout == 0) Timeout = kDefaultTimeout;
  url = "http://127.0.0.1:" + std::to_string(Port);
  cli = std::make_unique<platform::http::Client>(TimeLimit(Timeout));
  // Started under the lock, so its first login waits until init has returned.
  if (schedule_.start_worker) worker_ = std::thread([this] { loginWorker(); });
}

void rozize::loginWorker() {
  for (;;) {
    // Runs without worker_mu_, so the destructor can set stop_ meanwhile. A true wait_for means
    // stop_ was set, and a false one that the delay ran out.
    const bool ok = login();
    std::unique_lock<std::mutex> lock(worker_mu_);
    if (worker_cv_.wait_for(lock, ok ? schedule_.after_success : schedule_.after_failure,
                            [this] { return stop_; })) {
      return;
    }
  }
}

trisk::Error rozize::request(std::string_view method, std::string_view path, const Params& params,
                             nlohmann::json* data) {
  trisk::Error failure;
  nlohmann::json result;
  const platform::DismantleOnExit result_teardown(result);  // when nobody takes it
  trisk::Catch(failure, [&] {
    std::string target = url;
    // A path without its leading slash gets one, so "api/login" becomes "<url>/api/login".
    if (path.empty() || path.front() != '/') target += '/';
    target += path;

    std::vector<platform::FormField> fields;
    // The map gives its keys in sorted order, so a keep-link form begins with "keep=".
    for (const auto& [key, value] : params) fields.emplace_back(key, TextForm(value));
    const std::string form = platform::EncodeForm(std::move(fields));

    platform::http::ClientRequest req;
    req.method = std::string(method);
    if (method == "GET" || method == "DELETE") {
      req.url = target + "?" + form;
    } else if (method == "POST") {
      req.url = target;
      req.body = form;
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else {
      trisk::Raise("unsupported method: " + std::string(method));
    }
    trisk::Assert(cli != nullptr, "rozize: not initialised");

    const platform::http::ClientResponse resp = trisk::Check(cli->Do(req));
    if (resp.status_code != 200) trisk::Raise("HTTP/" + resp.status);
    Reply reply = DecodeReply(resp.body);
    // Takes apart the data of a refused reply when the raise below leaves this block.
    const platform::DismantleOnExit reply_teardown(reply.data);
    if (reply.code != 200) trisk::Raise("VORN/" + reply.mesg);
    result = std::move(reply.data);
  });
  // After a failure the caller's data is null, never a partial result.
  if (data != nullptr) *data = failure ? nlohmann::json() : std::move(result);
  return failure;
}

bool rozize::login() {
  std::lock_guard<std::mutex> lock(mu_);
  // The handler keeps the failure for pinLink; the earlier token stays as it was.
  auto keep_failure = [this](trisk::Error e) {
    if (e) err = e;
    return e;
  };
  trisk::Catch(keep_failure, [&] {
    nlohmann::json data;
    const platform::DismantleOnExit teardown(data);
    trisk::Assert(request("POST", "/api/login", {{"pass", Pass}, {"user", User}}, &data));
    auto token = data.is_object() ? data.find("token") : data.end();
    if (token == data.end() || !token->is_string()) {
      trisk::Raise(std::string("rozize: the login reply holds no text \"token\""));
    }
    t = token->get<std::string>();
    err = nullptr;
  });
  return !err;
}

trisk::Error rozize::pinLink(std::int64_t node) {
  std::lock_guard<std::mutex> lock(mu_);
  // Answers at once from the kept login failure, sending nothing.
  if (err) return trisk::Errorf("rozize服务异常: %v", err);
  if (node < 0) return trisk::Error::New("节点ID不能为负");
  return request("POST", "/api/poll", {{"keep", node}, {"t", t}}, nullptr);
}

}  // namespace station
