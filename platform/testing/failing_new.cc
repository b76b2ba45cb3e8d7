// operator new for the shortage tests of code that allocates through it: each allocation asks
// FailingAllocations whether to fail. Linked into a test binary of its own, which it replaces
// operator new for as a whole; every form of new and delete is replaced, so that none of them is
// paired with another allocator's counterpart.

#include <cstdlib>
#include <new>

#include "platform/testing/failing_allocations.h"

using platform::testing::FailingAllocations;

namespace {

void* Allocate(std::size_t n) noexcept {
  return FailingAllocations::Refuse() ? nullptr : std::malloc(n == 0 ? 1 : n);
}

}  // namespace

// GCC pairs the replaced operator new with free() below and warns; both sides are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
