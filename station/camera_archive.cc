#include "station/camera_archive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/archive.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/strconv.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "station/config.h"
#include "station/digest_copy.h"
#include "station/room.h"
#include "station/storage.h"
#include "trisk/trisk.h"

namespace station {

namespace {

// The working values of one camera archive, each empty until set.
struct CameraWork {
  std::string expect_md5;  // from "/url", lower-cased
  std::string got_md5;     // of the last "/origin"
  std::string leapid;
  std::string name;  // stored file name
  OpenedArchive archive;  // the file judged, whatever its name holds meanwhile
  std::string temp;  // the last origin's temporary file; removed by the finisher on failure
  std::uint64_t written = 0;   // bytes of the origins copied so far, in all
  bool waits = false;          // an origin found no room: the archive stays queued as it is
};

constexpr char kReport[] = "procCameraFile({{bn}}): {{err}}";

// Copies the current origin into a temporary file of the storage directory; false, with
// nothing written, when there is no room for it now.
bool CopyOrigin(const std::string& path, platform::TarReader& tar, const std::string& storage,
                CameraWork& w) {
  // Only the last origin counts; an earlier one's copy would otherwise stay behind, and its
  // room is this one's.
  if (!w.temp.empty()) (void)platform::Remove(w.temp);
  w.temp.clear();
  const std::optional<std::uint64_t> size = tar.Size();
  if (!RoomFor(kReport, path, storage, size, w.written)) return false;
  w.written += *size;  // declared, or RoomFor had raised
  platform::File tmp = CreateTempFile(storage);
  w.temp = tmp.path();
  const std::string md5 =
      CopyWithMd5([&](char* buf, std::size_t n) { return tar.Read(buf, n); }, tmp);
  trisk::Check(tmp.Close());
  w.got_md5 = md5;
  return true;
}

// The "/url" text is a query string of a few hundred bytes. Read whole without a limit, an
// entry of any size would be held in memory, and a sparse one of a few KiB in the archive
// expands to its full size when read.
constexpr std::size_t kUrlLimit = 64 << 10;

std::string ReadUrl(platform::TarReader& tar) {
  auto too_large = [] { trisk::Raise(trisk::Errorf("url entry larger than %d bytes", kUrlLimit)); };
  const std::optional<std::uint64_t> declared = tar.Size();
  if (declared && *declared > kUrlLimit) too_large();
  // The data may still run past what the header declared; one byte beyond the limit tells.
  std::string text;
  char buf[4096];
  while (const std::size_t n =
             trisk::Check(tar.Read(buf, std::min(sizeof buf, kUrlLimit + 1 - text.size())))) {
    text.append(buf, n);
    if (text.size() > kUrlLimit) too_large();
  }
  return text;
}

void TakeUrl(platform::TarReader& tar, CameraWork& w) {
  const platform::ParsedQuery q = platform::ParseQuery(ReadUrl(tar));
  if (!q.error.empty()) trisk::Raise(q.error);
  // The first value of a key counts; a missing key reads as "".
  auto get = [&](std::string_view key) {
    for (const platform::QueryPair& p : q.pairs) {
      if (p.first == key) return p.second;
    }
    return std::string();
  };
  w.expect_md5 = platform::ToLower(get("md5"));
  w.leapid = get("leapid");
  w.name = CaptureTimeName(trisk::Check(platform::ParseInt(get("x_shootTime"), 10, 64)));
  const std::string type = get("data_type");
  if (type == "thumbnail") {
    w.name += ".jpg";
  } else if (type == "video") {
    w.name += ".mp4";
  } else {
    trisk::Raise("unknown data_type");
  }
}

void FileCameraArchive(const std::string& path, CameraWork& w) {
  const std::string storage = StorageDirOf(path);
  w.archive = OpenArchive(path);
  platform::TarReader tar = trisk::Check(platform::TarReader::Open(w.archive.file));
  while (const std::optional<std::string> name = trisk::Check(tar.Next())) {
    if (name->ends_with("/origin")) {
      if (!CopyOrigin(path, tar, storage, w)) {
        w.waits = true;
        return;
      }
    } else if (name->ends_with("/url")) {
      TakeUrl(tar, w);
    }
  }
  if (w.got_md5 != w.expect_md5) {
    trisk::Raise("MD5 mismatch: expect '" + w.expect_md5 + "' got '" + w.got_md5 + "'");
  }
  const std::string folder = MakeCameraFolder(storage, "leapid", w.leapid);
  const std::string target = platform::JoinPath(folder, w.name);
  logDebug("处理相机文件: {{file}} -> {{target}}", "file", path, "target", target);
  PlaceFile(w.temp, target);
}

}  // namespace

void procCameraFile(const std::string& path) {
  CameraWork w;
  trisk::Catch(
      [&](trisk::Error err) {
        if (!err && w.waits) return err;  // left queued; RoomFor told why
        return FinishArchive(kReport, path, w.archive, w.temp, std::move(err));
      },
      [&] { FileCameraArchive(path, w); });
}

}  // namespace station
