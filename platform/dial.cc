// DialTcp: the TCP connect of the camera probes (declared in net.h).
//
// Threads: the caller's; a name that is not a numeric address is resolved on a helper thread
// of its own, so the limit holds for the lookup too: when the limit passes first, the caller
// goes and the helper finishes the lookup alone and frees what it shares with the caller.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/descriptor_reserve.h"
#include "platform/ipnet.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/worker.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The resolver's texts as Go's dial reports them.
std::string LookupError(const std::string& host, const std::string& port, int rc, int err) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "lookup " + host + ": no such host";
    case EAI_SERVICE:
      return "lookup tcp/" + port + ": unknown port";
    case EAI_SYSTEM:
      return "lookup " + host + ": " + ErrnoText(err);
    default: {
      std::string why = gai_strerror(rc);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return "lookup " + host + ": " + why;
    }
  }
}

// One lookup shared by the caller and the helper thread that runs it.
struct Lookup {
  std::mutex mu;  // guards everything below
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  int err = 0;
  AddrList list;
};

Result<AddrList> Resolve(const std::string& host, const std::string& port,
                         Clock::time_point deadline, bool limited) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* name = host.empty() ? nullptr : host.c_str();
  if (getaddrinfo(name, port.c_str(), &hints, &found) == 0) return AddrList(found);

  hints.ai_flags = AI_ADDRCONFIG;
  auto lookup = std::make_shared<Lookup>();
  // The lookup runs on a thread of its own so the caller's limit can end the wait; without one
  // to be had (a task limit reached) the lookup fails as the system said.
  const Status started = StartDetached([lookup, host, port, hints] {
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    const int err = errno;
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->rc = rc;
    lookup->err = err;
    lookup->list.reset(rc == 0 ? list : nullptr);
    lookup->done = true;
    lookup->done_cv.notify_all();
  });
  if (!started.ok()) return Fail("lookup " + host + ": " + started.error(), started.errnum());
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (limited) {
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
      return Fail("lookup " + host + ": i/o timeout");
    }
  } else {
    lookup->done_cv.wait(lock, [&] { return lookup->done; });
  }
  if (lookup->rc != 0) return Fail(LookupError(host, port, lookup->rc, lookup->err));
  return std::move(lookup->list);
}

// Waits until fd is writable or the deadline passes: 0, ETIMEDOUT, or another errno.
int AwaitWritable(int fd, Clock::time_point deadline, bool limited) {
  for (;;) {
    int wait_ms = -1;
    if (limited) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return ETIMEDOUT;
      // Rounded up, so the wait never ends just before the deadline and spins.
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, wait_ms);
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

// One connect attempt: the connected descriptor, or the reason after "dial tcp <addr>: ".
Result<Fd> ConnectOne(const addrinfo* ai, Clock::time_point deadline, bool limited) {
  // A probe made for a client's request does not take a descriptor kept for the process's
  // own work: to it, the limit has been reached.
  Fd fd(ForClientWork(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol)));
  if (!fd.valid()) return Fail("socket: " + ErrnoText(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Fail("connect: " + ErrnoText(errno));
    const int waited = AwaitWritable(fd.get(), deadline, limited);
    if (waited == ETIMEDOUT) return Fail("i/o timeout");
    if (waited != 0) return Fail("poll: " + ErrnoText(waited));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail("connect: " + ErrnoText(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail("fcntl: " + ErrnoText(errno));
  }
  return fd;
}

// Go's share of the time left for one of `remaining` addresses.
Clock::time_point PartialDeadline(Clock::time_point now, Clock::time_point deadline,
                                  std::size_t remaining) {
  const auto left = deadline - now;
  constexpr Clock::duration kSaneMinimum = std::chrono::seconds(2);
  Clock::duration share = left / static_cast<long>(remaining);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

std::string SockaddrText(const addrinfo* ai) {
  UdpAddr addr;
  std::memcpy(&addr.storage, ai->ai_addr, ai->ai_addrlen);
  addr.len = ai->ai_addrlen;
  return addr.String();
}

}  // namespace

Result<Fd> DialTcp(std::string_view host_port, std::chrono::milliseconds limit) {
  const bool limited = limit > std::chrono::milliseconds::zero();
  const Clock::time_point deadline = Clock::now() + limit;
  Result<HostPort> hp = SplitHostPort(host_port);
  if (!hp.ok()) return Fail("dial tcp: " + hp.error());
  const std::string host(hp->host), port(hp->port);
  // The resolver would wrap a number past 65535 round to some other port.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Fail("dial tcp: address " + port + ": invalid port");
  }
  Result<AddrList> addrs = Resolve(host, port, deadline, limited);
  if (!addrs) return Fail("dial tcp: " + addrs.error());

  std::size_t count = 0;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) ++count;
  std::string first_error;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next, --count) {
    const Clock::time_point now = Clock::now();
    if (limited && now >= deadline) {
      if (first_error.empty()) first_error = "dial tcp " + SockaddrText(ai) + ": i/o timeout";
      break;
    }
    Result<Fd> fd =
        ConnectOne(ai, limited ? PartialDeadline(now, deadline, count) : deadline, limited);
    if (fd) return fd;
    if (first_error.empty()) first_error = "dial tcp " + SockaddrText(ai) + ": " + fd.error();
  }
  return Fail(first_error);
}

}  // namespace platform
