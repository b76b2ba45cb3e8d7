#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/path.h"

namespace platform {

namespace {

// libarchive reads the file in blocks of this size; large blocks keep the read calls few.
constexpr std::size_t kTarBlock = 1 << 20;

Result<int> OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErrorText("open", path, errno), errno);
  return fd;
}

// A descriptor of the reader's own on an open file, at its first byte. A duplicate shares the
// file's offset; nothing else reads the file while the reader does.
Result<int> DuplicateForReading(const File& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(PathErrorText("open", file.path(), errno), errno);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathErrorText("seek", file.path(), err), err);
  }
  return fd;
}

// Each failure carries the library's errno, so that one the reader could not allocate for
// ("No memory", ENOMEM) counts as the station's shortage and not as damage to the archive.
Failure TarError(archive* a) {
  // libarchive leaves the text unset for some failures.
  const char* text = archive_error_string(a);
  // Its code for a failure of no particular kind is -1, not an errno.
  const int err = archive_errno(a);
  return Fail(std::string("tar: ") + (text != nullptr ? text : "read error"), err > 0 ? err : 0);
}

// A header warning that is about a name's character set, not damage: libarchive turns the
// names of a header (pax records: UTF-8) into the thread's locale, and when a name cannot be
// turned it keeps the name's bytes as they are and warns. The entry is whole; only its name's
// bytes count to us. Any other warning (a malformed pax record) means the library skipped
// something.
bool IsNameCharsetWarning(archive* a) {
  const char* text = archive_error_string(a);
  if (text == nullptr) return false;
  const std::string_view t(text);
  for (const std::string_view field : {"Pathname", "Linkname", "Uname", "Gname"}) {
    if (t.starts_with(field) && t.substr(field.size()).starts_with(" can't be converted from ")) {
      return true;
    }
  }
  return false;
}

// libzip's own code for lack of memory (or zlib's, passed on), or the errno of the system
// call behind a failure.
Failure ZipError(zip_error_t* e) {
  int err = 0;
  if (zip_error_code_zip(e) == ZIP_ER_MEMORY ||
      (zip_error_code_zip(e) == ZIP_ER_ZLIB && zip_error_code_system(e) == Z_MEM_ERROR)) {
    err = ENOMEM;
  } else if (zip_error_system_type(e) == ZIP_ET_SYS) {
    err = zip_error_code_system(e);
  }
  return Fail(std::string("zip: ") + zip_error_strerror(e), err);
}

Failure ZipErrorCode(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  Failure f = ZipError(&e);
  zip_error_fini(&e);
  return f;
}

}  // namespace

Status PrepareArchives() {
  // The conversion libarchive opens for the names in a tar archive's pax headers: from UTF-8
  // into the locale's character set.
  const iconv_t cd = iconv_open(nl_langinfo(CODESET), "UTF-8");
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    iconv_close(cd);
    return Status();
  }
  // A conversion the C library does not know is libarchive's to report, name by name.
  if (errno != ENOMEM) return Status();
  return Fail("iconv: cannot set up character conversions: " + ErrnoText(ENOMEM), ENOMEM);
}

// --- tar ------------------------------------------------------------------------------------

struct TarReader::State {
  archive* a = nullptr;
  int fd = -1;
  std::optional<std::uint64_t> size;  // of the current entry
  std::uint64_t left = 0;             // of its declared size, not yet handed out
  ~State() { (void)Close(); }
  Status Close() {
    Status st;
    if (a != nullptr && archive_read_free(a) != ARCHIVE_OK) st = Fail("tar: close failed");
    a = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    return st;
  }
};

TarReader::TarReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::Open(const std::string& path) {
  return OnDescriptor(OpenForReading(path));
}

Result<TarReader> TarReader::Open(const File& file) {
  return OnDescriptor(DuplicateForReading(file));
}

Result<TarReader> TarReader::OnDescriptor(Result<int> fd) {
  if (!fd.ok()) return Fail(fd.error(), fd.errnum());
  auto s = std::make_unique<State>();
  s->fd = *fd;
  s->a = archive_read_new();
  if (s->a == nullptr) return Fail("tar: out of memory", ENOMEM);
  // Only the tar family and the empty archive; no decompression filters, so a compressed
  // archive is refused rather than unpacked.
  archive_read_support_format_tar(s->a);
  archive_read_support_format_empty(s->a);
  if (archive_read_open_fd(s->a, s->fd, kTarBlock) != ARCHIVE_OK) return TarError(s->a);
  return TarReader(std::move(s));
}

Result<std::optional<std::string>> TarReader::Next() {
  archive_entry* e = nullptr;
  s_->size.reset();
  s_->left = 0;
  const int r = archive_read_next_header(s_->a, &e);
  if (r == ARCHIVE_EOF) return std::optional<std::string>();
  // A damaged header comes back as ARCHIVE_RETRY, and a further call would skip ahead to the
  // next header that looks whole: the damaged entry would vanish without a word. A warning
  // (a malformed pax record) gives an entry made of what was left after the library skipped
  // the damage: not the entry that was sent either.
  if (r != ARCHIVE_OK && !(r == ARCHIVE_WARN && IsNameCharsetWarning(s_->a))) {
    return TarError(s_->a);
  }
  if (archive_entry_size_is_set(e) != 0) {
    // Never negative for a tar header; were it so, it would read as too large to be written.
    s_->size = static_cast<std::uint64_t>(archive_entry_size(e));
    s_->left = *s_->size;
  }
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  return std::optional<std::string>(name != nullptr ? name : "");
}

