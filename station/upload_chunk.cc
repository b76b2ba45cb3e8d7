// Chunk: one numbered piece of a file, checked by CRC-32 and stored as a part file.

#include <cstdint>
#include <string_view>

#include "platform/digest.h"
#include "platform/fs.h"
#include "station/config.h"
#include "station/upload_internal.h"
#include "trisk/trisk.h"
#include "zelk/value.h"

namespace station::internal {

namespace {

// Part files appear only by a rename, so a reader never sees half a chunk.
void StorePart(const UploadFiles& f, std::int64_t n, std::string_view bytes) {
  const std::string tmp = TempPartPath(f.name, n);
  platform::File file = trisk::Check(platform::File::Open(
      tmp, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate, 0644));
  trisk::Check(file.Write(bytes));
  trisk::Check(file.Close());
  trisk::Check(platform::Rename(tmp, PartPath(f.name, n)));
}

}  // namespace

void Chunk(const UploadFiles& f, const nemb::Prop& req, std::span<const std::uint8_t> trailing) {
  // Any chunk means the sender has started over, even one dropped below.
  RemoveQuietly(f.marker);
  const std::int64_t n = req.Int(tagChunk);
  const std::uint32_t expect = req.Uint32(tagCRC);
  const std::string_view bytes(reinterpret_cast<const char*>(trailing.data()), trailing.size());
  if (n > kMaxChunk) {
    logInfo("chunk number out of range: file={{file}}, chunk={{chunk}}", "file", f.name, "chunk",
            n);
    return;
  }
  const std::uint32_t actual = platform::Crc32::Of(bytes);
  if (actual != expect) {
    logInfo("CRC mismatch: file={{file}}, chunk={{chunk}}, expect={{expect}}, actual={{actual}}",
            "file", f.name, "chunk", n, "expect", zelk::Hex32{expect}, "actual",
            zelk::Hex32{actual});
    return;
  }
  StorePart(f, n, bytes);
}

}  // namespace station::internal
