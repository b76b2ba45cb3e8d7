#ifndef PLATFORM_DIGEST_H_
#define PLATFORM_DIGEST_H_

// Streaming digests: MD5 (RFC 1321, OpenSSL) and CRC-32 with the IEEE 802.3 polynomial
// (zlib, as in zip and gzip). Each object is owned by one thread.
//
// An MD5 whose OpenSSL context cannot be made throws std::bad_alloc (construction, Sum); a
// step OpenSSL refuses otherwise throws std::runtime_error. Nothing here ends the process.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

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
