#include "zelk/rotate.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/fs.h"
#include "platform/io.h"
#include "platform/path.h"
#include "platform/thread_owned.h"
#include "platform/unicode.h"
#include "zelk/internal.h"
#include "zelk/rotated_handler.h"

namespace zelk {
namespace internal {
namespace {

constexpr int64_t kDefaultSplit = 10485760;
constexpr int64_t kDefaultKeep = 10;

trisk::Error MkdirAll(const std::string& path) {
  const platform::Status made = platform::MkdirAll(path, 0777);
  return made.ok() ? trisk::Error() : trisk::Error::New(made.error());
}

using platform::CleanPath;
using platform::DirName;

// The highest number among the rotated files and archives of base ("<base>" and "<base>.gz"
// count as 0, "<base>_000007[.gz]" as 7); -1 when there are none.
int64_t HighestSeqOnDisk(const std::string& base) {
  const std::string dir = DirName(base);
  const std::string_view name = std::string_view(base).substr(dir == "/" ? 1 : dir.size() + 1);
  int64_t highest = -1;
  platform::Result<std::vector<std::string>> names = platform::ReadDirNames(dir);
  if (!names.ok()) return highest;
  for (const std::string& entry : *names) {
    std::string_view rest = entry;
    if (!rest.starts_with(name)) continue;
    rest.remove_prefix(name.size());
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (rest.empty()) {
      highest = std::max<int64_t>(highest, 0);
    } else if (rest.size() > 1 && rest[0] == '_' &&
               rest.find_first_not_of("0123456789", 1) == std::string_view::npos &&
               rest.size() <= 19) {
      highest = std::max<int64_t>(highest, std::stoll(std::string(rest.substr(1))));
    }
  }
  return highest;
}

platform::Result<platform::File> OpenLive(const std::string& path) {
  return platform::File::Open(path, platform::File::kAppend | platform::File::kCreate, 0666);
}

struct GzCloser {
  void operator()(gzFile_s* gz) const { gzclose(gz); }
};

// Reports every failure with the trap's usual form but keeps it on standard error.
trisk::Error Report(trisk::Error err, const platform::StackTrace& raised) {
  onErr(err, raised);
  return {};
}

}  // namespace

bool onErr(const trisk::Error& err, const platform::StackTrace& raised) noexcept {
  if (!err) return false;
  // The housekeeper and the logging threads report through here from inside their traps, so
  // nothing may leave it: when memory runs out for the report, the error's text goes out in
  // pieces that need none, without its trace. (Listing the frames never throws.)
  const std::vector<std::string> frames =
      raised.empty() ? trisk::Trace() : trisk::TraceEntries(raised);
  trisk::Catch(
      [&](trisk::Error failed) {
        if (failed) {
          platform::Stderr().Write("ERROR: zelk: ");
          platform::Stderr().Write(err.Text());
          platform::Stderr().Write("\n");
        }
        return trisk::Error();
      },
      [&] {
        std::string text = "ERROR: zelk: " + err.Text() + "\n";
        for (const std::string& frame : frames) {
          text.append("   ");
          text.append(frame);
          text.push_back('\n');
        }
        platform::Stderr().Write(text);
      });
  return true;
}

rotatedHandler::rotatedHandler(std::string dir, int64_t split, int64_t keep)
    : dir_(std::move(dir)),
      split_(split > 0 ? split : kDefaultSplit),
      keep_(keep > 0 ? keep : kDefaultKeep),
      housekeeper_([this] { Housekeeper(); }) {}

rotatedHandler::~rotatedHandler() {
  {
    std::lock_guard lock(hk_mu_);
    stop_ = true;
  }
  hk_cv_.notify_all();
  housekeeper_.join();
}

void rotatedHandler::Emit(LogItem& entry) {
  std::string name = "log";
  if (const AttrValue* b = entry.Attr.Find("basename")) {
    if (const auto* s = std::get_if<std::string>(&b->v)) {
      if (std::string trimmed = platform::TrimSpace(*s); !trimmed.empty()) {
        name = std::move(trimmed);
      }
    }
  }
  entry.Attr.Erase("basename");
  // The entry belongs to the calling thread, so its text is laid out before the lock is taken;
  // only the file work is serialised. The buffer is kept per thread to spare an allocation per
  // entry, unless an unusually large entry grew it.
  static platform::ThreadOwned<std::string> texts;
  std::string& text = texts.Get();
  text.clear();
  entry.AppendTo(&text);

  {
    std::lock_guard lock(mu_);
    const auto it = Open(std::move(name));
    if (it != fhm_.end()) {
      (void)it->second.Write(text);  // a failed write of an entry is not reported
      if (rotate(it->second) || !it->second.valid()) fhm_.erase(it);
    }
  }
  if (text.capacity() > kMaxKeptBuffer) std::string().swap(text);
}

std::map<std::string, platform::File, std::less<>>::iterator rotatedHandler::Open(
    std::string name) {
  auto it = fhm_.find(name);
  if (it != fhm_.end()) return it;
  const std::string prefix = dir_.ends_with('/') ? dir_ : dir_ + "/";
  std::string path = CleanPath(prefix + name);
  // A name that climbs out of the log directory ("../x", or one that is the directory itself)
  // would write somewhere nobody looks for logs; such entries go to the main log instead.
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) path = prefix + "log";
  // Registered under the cleaned name, so that "./log" and "log" share one live file.
  name = path.substr(prefix.size());
  it = fhm_.find(name);
  if (it != fhm_.end()) return it;

