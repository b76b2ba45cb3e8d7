#ifndef TESTS_LOOPBACK_CLIENT_H_
#define TESTS_LOOPBACK_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace revevaz_test {

// A loopback TCP connection, closed when destroyed. Reads and writes give up after a minute,
// so that a server that stops answering fails the test instead of hanging it.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes);
  // The status of the next answer (its head read whole), or 0 when none comes.
  int ReadStatus();
  // The rest of what the server sends until it closes.
  std::string ReadToEnd();
  // A GET on this connection, kept open: whether an answer with status 200 came.
  bool GetOk(const std::string& target);
  // What the server has sent so far, without waiting.
  std::string Pending();
  // Bytes sent that the peer has not taken yet and may still take (0 once it has reset the
  // connection), or -1.
  int Unsent() const;

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;  // received, not yet taken
};

}  // namespace revevaz_test

#endif  // TESTS_LOOPBACK_CLIENT_H_
