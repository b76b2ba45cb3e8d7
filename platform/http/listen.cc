// The listener. Plain sockets only: reading requests off a connection is server.cc's, the
// one file that includes Beast.
//
// Threads: Serve runs on the caller's thread and starts one detached thread per accepted
// connection, which serves it with internal::ServeConnection and then closes it.
// The listener's shared state (open connections) lives in a shared_ptr held by every
// connection thread, so Close can shut connections down and wait for their threads.
// Accept failures (descriptors or memory running out) are waited out with a growing pause;
// the error log hears of each run of them once, when it begins.
// Descriptors: a connection accepted into the descriptor reserve (platform/descriptor_reserve.h)
// moves below it when a lower number is free (the accept that waited for it took its number
// before it waited, when others may still have been open), and is closed at once otherwise, so
// that idle clients never take what the rest of the process needs; the error log hears of each
// run of such refusals once. New clients are taken again as soon as others leave. Connection
// threads are marked as serving clients, so the work their requests start stays out of the
// reserve as well.
// Memory: when many connections have ended (half of the most open since the last time), the
// thread of the last one gives the allocator's free pages back, which the requests of a burst
// of clients leave spread over the heaps of many threads.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/descriptor_reserve.h"
#include "platform/errno_text.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/io.h"
#include "platform/result.h"

