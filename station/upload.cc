#include "station/upload.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nemb/props.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"
#include "station/config.h"
#include "station/upload_internal.h"
#include "trisk/trisk.h"

namespace station {

namespace {

using internal::UploadFiles;

constexpr std::size_t kNameBytes = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The datagram finisher: gives the buffer back, then sends the reply if there is one.
trisk::Error FinishDatagram(data& rec, const nemb::Prop& reply, trisk::Error trapped) {
  bufferPool().Give(std::move(rec.ptr));
  if (reply.Empty()) return trapped;
  const std::vector<std::uint8_t> bytes = reply.Serialize();
  const platform::Status sent = rec.conn->WriteTo(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), rec.src);
  if (sent.ok()) return trapped;
  const std::string addr = rec.src.String();
  logDebug("WriteToUDP({{d}}): {{e}}", "d", addr, "e", sent.error());
  return trapped ? trapped : trisk::Error::New(sent.error());
}

// The body of one datagram's handling; the reply set is filled by a probe or a query.
void Handle(const data& rec, nemb::Prop& reply) {
  const nemb::ParseResult parsed = nemb::Parse(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(rec.ptr->data()), static_cast<std::size_t>(rec.len)));
  if (parsed.err != nullptr) {
    logDebug("parse nemb: {{err}}", "err", std::string_view(parsed.err->what()));
    return;
  }
  trisk::Assert(!parsed.props.empty(), "upload: datagram holds no property set");
  const nemb::Prop& req = parsed.props[0];

  const std::string name = decFn(req.Get(internal::tagFile));
  if (name.empty()) {
    nemb::Set(reply, internal::tagStatus, internal::statusNew);
    nemb::Set(reply, internal::tagMTU, static_cast<std::int16_t>(cfg.MTU));
    return;
  }
  const std::uint8_t op = req.Uint8(internal::tagOper);
  logDebug("received oper#{{op}} for file '{{fn}}'", "op", op, "fn", name);
  // A name that is not one plain path component could reach other files: nothing is done.
  if (!IsPlainName(name)) {
    logDebug("refused file name {{fn}}: not a plain name", "fn", platform::Sprintf("%q", name));
    return;
  }
  if (NamesAnotherUploadsFile(name)) {
    logDebug("refused file name {{fn}}: names a file of another upload", "fn",
             platform::Sprintf("%q", name));
    return;
  }
  const UploadFiles files = UploadFiles::Of(name);
  switch (op) {
    case internal::operQuery:
      internal::Query(files, reply);
      break;
    case internal::operChunk:
      internal::Chunk(files, req, parsed.trailing);
      break;
    case internal::operCommit:
      internal::Commit(files, req);
      break;
    default:
      break;
  }
}

}  // namespace

void RemovePartsOfQueuedFiles() {
  const platform::Result<std::vector<platform::FileInfo>> entries = platform::ReadDir(cfg.queueDir);
  if (!entries.ok()) return;
  for (const platform::FileInfo& e : *entries) {
    // Only a name the protocol could have committed has parts; any other would be read as a
    // pattern or name another upload's files.
    if (e.dir() || !IsPlainName(e.name) || NamesAnotherUploadsFile(e.name)) continue;
    if (internal::ListParts(e.name).empty()) continue;
    internal::RemoveParts(e.name);
    logDebug("removed the parts of file '{{fn}}': it is queued", "fn", e.name);
  }
}

void procPacket(PacketQueue& queue) {
  // One trap per datagram: a failure that leaves a datagram's own trap (its finisher out of
  // memory) ends that datagram's handling, never the worker.
  while (std::optional<data> rec = queue.Take()) {
    trisk::Catch([&] { HandleDatagram(std::move(*rec)); });
  }
}

void HandleDatagram(data rec) {
  nemb::Prop reply;
  trisk::Catch([&](trisk::Error trapped) { return FinishDatagram(rec, reply, std::move(trapped)); },
               [&] { Handle(rec, reply); });
}

std::string decFn(std::string_view encoded) {
  if (encoded.size() < kNameBytes) return "";
  std::string name = platform::EncodeHex(encoded.substr(0, kNameBytes));
  name.append(encoded.substr(kNameBytes));
  return name;
}

std::string encFn(std::string_view name) {
  trisk::Assert(name.size() >= 2 * kNameBytes, "encFn: name shorter than 32 characters: %q",
                std::string(name));
  std::string encoded;
  encoded.reserve(name.size() - kNameBytes);
  for (std::size_t i = 0; i < 2 * kNameBytes; i += 2) {
    const int hi = HexValue(name[i]);
    const int lo = HexValue(name[i + 1]);
    trisk::Assert(hi >= 0 && lo >= 0, "encFn: invalid hexadecimal in %q", std::string(name));
    encoded.push_back(static_cast<char>(hi << 4 | lo));
  }
  encoded.append(name.substr(2 * kNameBytes));
  return encoded;
}

bool IsPlainName(std::string_view name) {
  if (name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0*?[\\", 6)) == std::string_view::npos;
}

bool NamesAnotherUploadsFile(std::string_view name) {
  return name.ends_with(".tmp") || name.ends_with(".err") || internal::EndsLikeAPart(name);
}

namespace internal {

UploadFiles UploadFiles::Of(const std::string& name) {
  UploadFiles f;
  f.name = name;
  f.queued = cfg.queueDir + "/" + name;
  f.assembly = f.queued + ".tmp";
  f.marker = f.queued + ".err";
  return f;
}

}  // namespace internal

}  // namespace station
