#ifndef PLATFORM_TESTING_UNREAD_BYTES_H_
#define PLATFORM_TESTING_UNREAD_BYTES_H_

// Whether a server has read what its clients sent, by the kernel's socket tables: tests that
// must know a piece of input was taken by a read of its own before the next piece is sent.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::testing {

// Whether some socket of `port` (a listener or a connection, IPv4 or IPv6, of this network
// namespace) holds received bytes that its owner has not read yet. A listener counts the
// connections it has not accepted.
inline bool UnreadBytesAt(std::uint16_t port) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues;
      row >> slot >> local >> remote >> state >> queues;
      if (!local.ends_with(local_port)) continue;
      // "tx_queue:rx_queue" in hexadecimal.
      const std::string rx = queues.substr(queues.find(':') + 1);
      if (std::stoul(rx, nullptr, 16) != 0) return true;
    }
  }
  return false;
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_UNREAD_BYTES_H_
