#include "zelk/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/io.h"
#include "platform/path.h"
#include "platform/unicode.h"
#include "zelk/internal.h"
#include "zelk/rotated_handler.h"

namespace zelk {
namespace internal {
namespace {

constexpr int64_t kDefaultSplit = 10485760;
constexpr int64_t kDefaultKeep = 10;

trisk::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return trisk::Error::New(platform::PathErrorText(op, path, err));
}

trisk::Error MkdirAll(const std::string& path) {
  const platform::Status made = platform::MkdirAll(path, 0777);
  return made.ok() ? trisk::Error() : trisk::Error::New(made.error());
}

using platform::CleanPath;
using platform::DirName;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write of an entry is not reported
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int OpenLive(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct GzCloser {
  void operator()(gzFile_s* gz) const { gzclose(gz); }
};

// Reports every failure with the trap's usual form but keeps it on standard error.
trisk::Error Report(trisk::Error err, const platform::StackTrace& raised) {
  onErr(err, raised);
  return {};
}

}  // namespace

bool onErr(const trisk::Error& err, const platform::StackTrace& raised) {
  if (!err) return false;
  std::string text = "ERROR: zelk: " + err.Text() + "\n";
  for (const std::string& frame : raised.empty() ? trisk::Trace() : trisk::TraceEntries(raised)) {
    text.append("   ");
    text.append(frame);
    text.push_back('\n');
  }
  platform::Stderr().Write(text);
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
  for (auto& [name, f] : fhm_) {
    if (f.fd >= 0) close(f.fd);
  }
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
  thread_local std::string text;
  text.clear();
  entry.AppendTo(&text);

  {
    std::lock_guard lock(mu_);
    const auto it = Open(std::move(name));
    if (it != fhm_.end()) {
      WriteAll(it->second.fd, text);
      if (rotate(it->second) || it->second.fd < 0) fhm_.erase(it);
    }
  }
  if (text.capacity() > kMaxKeptBuffer) std::string().swap(text);
}

std::map<std::string, rotatedHandler::LiveFile, std::less<>>::iterator rotatedHandler::Open(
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
  const int fd = OpenLive(path);
  if (fd < 0) {
    onErr(ErrnoError("open", path, errno));
    return fhm_.end();
  }
  return fhm_.emplace(std::move(name), LiveFile{std::move(path), fd}).first;
}

std::string rotatedHandler::RotatedName(const std::string& live) const {
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string base = live + stamp;
  std::string name = base;
  // A second rotation within the same second must not replace the first one's file or
  // archive. "_" sorts after ".", so "<stamp>_000001.gz" follows "<stamp>.gz", and the fixed
  // width keeps the suffixes in order among themselves.
  for (int n = 1; Exists(name) || Exists(name + ".gz"); ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%06d", n);
    name = base + suffix;
  }
  return name;
}

bool rotatedHandler::rotate(LiveFile& f) {
  bool rotated = false;
  trisk::Catch(Report, [&] {
    struct stat st;
    if (fstat(f.fd, &st) != 0) trisk::Raise(ErrnoError("stat", f.path, errno));
    if (st.st_size < split_) return;
    // Linux releases the descriptor even when close fails, and the entries are already in the
    // file, so a failed close is no reason to keep a closed file as the live one.
    close(f.fd);
    f.fd = -1;
    const std::string target = RotatedName(f.path);
    if (rename(f.path.c_str(), target.c_str()) != 0) {
      const trisk::Error err = ErrnoError("rename", f.path, errno);
      // Keep logging: go on appending to the live path instead of a closed file.
      f.fd = OpenLive(f.path);
      trisk::Raise(err);
    }
    HandOff(f.path);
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
    Tidy(live);
  }
}

void rotatedHandler::Tidy(const std::string& live) {
  const std::string dir = DirName(live);
  const std::string prefix = live.substr(dir == "/" ? 1 : dir.size() + 1) + ".";
  std::vector<std::string> rotated;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
        rotated.push_back((dir == "/" ? "" : dir) + "/" + std::string(name));
      }
    }
    closedir(d);
  }
  std::sort(rotated.begin(), rotated.end());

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
  while (archives.size() - drop >= keep) unlink(archives[drop++].c_str());
}

bool rotatedHandler::Compress(const std::string& path) {
  bool ok = false;
  trisk::Catch(Report, [&] {
    const FdCloser in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) trisk::Raise(ErrnoError("open", path, errno));
    const std::string gz_path = path + ".gz";
    const int out = open(gz_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) trisk::Raise(ErrnoError("open", gz_path, errno));
    std::unique_ptr<gzFile_s, GzCloser> gz(gzdopen(out, "wb1"));
    if (!gz) {
      close(out);
      trisk::Raise(trisk::Error::New("gzip " + gz_path + ": cannot start the writer"));
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) trisk::Raise(ErrnoError("read", path, errno));
      if (n == 0) break;
      if (gzwrite(gz.get(), buf.data(), static_cast<unsigned>(n)) != n) {
        trisk::Raise(trisk::Error::New("gzip " + gz_path + ": write failed"));
      }
    }
    // gzclose writes the trailer and closes the ".gz" file; both must succeed.
    if (gzclose(gz.release()) != Z_OK) {
      trisk::Raise(trisk::Error::New("gzip " + gz_path + ": close failed"));
    }
    unlink(path.c_str());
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
