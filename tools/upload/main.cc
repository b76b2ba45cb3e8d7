// upload: sends one file to a station over the UDP upload protocol.
//
//   upload <address> <port> <file> <name>
//
// name is the station's file name: 32 hexadecimal digits and an optional suffix such as ".tar".
// Exits 0 once the station reports the file complete, 1 on failure, 2 on a usage error.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/udp_client.h"
#include "tools/upload/sender.h"

namespace {

int Fail(const std::string& text) {
  platform::Stderr().Write("upload: " + text + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    platform::Stderr().Write("usage: upload <address> <port> <file> <name>\n");
    return 2;
  }
  const std::string_view port_text = argv[2];
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
    platform::Stderr().Write("upload: invalid port " + std::string(port_text) + "\n");
    return 2;
  }
  platform::Result<std::string> content = platform::ReadFile(argv[3]);
  if (!content.ok()) return Fail(content.error());
  platform::Result<platform::UdpClient> client = platform::UdpClient::Dial(argv[1], port);
  if (!client.ok()) return Fail(client.error());
  upload::Sender sender(std::move(client).value());
  platform::Result<std::int64_t> chunks = sender.Upload(*content, argv[4]);
  if (!chunks.ok()) return Fail(chunks.error());
  platform::Stdout().Write(platform::Sprintf("uploaded %s as %s: %d bytes in %d chunks\n",
                                             std::string(argv[3]), std::string(argv[4]),
                                             content->size(), *chunks));
  return 0;
}
