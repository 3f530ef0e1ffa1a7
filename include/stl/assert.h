#pragma once
// Invariant checks that end the process when they fail.
//
// A failed check writes "[assert] <file>:<line>" (and " - <message>") to standard output and
// exits with status 255. Use the macros: they pass the bare name of the asserting source file.
//
//     STL_ASSERT(text != nullptr);
//     STL_ASSERT_MSG(m_ops != nullptr, "Function is not initialized");

#include <cstddef>

namespace stl {

// Returns true when `condition` holds; otherwise never returns.
bool _Assert(bool condition, char const* file, unsigned long line);
bool _Assert(bool condition, char const* file, unsigned long line, char const* message);

namespace detail {

// Offset of the base name within a path ("src/stl/string.cpp" -> 8).
constexpr std::size_t baseNameOffset(char const* path)
{
    std::size_t offset = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/' || path[i] == '\\') {
            offset = i + 1;
        }
    }
    return offset;
}

template <std::size_t N>
struct ConstantOffset {
    static constexpr std::size_t value = N;
};

} // namespace detail
} // namespace stl

// Bare name of the current source file, computed at compile time.
#define STL_FILE_NAME (__FILE__ + ::stl::detail::ConstantOffset<::stl::detail::baseNameOffset(__FILE__)>::value)

#define STL_ASSERT(cond) ::stl::_Assert(static_cast<bool>(cond), STL_FILE_NAME, __LINE__)
#define STL_ASSERT_MSG(cond, msg) ::stl::_Assert(static_cast<bool>(cond), STL_FILE_NAME, __LINE__, (msg))
