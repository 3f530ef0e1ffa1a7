#pragma once

// Memory figures of the kernel and the heap hold for the plain allocator only: a sanitizer's
// allocator keeps freed blocks in quarantine and maps its own regions.

namespace qelt::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
#else
constexpr bool kPlainAllocator = true;
#endif

} // namespace qelt::test