namespace platform::http {
namespace {

// Closes after an answer that ends the connection. Reading on for a moment keeps the
// kernel from resetting the connection over unread request bytes, which would destroy the
// answer before the client reads it. The bytes are dropped in the kernel (MSG_TRUNC on a TCP
// socket discards without copying): a buffer for them would be memory touched on the stack of
// every thread that lingers, and a flood of refused clients leaves thousands lingering at once.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::size_t drained = 0;
  while (drained < (8u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(fd, nullptr, 64u << 10, MSG_TRUNC);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// Gives back the pages of the calling thread's stack below the frame it runs in. Called before
// a thread lingers: what its request touched down there (the header parser alone takes 4 kB)
// is dead by then, and after a flood of refused clients thousands of threads linger at once,
// each for half a second of quiet. A thread that goes that deep again gets fresh zeroed pages.
// A kilobyte below this frame stays, for the calls made from here (madvise is a plain system
// call).
[[gnu::noinline]] void ReleaseStackBelow() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
  ::pthread_attr_destroy(&attr);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t end = (here - 1024) & ~(page - 1);
  const auto begin = reinterpret_cast<std::uintptr_t>(low);
  if (known && end > begin) (void)::madvise(low, end - begin, MADV_DONTNEED);
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// There are no read or idle time-outs, so a peer that vanished without a word (a machine
// switched off, a dropped network) would hold its thread forever. Keep-alive probes find
// such peers and end the blocked read with an error; a live idle client answers them and
// stays connected.
void EnableKeepAlive(int fd) {
  int on = 1, idle = 60, interval = 15, count = 4;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Events less than kBurstGap apart are one burst, told once when it begins. Things may go
// well now and then within a burst (a descriptor freed for a moment is taken at once), so a
// success does not end it; quiet does. Used by one thread.
class Bursts {
 public:
  static constexpr auto kBurstGap = std::chrono::seconds(2);

  // Notes an event; true when it begins a burst.
  bool Begins() {
    const auto now = std::chrono::steady_clock::now();
    const bool begins = !last_ || now - *last_ >= kBurstGap;
    last_ = now;
    return begins;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Tells the error log the line that `line` makes; a line that cannot be made or written for
// lack of memory is dropped, and the accept loop goes on.
template <class Line>
void Tell(const ErrorLog& log, Line line) noexcept {
  try {
    if (log) log(line());
  } catch (...) {  // NOLINT: nothing is left to tell
  }
}

// Fewer connections than this ending between two trims leave too little behind to look for.
constexpr std::size_t kTrimAfterConnections = 64;

struct Shared {
  std::mutex mu;
  std::condition_variable idle;
  std::set<int> conns;  // guarded by mu: sockets of live connection threads
  bool closed = false;  // guarded by mu
  // Guarded by mu: the most connections open at once since the free memory was last given
  // back.
  std::size_t peak = 0;
};

struct ConnArgs {
  int fd;
  std::string remote;
  Handler* handler;
  const ErrorLog* log;  // the server's; Close waits for this thread before the server goes
  std::shared_ptr<Shared> shared;
};

void* ConnMain(void* arg) {
  std::unique_ptr<ConnArgs> a(static_cast<ConnArgs*>(arg));
  platform::MarkClientThread();
  if (internal::ServeConnection(a->fd, a->remote, *a->handler, *a->log)) {
    ReleaseStackBelow();
    LingeringClose(a->fd);
  }
  bool trim = false;
  {
    std::lock_guard lock(a->shared->mu);
    Shared& sh = *a->shared;
    sh.conns.erase(a->fd);
    ::close(a->fd);
    if (sh.peak - sh.conns.size() >= kTrimAfterConnections && sh.conns.size() <= sh.peak / 2) {
      trim = true;
      sh.peak = sh.conns.size();
    }
    sh.idle.notify_all();
  }
  if (trim) internal::ReleaseFreeMemory();
  return nullptr;
}

class TcpServer : public Server {
 public:
  TcpServer(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TcpServer() override {
    Close();
    ::close(fd_);
  }

  std::uint16_t Port() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  void SetErrorLog(ErrorLog log) override { log_ = std::move(log); }

  std::string Serve(Handler& handler) override {
    auto backoff = std::chrono::milliseconds(0);
    // Retries come at least once a second, well inside the gap that ends a burst.
    Bursts accept_failures, refusals;
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        int err = errno;
        {
          std::lock_guard lock(shared_->mu);
          if (shared_->closed) return "http: Server closed";
        }
        // Running out of descriptors or memory passes; wait a little and go on.
        if (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
            err == ENOBUFS || err == ENOMEM || err == EPROTO) {
          if (err != EINTR && err != ECONNABORTED && accept_failures.Begins()) {
            Tell(log_, [&] { return "http: accept error: " + ErrnoText(err) + "; retrying"; });
          }
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          std::this_thread::sleep_for(backoff);
          continue;
        }
        return "accept tcp " + addr_ + ": accept: " + ErrnoText(err);
      }
      backoff = std::chrono::milliseconds(0);
      c = platform::MoveOutOfReserve(c);
      if (c < 0) {
        if (refusals.Begins()) {
          Tell(log_, [&] {
            return "http: refusing connections: the last " +
                   std::to_string(platform::ReservedDescriptors()) + " of " +
                   std::to_string(platform::OpenFileLimit()) +
                   " descriptors are kept for other work";
          });
        }
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      EnableKeepAlive(c);
      std::unique_ptr<ConnArgs> args;
      try {
        args.reset(new ConnArgs{c, FormatAddr(ss), &handler, &log_, shared_});
        std::lock_guard lock(shared_->mu);
        shared_->conns.insert(c);
        shared_->peak = std::max(shared_->peak, shared_->conns.size());
      } catch (const std::bad_alloc&) {
        // No memory for the connection's records: this client is closed, the server goes on.
        ::close(c);
        continue;
      }
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t tid;
      int rc = pthread_create(&tid, &attr, ConnMain, args.get());
      pthread_attr_destroy(&attr);
      if (rc == 0) {
        (void)args.release();  // the connection thread's now
      } else {
        // No thread for it: drop this connection rather than the server. Each dropped client is
        // said once (it is one line per client that reached us, not per retry).
        Tell(log_, [&] {
          return "http: no thread for connection from " + args->remote + ": " + ErrnoText(rc) +
                 "; connection closed";
        });
        args.reset();
        std::lock_guard lock(shared_->mu);
        shared_->conns.erase(c);
        ::close(c);
      }
    }
  }

  void Close() override {
    std::unique_lock lock(shared_->mu);
    if (!shared_->closed) {
      shared_->closed = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    for (int c : shared_->conns) ::shutdown(c, SHUT_RDWR);
    shared_->idle.wait(lock, [this] { return shared_->conns.empty(); });
  }

 private:
  const int fd_;
  const std::string addr_;  // "host:port" as given to Listen, for error texts
  // Set before Serve, read by Serve's thread and (through ConnArgs) by connection threads.
  ErrorLog log_ = [](std::string_view line) { platform::Stderr().Write(std::string(line) + "\n"); };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

platform::Result<std::unique_ptr<Server>> Server::Listen(std::string_view host,
                                                         std::uint16_t port) {
  internal::PrepareProcess();
  std::string h(host);
  std::string addr =
      (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  auto fail = [&](std::string_view op, int err) -> platform::Failure {
    return platform::Fail("listen tcp " + addr + ": " + std::string(op) + ": " + ErrnoText(err));
  };

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (h.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return platform::Fail("listen tcp " + addr + ": lookup " + h + ": no such host");
    }
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    family = res->ai_family;
    ::freeaddrinfo(res);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    }
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && h.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: all interfaces means all IPv4 interfaces.
    family = AF_INET;
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && h.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return std::unique_ptr<Server>(std::make_unique<TcpServer>(fd, addr));
}

}  // namespace platform::http
