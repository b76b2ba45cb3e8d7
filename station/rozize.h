#ifndef STATION_ROZIZE_H_
#define STATION_ROZIZE_H_

// Client of rozize, the companion service on this machine that keeps the link of one camera
// node. The station logs in periodically to hold a token and, while a viewer watches a
// camera, asks rozize to keep that camera's node link (node 0: keep none).
//
// Threads: one login worker per record (started by init) and the HTTP request threads that
// call pinLink / releaseLink. One lock is held across init and across each whole login and
// keep-link exchange, the HTTP exchange included, so a login never overlaps a keep-link
// request and two keep-link requests never overlap; a caller may wait for up to the time
// limit of the exchange in progress.
//
// The password comes only from the rozize settings file and is sent only in the login form;
// it never appears in logs, console lines or error texts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/http/client.h"
#include "trisk/trisk.h"

namespace station {

// Thread-safe. The settings fields are written only by init and only read afterwards.
class rozize {
 public:
  static constexpr char kDefaultPath[] = "/opt/zavuvaze/rozize/cfg/settings.yaml";

  // Form parameters of an exchange: each value goes out in its plain text form.
  using Params = std::map<std::string, std::variant<std::string, std::int64_t>>;

  // How long the login worker waits after a login.
  struct Schedule {
    std::chrono::milliseconds after_success = std::chrono::hours(1);
    std::chrono::milliseconds after_failure = std::chrono::minutes(1);
    bool start_worker = true;  // false: init starts no worker; logins happen only by call
  };

  rozize();  // the service's schedule: an hour after a success, a minute after a failure
  explicit rozize(Schedule schedule);
  // Stops the login worker and waits for it, which may take the exchange in progress.
  ~rozize();
  rozize(const rozize&) = delete;
  rozize& operator=(const rozize&) = delete;

  // Settings, keys of the rozize settings file. Written by init, read-only afterwards.
  std::int64_t Port = 0;     // "port", 0 becomes 2666
  std::string User;          // "user"
  std::string Pass;          // "pass"; never logged or printed
  std::int64_t Timeout = 0;  // "timeout" in seconds, 0 becomes 2, negative: no time limit

  // Reads the settings file at `path` ("" means kDefaultPath; it must be absolute), sets the
  // base URL and the client, and starts the login worker, whose first login begins after init
  // has returned. Raises "'rozize'必须是绝对路径", the open error, or the YAML error ("EOF" for
  // a file without a document). Call once.
  void init(std::string path);

  // One exchange: `method` ("GET", "DELETE" with the form as query, "POST" with it as body)
  // to the base URL followed by `path`. Returns none and sets *data (when given) to the reply
  // document's "data", or returns the failure, which is also reported by the trap; *data is
  // then null. Takes no lock: its callers hold it.
  trisk::Error request(std::string_view method, std::string_view path, const Params& params,
                       nlohmann::json* data);

  // Logs in and keeps the token; a failure is kept until a later login succeeds. Returns
  // whether it succeeded. Called by the login worker.
  bool login();

  // Asks rozize to keep the link of `node` (0: none). Fails at once, sending nothing, while
  // the last login has failed ("rozize服务异常: <error>") or for a negative node
  // ("节点ID不能为负").
  trisk::Error pinLink(std::int64_t node);
  trisk::Error releaseLink() { return pinLink(0); }

 private:
  void loginWorker();

  const Schedule schedule_;
  std::mutex mu_;    // the record's lock, held across init, login and pinLink
  std::string t;     // guarded by mu_: the token of the last successful login
  std::string url;   // set by init under mu_, read-only afterwards: "http://127.0.0.1:<Port>"
  trisk::Error err;  // guarded by mu_: the failure of the last login, none after a success
  std::unique_ptr<platform::http::Client> cli;  // set by init under mu_, read-only afterwards

  std::mutex worker_mu_;               // guards stop_; never held across an exchange
  std::condition_variable worker_cv_;  // wakes the worker's wait when stop_ is set
  bool stop_ = false;                  // guarded by worker_mu_
  std::thread worker_;                 // started by init, joined by the destructor
};

}  // namespace station

#endif  // STATION_ROZIZE_H_
