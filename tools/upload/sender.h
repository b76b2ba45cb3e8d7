#ifndef TOOLS_UPLOAD_SENDER_H_
#define TOOLS_UPLOAD_SENDER_H_

// The device side of the UDP upload protocol, for the demo, the tests and the benchmarks:
// request datagrams, reply reading, and a whole upload (probe, query, chunks with CRC-32,
// resend of what a query reports missing, commit with MD5, query until complete).
//
// Request and reply functions keep no state and are thread-safe; a Sender is used by one
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/result.h"
#include "platform/udp_client.h"

namespace upload {

inline constexpr std::uint8_t kStatusNew = 0;
inline constexpr std::uint8_t kStatusPartial = 1;
inline constexpr std::uint8_t kStatusComplete = 2;

// The encoded form of a station file name (32 hexadecimal digits, then any suffix), or
// nothing when the name does not start with 32 hexadecimal digits.
std::optional<std::string> EncodeName(std::string_view name);

// Request datagrams. `encoded` is an encoded file name.
std::string ProbeRequest();
std::string QueryRequest(std::string_view encoded);
// A chunk with the CRC-32 of bytes.
std::string ChunkRequest(std::string_view encoded, std::int64_t n, std::string_view bytes);
// A chunk with the given CRC, whatever the bytes are.
std::string ChunkRequestWithCrc(std::string_view encoded, std::int64_t n, std::string_view bytes,
                                std::uint32_t crc);
std::string CommitRequest(std::string_view encoded, std::string_view md5, std::int32_t count);

// Bytes of a chunk request besides the chunk itself, at most, for a name of this many bytes.
std::size_t ChunkOverhead(std::size_t encoded_len);

// A probe or query reply.
struct Reply {
  std::optional<std::string> file;  // tagFile
  std::uint8_t status = 0;
  std::optional<std::int16_t> mtu;
  std::optional<std::int64_t> max_chunk;
  std::vector<std::int64_t> missing;                          // singles, in order
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // first, last; in order
  std::size_t size = 0;                                       // bytes of the datagram
};
// Reads a reply datagram; nothing when it is not a property-set list with a set.
std::optional<Reply> ParseReply(std::string_view datagram);

// The chunks a partial reply asks for, for a file of `count` chunks: the singles and runs it
// reports and everything above its highest held chunk, ascending, each at most once.
std::vector<std::int64_t> ChunksToSend(const Reply& r, std::int64_t count);

class Sender {
 public:
  explicit Sender(platform::UdpClient client) : client_(std::move(client)) {}

  // Sends request and waits for a reply that `fits`, asking again a few times.
  platform::Result<Reply> Ask(std::string_view request, bool (*fits)(const Reply&));
  platform::Result<Reply> Probe();
  platform::Result<Reply> Query(std::string_view encoded);

  // Uploads content under name until a query answers complete. Returns the number of chunks.
  platform::Result<std::int64_t> Upload(std::string_view content, std::string_view name);

 private:
  // Sends the chunks, pausing for a probe's round trip after every window so that one sender
  // never overruns the station's packet queue.
  platform::Status SendChunks(std::string_view encoded, std::string_view content,
                              std::size_t chunk_size, const std::vector<std::int64_t>& numbers);
  void Drain();

  platform::UdpClient client_;
};

}  // namespace upload

#endif  // TOOLS_UPLOAD_SENDER_H_