std::optional<std::uint64_t> TarReader::Size() const { return s_->size; }

Result<std::size_t> TarReader::Read(char* buf, std::size_t n) {
  const la_ssize_t r = archive_read_data(s_->a, buf, n);
  if (r < 0) return TarError(s_->a);
  // libarchive fills a sparse entry's data in at the offsets its map gives, and a map may reach
  // past the size the header declares; the library tells only after the bytes are handed out.
  // What was declared is what the room was judged by.
  if (static_cast<std::uint64_t>(r) > s_->left) {
    s_->left = 0;
    return Fail("tar: entry data runs past its declared size");
  }
  s_->left -= static_cast<std::uint64_t>(r);
  return static_cast<std::size_t>(r);
}

Status TarReader::Close() { return s_ != nullptr ? s_->Close() : Status(); }

// --- zip ------------------------------------------------------------------------------------

struct ZipEntry::State {
  zip_file_t* f = nullptr;
  std::uint64_t left = 0;  // bytes the central directory still declares
  ~State() { (void)Close(); }
  Status Close() {
    Status st;
    if (f != nullptr) {
      const int r = zip_fclose(f);
      if (r != 0) st = ZipErrorCode(r);
    }
    f = nullptr;
    return st;
  }
};

ZipEntry::ZipEntry(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipEntry::ZipEntry(ZipEntry&&) noexcept = default;
ZipEntry& ZipEntry::operator=(ZipEntry&&) noexcept = default;
ZipEntry::~ZipEntry() = default;

Result<std::size_t> ZipEntry::Read(char* buf, std::size_t n) {
  // libzip checks the entry's size and CRC-32 when the whole entry has been read.
  const zip_int64_t r = zip_fread(s_->f, buf, n);
  if (r < 0) return ZipError(zip_file_get_error(s_->f));
  // libzip checks the size only at the end; a deflated entry that inflates beyond it would be
  // written out whole first. Its declared size is all that is ever handed out.
  if (static_cast<std::uint64_t>(r) > s_->left) return ZipErrorCode(ZIP_ER_INCONS);
  s_->left -= static_cast<std::uint64_t>(r);
  return static_cast<std::size_t>(r);
}

Status ZipEntry::Close() { return s_ != nullptr ? s_->Close() : Status(); }

struct ZipReader::State {
  zip_t* z = nullptr;
  ~State() { (void)Close(); }
  Status Close() {
    if (z != nullptr) zip_discard(z);  // read-only: nothing to write back
    z = nullptr;
    return Status();
  }
};

ZipReader::ZipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::Open(const std::string& path) {
  return OnDescriptor(OpenForReading(path));
}

Result<ZipReader> ZipReader::Open(const File& file) {
  return OnDescriptor(DuplicateForReading(file));
}

Result<ZipReader> ZipReader::OnDescriptor(Result<int> fd) {
  if (!fd.ok()) return Fail(fd.error(), fd.errnum());
  int code = 0;
  zip_t* z = zip_fdopen(*fd, 0, &code);
  if (z == nullptr) {
    ::close(*fd);  // libzip owns the descriptor only once the open succeeded
    return ZipErrorCode(code);
  }
  auto s = std::make_unique<State>();
  s->z = z;
  return ZipReader(std::move(s));
}

std::int64_t ZipReader::Count() const { return zip_get_num_entries(s_->z, 0); }

std::optional<std::uint64_t> ZipReader::Size(std::int64_t i) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(s_->z, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0) {
    return std::nullopt;
  }
  return st.size;
}

Result<std::string> ZipReader::Name(std::int64_t i) const {
  // Raw bytes: the name exactly as the archive stores it, without a guessed conversion.
  const char* name = zip_get_name(s_->z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
  if (name == nullptr) return ZipError(zip_get_error(s_->z));
  return std::string(name);
}

Result<ZipEntry> ZipReader::OpenEntry(std::int64_t i) {
  // libzip may also know bzip2, xz or zstd; the archives we take are stored or deflated only.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(s_->z, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
    return ZipError(zip_get_error(s_->z));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return ZipErrorCode(ZIP_ER_COMPNOTSUPP);
  }
  // Without a size it can be held to, a deflated entry inflates as far as its sender likes.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > static_cast<zip_uint64_t>(INT64_MAX)) {
    return ZipErrorCode(ZIP_ER_INCONS);
  }
  zip_file_t* f = zip_fopen_index(s_->z, static_cast<zip_uint64_t>(i), 0);
  if (f == nullptr) return ZipError(zip_get_error(s_->z));
  auto s = std::make_unique<ZipEntry::State>();
  s->f = f;
  s->left = st.size;
  return ZipEntry(std::move(s));
}

Status ZipReader::Close() { return s_ != nullptr ? s_->Close() : Status(); }

}  // namespace platform
