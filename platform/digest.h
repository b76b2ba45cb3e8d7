#ifndef PLATFORM_DIGEST_H_
#define PLATFORM_DIGEST_H_

// Streaming digests: MD5 (RFC 1321, OpenSSL) and CRC-32 with the IEEE 802.3 polynomial
// (zlib, as in zip and gzip). Each object is owned by one thread.
//
// An MD5 step that OpenSSL cannot allocate for throws std::bad_alloc (construction, Update,
// Sum); the next digest is made afresh. Nothing here ends the process.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Makes what OpenSSL builds once per process for MD5, before any work needs it: a failed
// allocation in there could leave MD5 broken for good. A process calls it at start-up, before
// it takes work; a failure means the process cannot hash at all.
Status PrepareDigests();

class Md5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  void Update(std::string_view bytes);
  // The digest of everything given so far; the object may go on taking bytes afterwards.
  Digest Sum() const;
  static Digest Of(std::string_view bytes);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class Crc32 {
 public:
  void Update(std::string_view bytes);
  std::uint32_t Sum() const { return crc_; }
  static std::uint32_t Of(std::string_view bytes);

 private:
  std::uint32_t crc_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_DIGEST_H_
