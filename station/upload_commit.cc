// Commit: the part files joined in order into the assembly file, checked by MD5 and queued.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/digest.h"
#include "platform/errno_text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "station/config.h"
#include "station/storage.h"
#include "station/upload_internal.h"
#include "trisk/trisk.h"

namespace station::internal {

namespace {

// Parts are small (at most one datagram each), so they are gathered in one buffer and written
// in large pieces; nothing is held beyond this one buffer.
constexpr std::size_t kAssemblyBuffer = 1 << 20;

trisk::Error AsError(const platform::Status& s) {
  return s.ok() ? trisk::Error() : trisk::Error::New(s.error(), s.errnum());
}

// The assembly file and the MD5 of everything written to it. Every byte goes first to the file
// and then into the MD5.
class Assembly {
 public:
  // The buffer and the MD5 are made before the file is created: a commit that cannot have them
  // (no memory) raises with nothing left behind. A file that cannot be created is raised.
  explicit Assembly(const std::string& path) : buf_(new char[kAssemblyBuffer]) {
    file_ =
        trisk::Check(platform::File::Open(path,
                                          platform::File::kRead | platform::File::kWrite |
                                              platform::File::kCreate | platform::File::kTruncate,
                                          0666));
  }

  platform::File& file() { return file_; }
  platform::Md5::Digest Sum() const { return md5_.Sum(); }

  // The part copier: the whole part file, then it is closed. Raises every failure.
  void CopyPart(const std::string& path) {
    platform::File part = trisk::Check(platform::File::Open(path, platform::File::kRead));
    for (;;) {
      if (used_ == kAssemblyBuffer) trisk::Check(Flush());
      const std::size_t n = trisk::Check(part.Read(buf_.get() + used_, kAssemblyBuffer - used_));
      if (n == 0) break;
      used_ += n;
    }
    trisk::Check(part.Close());
  }

  // Writes what is gathered. The bytes are gone afterwards either way, so a failed write is
  // never retried into the middle of the file.
  platform::Status Flush() {
    const std::string_view bytes(buf_.get(), used_);
    used_ = 0;
    if (bytes.empty()) return {};
    platform::Status written = file_.Write(bytes);
    if (written.ok()) md5_.Update(bytes);
    return written;
  }

 private:
  platform::File file_;
  platform::Md5 md5_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;  // bytes of buf_ not yet written
};

bool DigestMatches(const nemb::Bytes& want, const platform::Md5::Digest& got) {
  return want.size() == got.size() && std::memcmp(want.data(), got.data(), got.size()) == 0;
}

std::span<const std::uint8_t> AsBytes(const nemb::Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// The commit finisher. The queued file reaches the disk before the rename that queues it, and
// the part files go only after that rename, so a power cut leaves either the parts or the
// whole queued file. When the station's own disk is full or over quota, or its memory ran
// out, the upload is not at fault: its parts stay, so a commit sent again once space or memory
// is back needs no chunk resent.
trisk::Error FinishCommit(const UploadFiles& f, Assembly& a, const nemb::Bytes& want,
                          trisk::Error trapped) {
  const platform::Status flushed = a.Flush();
  const platform::Md5::Digest got = a.Sum();
  trisk::Error mismatch;
  if (!DigestMatches(want, got)) {
    logInfo("checksum: file={{file}}, expect={{exp}}, actual={{got}}", "file", f.name, "exp",
            AsBytes(want), "got", std::span<const std::uint8_t>(got));
    mismatch = trisk::Errorf("file '%s': checksum mismatch", f.name);
  }
  platform::Status synced;
  if (!trapped && flushed.ok() && !mismatch) synced = a.file().Sync();
  const platform::Status closed = a.file().Close();
  RemoveQuietly(f.marker);

  // The first failure decides: a full disk (its errno says so) outranks a mismatch found after
  // it, since the bytes that did not fit were never hashed.
  const trisk::Error outcome =
      trisk::FirstError(trapped, AsError(flushed), AsError(synced), AsError(closed), mismatch);
  const bool station_short = platform::IsShortage(outcome.Errnum());
  trisk::Error result = outcome;
  bool queued = false;
  if (!outcome) {
    // Filing may be working on an earlier file of that name; it acts on the name only while
    // the name holds the file it judged, and this rename never lands between.
    result = AsError(QueueRename(f.assembly, f.queued));
    // The parts go only once the queued file's name is on disk too: a power cut must not
    // leave the parts gone and the rename lost.
    if (!result) result = AsError(platform::SyncDir(platform::DirName(f.queued)));
    queued = !result;
  } else if (station_short) {
    RemoveQuietly(f.assembly);
    return outcome;
  } else if (outcome == mismatch) {  // by identity: the text holds the sender's file name
    const platform::Status kept = platform::Rename(f.assembly, f.marker);
    if (!kept.ok()) logInfo("重命名.err文件失败: {{err}}", "err", kept.error());
  } else {
    RemoveQuietly(f.assembly);
  }
  if (!outcome && !queued) return result;  // queued, but maybe not durably: keep the parts
  RemoveParts(f.name);
  return result;
}

}  // namespace

void Commit(const UploadFiles& f, const nemb::Prop& req) {
  const nemb::Bytes want = req.Get(tagMD5);
  const std::int32_t count = req.Int32(tagCount);
  Assembly a(f.assembly);
  // The finisher itself may run out of memory (the digest, a message); what it raises then
  // leaves its trap and is taken here. Nothing was queued by it: the assembly goes, and the
  // parts stay for a commit sent again, as when memory ran out while copying them.
  trisk::Error unfinished;
  trisk::Catch(unfinished, [&] {
    trisk::Catch([&](trisk::Error trapped) { return FinishCommit(f, a, want, std::move(trapped)); },
                 [&] {
                   for (std::int64_t i = 1; i <= count; ++i) a.CopyPart(PartPath(f.name, i));
                 });
  });
  if (!unfinished) return;
  (void)a.file().Close();
  RemoveQuietly(f.assembly);
}

}  // namespace station::internal
