/*
 * Builds and reads the datagrams of the UDP upload protocol and drives one upload over a Sender's
 * client. Each request is a single nemb property set; chunk requests carry the chunk bytes as
 * trailing data after the set. Upload probes the station for its MTU to size the chunks. It then
 * loops: query the file's state, and send either what the reply marks missing (every chunk for a
 * new file) or the commit when nothing is missing, until a query answers complete or the rounds
 * run out. Ask drains stale datagrams before each request and filters replies by kind, so the
 * probes inside SendChunks and the queries of Upload don't take each other's answers.
 */
#include "tools/upload/sender.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <span>

#include "nemb/props.h"

namespace upload {

namespace {

constexpr std::uint8_t kTagOper = 1;
constexpr std::uint8_t kTagFile = 2;
constexpr std::uint8_t kTagChunk = 3;
constexpr std::uint8_t kTagCRC = 4;
constexpr std::uint8_t kTagMD5 = 5;
constexpr std::uint8_t kTagMTU = 9;
constexpr std::uint8_t kTagStatus = 16;
constexpr std::uint8_t kTagMissing = 17;
constexpr std::uint8_t kTagCount = 18;
constexpr std::uint8_t kTagMissingRange = 18;
constexpr std::uint8_t kTagMaxChunk = 19;

// Each try waits up to one second for a fitting reply, so with kTries at 8, Ask gives up after
// about eight seconds without one.
constexpr std::chrono::milliseconds kReplyLimit{1000};
constexpr int kTries = 8;
constexpr std::size_t kWindow = 32;  // chunks between two round trips: half the station's queue
// Upper bound on query rounds in Upload. Each round sends one batch of chunks or the commit, so a
// station that never reports complete ends the upload with a failure.
constexpr int kRounds = 20;

std::string ToString(const nemb::Written& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

std::string Serialize(const nemb::Prop& set) {
  return ToString(nemb::Props{set}.SerializeTo({}, std::nullopt));
}

std::string SerializeWith(const nemb::Prop& set, std::string_view trailing) {
  const std::span<const std::uint8_t> t(reinterpret_cast<const std::uint8_t*>(trailing.data()),
                                        trailing.size());
  return ToString(nemb::Props{set}.SerializeTo({}, t));
}

// Value of one hexadecimal digit in either case, or -1 for any other character.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies the first sizeof(T) bytes of v into a T in host byte order; a value shorter than T yields
// zero rather than a partial read.
template <class T>
T Fixed(const std::string& v) {
  T out{};
  if (v.size() >= sizeof(T)) std::memcpy(&out, v.data(), sizeof(T));
  return out;
}

// Only probe replies are expected to carry the MTU tag, so its presence tells a probe's answer
// from a query's.
bool IsProbeReply(const Reply& r) { return r.mtu.has_value(); }

}  // namespace

// Packs the 32 digits two per byte, high nibble first, into 16 bytes and appends any suffix
// unchanged. For example, 32 digits plus ".tar" become 16 bytes followed by ".tar", 20 bytes in
// all.
std::optional<std::string> EncodeName(std::string_view name) {
  if (name.size() < 32) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 32; i += 2) {
    const int hi = Hex(name[i]);
    const int lo = Hex(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  out.append(name.substr(32));
  return out;
}

// A probe is an operation-0 set without a file tag; a query is the same operation with the encoded
// name added.
std::string ProbeRequest() {
  nemb::Prop set;
  nemb::Set(set, kTagOper, std::uint8_t{0});
  return Serialize(set);
}

std::string QueryRequest(std::string_view encoded) {
  nemb::Prop set;
  nemb::Set(set, kTagOper, std::uint8_t{0});
  nemb::Set(set, kTagFile, encoded);
  return Serialize(set);
}

// Operation 1 carries the 1-based chunk number n and a CRC. The chunk bytes follow the set as
// trailing data rather than as a property.
std::string ChunkRequestWithCrc(std::string_view encoded, std::int64_t n, std::string_view bytes,
                                std::uint32_t crc) {
  nemb::Prop set;
  nemb::Set(set, kTagOper, std::uint8_t{1});
  nemb::Set(set, kTagFile, encoded);
  nemb::Set(set, kTagChunk, nemb::Int{n});
  nemb::Set(set, kTagCRC, crc);
  return SerializeWith(set, bytes);
}

std::string ChunkRequest(std::string_view encoded, std::int64_t n, std::string_view bytes) {
  return ChunkRequestWithCrc(encoded, n, bytes, platform::Crc32::Of(bytes));
}

// Operation 2 carries the whole file's MD5 digest and its chunk count alongside the name.
std::string CommitRequest(std::string_view encoded, std::string_view md5, std::int32_t count) {
  nemb::Prop set;
  nemb::Set(set, kTagOper, std::uint8_t{2});
  nemb::Set(set, kTagFile, encoded);
  nemb::Set(set, kTagMD5, md5);
  nemb::Set(set, kTagCount, count);
  return Serialize(set);
}

// tagOper 3, tagFile 2 + len, tagChunk 2 + at most 5 (a zig-zag varint below 2^32), tagCRC 6,
// then the set's marker and the list's marker.
std::size_t ChunkOverhead(std::size_t encoded_len) { return 3 + (2 + encoded_len) + 7 + 6 + 4; }

// Only the first set of the list is read, and status is read whether or not it is present. Any
// exception from the accessors makes the whole reply unreadable. Each missing-range value holds
// first in its high 32 bits and last in its low 32.
std::optional<Reply> ParseReply(std::string_view datagram) {
  const nemb::ParseResult parsed = nemb::Parse(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()));
  if (parsed.err != nullptr || parsed.props.empty()) return std::nullopt;
  const nemb::Prop& set = parsed.props[0];
  Reply r;
  r.size = datagram.size();
  try {
    if (!set.Gets(kTagFile).empty()) r.file = set.Get(kTagFile);
    r.status = set.Uint8(kTagStatus);
    if (!set.Gets(kTagMTU).empty()) r.mtu = Fixed<std::int16_t>(set.Get(kTagMTU));
    if (!set.Gets(kTagMaxChunk).empty()) r.max_chunk = set.Int(kTagMaxChunk);
    r.missing = set.Ints(kTagMissing);
    for (const std::string& v : set.Gets(kTagMissingRange)) {
      const auto range = Fixed<std::uint64_t>(v);
      r.ranges.emplace_back(static_cast<std::int64_t>(range >> 32),
                            static_cast<std::int64_t>(range & 0xffffffffu));
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a malformed varint
  }
  return r;
}

// Example: count 10, missing {3}, range (5,6), max_chunk 7 gives 3, 5, 6, 8, 9, 10. Numbers
// outside 1..count are dropped. A default Reply, with no max_chunk, gives every chunk from 1 to
// count.
std::vector<std::int64_t> ChunksToSend(const Reply& r, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (const std::int64_t n : r.missing) {
    if (n >= 1 && n <= count) out.push_back(n);
  }
  for (const auto& [first, last] : r.ranges) {
    for (std::int64_t n = std::max<std::int64_t>(first, 1); n <= std::min(last, count); ++n) {
      out.push_back(n);
    }
  }
  for (std::int64_t n = std::max<std::int64_t>(r.max_chunk.value_or(0) + 1, 1); n <= count; ++n) {
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Receives with a zero timeout until nothing is waiting or a receive fails, discarding whatever
// was queued.
void Sender::Drain() {
  char buf[1500];
  for (;;) {
    platform::Result<std::optional<std::size_t>> got =
        client_.Receive(buf, sizeof buf, std::chrono::milliseconds(0));
    if (!got.ok() || !got->has_value()) return;
  }
}

platform::Result<Reply> Sender::Ask(std::string_view request, bool (*fits)(const Reply&)) {
  Drain();  // a late answer to an earlier request must not pass for this one's
  char buf[1500];
  // Each try resends the request and listens until its own one-second deadline. Unparseable
  // datagrams and replies the filter rejects are skipped without extending that deadline.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (platform::Status s = client_.Send(request); !s.ok()) return platform::Fail(s.error());
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      platform::Result<std::optional<std::size_t>> got = client_.Receive(buf, sizeof buf, left);
      if (!got.ok()) return platform::Fail(got.error());
      if (!got->has_value()) break;
      std::optional<Reply> r = ParseReply(std::string_view(buf, **got));
      if (r && fits(*r)) return *r;
    }
  }
  return platform::Fail("no answer from the station");
}

platform::Result<Reply> Sender::Probe() { return Ask(ProbeRequest(), IsProbeReply); }

platform::Result<Reply> Sender::Query(std::string_view encoded) {
  // Query replies carry the name; only one name is in flight per sender.
  return Ask(QueryRequest(encoded), [](const Reply& r) { return r.file.has_value(); });
}

platform::Status Sender::SendChunks(std::string_view encoded, std::string_view content,
                                    std::size_t chunk_size,
                                    const std::vector<std::int64_t>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Chunk n starts at (n-1)*chunk_size; the last chunk is shorter when the size is not a
    // multiple, because substr stops at the end of content.
    const std::size_t at = static_cast<std::size_t>(numbers[i] - 1) * chunk_size;
    const std::string_view bytes = content.substr(at, chunk_size);
    if (platform::Status s = client_.Send(ChunkRequest(encoded, numbers[i], bytes)); !s.ok()) {
      return s;
    }
    // After every kWindow chunks (the 32nd, 64th, ...), a probe's round trip paces the sender. A
    // failed probe ends the batch with its error.
    if ((i + 1) % kWindow == 0) {
      if (platform::Result<Reply> r = Probe(); !r.ok()) return platform::Fail(r.error());
    }
  }
  return {};
}

platform::Result<std::int64_t> Sender::Upload(std::string_view content, std::string_view name) {
  const std::optional<std::string> encoded = EncodeName(name);
  if (!encoded) return platform::Fail("name must begin with 32 hexadecimal digits");
  if (encoded->size() > 255) return platform::Fail("name too long");
  platform::Result<Reply> probe = Probe();
  if (!probe.ok()) return platform::Fail(probe.error());
  // A negative MTU counts as 0 and so fails the next check, which also keeps chunk_size above
  // zero.
  const auto mtu = static_cast<std::size_t>(std::max<std::int16_t>(*probe->mtu, 0));
  if (mtu <= ChunkOverhead(encoded->size())) return platform::Fail("name too long for the mtu");
  const std::size_t chunk_size = mtu - ChunkOverhead(encoded->size());
  // Ceiling division: 1000 bytes at a chunk_size of 300 gives 4 chunks. Empty content gives 0
  // chunks, so the first new or partial round sends the commit straight away.
  const std::int64_t count =
      static_cast<std::int64_t>((content.size() + chunk_size - 1) / chunk_size);
  // The count must fit the int32 field of the commit request.
  if (count > 2147483647) return platform::Fail("file too large");
  const platform::Md5::Digest md5 = platform::Md5::Of(content);
  // Built once and resent in any round where no chunk is left to send.
  const std::string commit = CommitRequest(
      *encoded, std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()),
      static_cast<std::int32_t>(count));

  for (int round = 0; round < kRounds; ++round) {
    platform::Result<Reply> state = Query(*encoded);
    if (!state.ok()) return platform::Fail(state.error());
    if (state->status == kStatusComplete) return count;
    // Any status other than partial, including values this code doesn't name, is treated as new
    // and gets every chunk.
    Reply all;  // statusNew: every chunk
    const std::vector<std::int64_t> todo =
        ChunksToSend(state->status == kStatusPartial ? *state : all, count);
    // Sending chunks ends the round; only the next query shows what arrived, so the commit goes
    // out only after a query reports nothing left to send.
    platform::Status sent =
        todo.empty() ? client_.Send(commit) : SendChunks(*encoded, content, chunk_size, todo);
    if (!sent.ok()) return platform::Fail(sent.error());
  }
  return platform::Fail("upload did not complete");
}

}  // namespace upload