  if (onErr(MkdirAll(DirName(path)))) return fhm_.end();
  platform::Result<platform::File> f = OpenLive(path);
  if (!f.ok()) {
    onErr(trisk::Error::New(f.error()));
    return fhm_.end();
  }
  return fhm_.emplace(std::move(name), std::move(*f)).first;
}

std::string rotatedHandler::RotatedName(const std::string& live) {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string base = live + stamp;
  LastRotation& last = last_[live];
  if (last.stamp == stamp) {
    ++last.seq;
  } else {
    // The first rotation of this second in this process; an earlier run may have rotated
    // within the same second (a restart), so start above what is on disk.
    last.stamp = stamp;
    last.seq = HighestSeqOnDisk(base) + 1;
  }
  if (last.seq == 0) return base;
  // "_" sorts after ".", so "<stamp>_000001.gz" follows "<stamp>.gz", and the fixed width keeps
  // the numbers in order among themselves.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%06lld", static_cast<long long>(last.seq));
  return base + suffix;
}

bool rotatedHandler::rotate(platform::File& f) {
  bool rotated = false;
  trisk::Catch(Report, [&] {
    if (trisk::Check(f.Stat()).size < split_) return;
    // Linux releases the descriptor even when close fails, and the entries are already in the
    // file, so a failed close is no reason to keep a closed file as the live one.
    (void)f.Close();
    const std::string live = f.path();
    if (platform::Status st = platform::Rename(live, RotatedName(live)); !st.ok()) {
      // Keep logging: go on appending to the live path instead of a closed file. When it cannot
      // be opened again, f stays closed and Emit drops it.
      if (platform::Result<platform::File> again = OpenLive(live); again.ok()) {
        f = std::move(*again);
      }
      trisk::Raise(trisk::Error::New(st.error()));
    }
    HandOff(live);
    rotated = true;
  });
  return rotated;
}

void rotatedHandler::HandOff(const std::string& live) {
  {
    std::lock_guard lock(hk_mu_);
    // One pending pass per live path picks up every rotated file of it, so a path already
    // waiting need not be queued twice; this keeps the queue bounded by the number of names.
    if (std::find(hkch_.begin(), hkch_.end(), live) != hkch_.end()) return;
    hkch_.push_back(live);
  }
  hk_cv_.notify_one();
}

void rotatedHandler::Housekeeper() {
  for (;;) {
    std::string live;
    {
      std::unique_lock lock(hk_mu_);
      hk_cv_.wait(lock, [this] { return stop_ || !hkch_.empty(); });
      if (hkch_.empty()) return;  // stopping, and nothing left to tidy
      live = std::move(hkch_.front());
      hkch_.pop_front();
    }
    // A pass that fails (no memory for the listing) leaves the files for the next rotation's
    // pass; the housekeeper goes on.
    trisk::Catch(Report, [&] { Tidy(live); });
  }
}

void rotatedHandler::Tidy(const std::string& live) {
  const std::string dir = DirName(live);
  const std::string prefix = live.substr(dir == "/" ? 1 : dir.size() + 1) + ".";
  std::vector<std::string> rotated;
  // A listing error leaves nothing to tidy. The names come sorted, and the joined paths keep
  // that order, as they share the directory.
  if (platform::Result<std::vector<std::string>> names = platform::ReadDirNames(dir); names.ok()) {
    for (const std::string& name : *names) {
      if (name.size() > prefix.size() && name.starts_with(prefix)) {
        rotated.push_back((dir == "/" ? "" : dir) + "/" + name);
      }
    }
  }

  std::vector<std::string> archives;
  for (const std::string& path : rotated) {
    if (path.ends_with(".gz")) {
      archives.push_back(path);
    } else if (Compress(path)) {
      archives.push_back(path + ".gz");
    }
  }
  // A rotated file whose earlier compression failed part-way is listed beside its stale ".gz";
  // compressing it again yields that same name, which must count once.
  std::sort(archives.begin(), archives.end());
  archives.erase(std::unique(archives.begin(), archives.end()), archives.end());
  const std::size_t keep = static_cast<std::size_t>(keep_);
  std::size_t drop = 0;
  while (archives.size() - drop >= keep) (void)platform::Remove(archives[drop++]);
}

bool rotatedHandler::Compress(const std::string& path) {
  bool ok = false;
  trisk::Catch(Report, [&] {
    using platform::File;
    File in = trisk::Check(File::Open(path, File::kRead));
    const std::string gz_path = path + ".gz";
    File out = trisk::Check(
        File::Open(gz_path, File::kRead | File::kWrite | File::kCreate | File::kTruncate, 0666));
    std::unique_ptr<gzFile_s, GzCloser> gz(gzdopen(out.fd(), "wb1"));
    if (!gz) trisk::Raise(trisk::Error::New("gzip " + gz_path + ": cannot start the writer"));
    (void)out.release();  // the writer closes it
    std::vector<char> buf(1 << 16);
    for (;;) {
      const std::size_t n = trisk::Check(in.Read(buf.data(), buf.size()));
      if (n == 0) break;
      if (gzwrite(gz.get(), buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
        trisk::Raise(trisk::Error::New("gzip " + gz_path + ": write failed"));
      }
    }
    // gzclose writes the trailer and closes the ".gz" file; both must succeed.
    if (gzclose(gz.release()) != Z_OK) {
      trisk::Raise(trisk::Error::New("gzip " + gz_path + ": close failed"));
    }
    (void)platform::Remove(path);
    ok = true;
  });
  return ok;
}

}  // namespace internal

std::pair<std::unique_ptr<Handler>, trisk::Error> RotatedHandler(std::string_view dir,
                                                                 int64_t split, int64_t keep) {
  platform::Result<std::string> abs = platform::AbsPath(dir);
  if (!abs.ok()) return {nullptr, trisk::Error::New(abs.error())};
  if (trisk::Error err = internal::MkdirAll(*abs)) return {nullptr, err};
  std::unique_ptr<Handler> h = std::make_unique<internal::rotatedHandler>(*abs, split, keep);
  return {std::move(h), trisk::Error()};
}

}  // namespace zelk
