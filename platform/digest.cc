// OpenSSL and zlib stay behind this file.

#include "platform/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace platform {

// A context that cannot be made fails like any other allocation: the work that needed it
// fails, the process goes on.
struct Md5::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Ctx() {
    if (ctx == nullptr) throw std::bad_alloc();
  }
  ~Ctx() { EVP_MD_CTX_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

namespace {

// MD5 steps fail only when OpenSSL cannot allocate or is broken; either fails the one digest.
void Check(int ok, const char* step) {
  if (ok != 1) throw std::runtime_error(std::string("md5: ") + step + " failed");
}

}  // namespace

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  Check(EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr), "init");
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(std::string_view bytes) {
  Check(EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()), "update");
}

Md5::Digest Md5::Sum() const {
  // Finishing consumes a context, so finish a copy and keep this one open for more bytes.
  Ctx copy;
  Check(EVP_MD_CTX_copy_ex(copy.ctx, ctx_->ctx), "copy");
  Digest out;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(copy.ctx, out.data(), &n), "final");
  return out;
}

Md5::Digest Md5::Of(std::string_view bytes) {
  Md5 m;
  m.Update(bytes);
  return m.Sum();
}

void Crc32::Update(std::string_view bytes) {
  // zlib takes lengths as uInt; feed very large inputs in pieces.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc_ = static_cast<std::uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
}

std::uint32_t Crc32::Of(std::string_view bytes) {
  Crc32 c;
  c.Update(bytes);
  return c.Sum();
}

}  // namespace platform
