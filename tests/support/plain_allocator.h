#pragma once

// Memory figures of the kernel and the heap hold for the plain allocator only: a sanitizer's
// allocator keeps freed blocks in quarantine and maps its own regions.

#include <cstdint>
#include <fstream>
#include <string>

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

// A "Vm...:" figure of this process from /proc/self/status [bytes]; 0 when absent.
inline uint64_t vmFigure(std::string const& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stoull(line.substr(name.size() + 1)) * 1024;
        }
    }
    return 0;
}

} // namespace qelt::test
