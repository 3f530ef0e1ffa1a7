#pragma once
// fmt formatters for the platform's own types, so they go straight into log messages.

#include <fmt/format.h>

#include "stl/error.h"
#include "stl/string.h"

// Formats as the text itself; width, fill and alignment work as for any string.
template <>
struct fmt::formatter<stl::String> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(stl::String const& text, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.c_str(), text.length()), ctx);
    }
};

// Formats as the code's name ("Ok", "Timeout", ...).
template <>
struct fmt::formatter<stl::ErrorE> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(stl::ErrorE err, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(stlErrorToString(err)), ctx);
    }
};
