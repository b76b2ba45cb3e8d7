// OpenSSL and zlib stay behind this file.

#include "platform/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>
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

// OpenSSL makes its library context, its providers and their method tables on the first
// fetch of an algorithm. An allocation that fails in there can leave MD5 unfetchable for the
// rest of the process, or crash the library, so the implementation is fetched once while
// memory is plentiful (PrepareDigests) and kept: a digest then allocates only its contexts.
std::atomic<EVP_MD*> the_md5{nullptr};

const EVP_MD* Md5Implementation() {
  if (EVP_MD* md = the_md5.load(std::memory_order_acquire)) return md;
  // Without PrepareDigests (tools, tests) the first digest fetches it, and a failed fetch
  // is tried again by the next one.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  EVP_MD* kept = nullptr;
  if (the_md5.compare_exchange_strong(kept, md, std::memory_order_acq_rel)) return md;
  EVP_MD_free(md);
  return kept;
}

// With the implementation held, a step fails only when OpenSSL cannot allocate: the one
// digest fails as a shortage. The thread's error queue is emptied so that it does not grow.
void Check(int ok) {
  if (ok == 1) return;
  ERR_clear_error();
  throw std::bad_alloc();
}

}  // namespace

Status PrepareDigests() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return Fail("openssl: cannot initialise the library");
  }
  try {
    // One whole digest, so that nothing else OpenSSL makes on first use is left for later.
    if (Md5::Of("") != Md5::Digest{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80,
                                   0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}) {
      return Fail("openssl: MD5 gives a wrong digest");
    }
  } catch (const std::bad_alloc&) {
    return Fail("openssl: cannot fetch the MD5 implementation");
  }
  return Status();
}

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  Check(EVP_DigestInit_ex(ctx_->ctx, Md5Implementation(), nullptr));
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(std::string_view bytes) {
  Check(EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()));
}

Md5::Digest Md5::Sum() const {
  // Finishing consumes a context, so finish a copy and keep this one open for more bytes.
  Ctx copy;
  Check(EVP_MD_CTX_copy_ex(copy.ctx, ctx_->ctx));
  Digest out;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(copy.ctx, out.data(), &n));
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
