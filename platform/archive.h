#ifndef PLATFORM_ARCHIVE_H_
#define PLATFORM_ARCHIVE_H_

// Archive readers over the two container formats the station receives: tar (libarchive) and
// zip (libzip). Both stream: an entry's bytes are read piece by piece into the caller's
// buffer and never held whole. Error texts are the library's, prefixed "tar: " or "zip: ",
// except that opening the file fails with the usual "open <path>: <reason>". A failure carries
// the errno behind it where the library gives one: ENOMEM when the library could not allocate.
//
// Readers and entries are move-only and owned by one thread; destructors close quietly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace platform {

class File;

// Makes the C library's table of character conversions, which it builds once per process on
// the first conversion opened (the tar reader opens one for pax names); were the first made
// under a shortage, names could stay unconvertible for good. Call at start-up.
Status PrepareArchives();

// A tar archive: ustar, pax and GNU headers (long names included), and the archive without any
// entry (also a file of zero bytes). Nothing else is accepted: a compressed tar archive or any
// other format fails at the first Next().
class TarReader {
 public:
  static Result<TarReader> Open(const std::string& path);
  // Reads the open file from its first byte, whatever its name holds meanwhile, on a
  // descriptor of its own that shares the file's offset (left anywhere); the file stays open.
  static Result<TarReader> Open(const File& file);
  TarReader(TarReader&&) noexcept;
  TarReader& operator=(TarReader&&) noexcept;
  ~TarReader();

  // Moves to the next entry and returns its full name; nullopt at the regular end of the
  // archive. A damaged, cut or foreign header fails (and the reader is then done: it does not
  // search on for a later header), and so does one the library only warns about, such as a
  // malformed pax record. A name, user name or group name that the locale cannot hold is no
  // damage: the name is returned as the archive's bytes, whatever their character set.
  Result<std::optional<std::string>> Next();
  // The current entry's size as its header declares it (of a sparse entry, the size with its
  // holes), before any of it is read; nullopt when the header gives none.
  std::optional<std::uint64_t> Size() const;
  // Up to n bytes of the current entry's data; 0 at its end. A cut entry fails, and so does one
  // whose data runs past its declared size (a sparse map may place data there): nothing beyond
  // that size is ever handed out, and an entry without a size hands out nothing.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // Releases the archive; its error, if any. Closing twice is success.
  Status Close();

 private:
  struct State;
  explicit TarReader(std::unique_ptr<State> s);
  // The reader over fd, which it owns from here on.
  static Result<TarReader> OnDescriptor(Result<int> fd);
  std::unique_ptr<State> s_;
};

class ZipReader;

// One open entry of a zip archive. Its size and CRC-32 are checked once the data has been
// read to its end: a mismatch fails that last Read. Data beyond the size the central
// directory declares fails the Read that meets it, before any of it is handed out; every open
// entry has such a size.
class ZipEntry {
 public:
  ZipEntry(ZipEntry&&) noexcept;
  ZipEntry& operator=(ZipEntry&&) noexcept;
  ~ZipEntry();

  // Up to n bytes; 0 at the end (after the checks passed).
  Result<std::size_t> Read(char* buf, std::size_t n);
  Status Close();

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntry(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A zip archive with stored or deflated entries, as listed by its central directory. An
// entry opened from it must be closed or destroyed before the reader.
class ZipReader {
 public:
  static Result<ZipReader> Open(const std::string& path);
  // As TarReader's: the open file read from its first byte, on a descriptor of its own.
  static Result<ZipReader> Open(const File& file);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Entries in the central directory, folder entries included.
  std::int64_t Count() const;
  // The size of entry i's data as the central directory declares it (a zip64 size too, however
  // large), before any of it is read; nullopt when it gives none.
  std::optional<std::uint64_t> Size(std::int64_t i) const;
  // The full name of entry i (0 <= i < Count()), as stored.
  Result<std::string> Name(std::int64_t i) const;
  // Opens entry i; an entry compressed by any method but store or deflate fails, and so does
  // one whose size is not declared or beyond INT64_MAX (zip: inconsistent archive), since its
  // data could not be bounded.
  Result<ZipEntry> OpenEntry(std::int64_t i);
  Status Close();

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> s);
  static Result<ZipReader> OnDescriptor(Result<int> fd);
  std::unique_ptr<State> s_;
};

}  // namespace platform

#endif  // PLATFORM_ARCHIVE_H_
