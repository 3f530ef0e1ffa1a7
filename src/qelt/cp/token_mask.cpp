#include "qelt/cp/token_mask.h"

#include <cstddef>

namespace qelt {
namespace cp {

namespace {
constexpr std::size_t kMaxShown = 4; // [characters]
} // namespace

stl::String maskToken(stl::String const& token)
{
    if (token.empty()) {
        return stl::String();
    }
    std::size_t shown = token.length() / 4;
    if (shown > kMaxShown) {
        shown = kMaxShown;
    }
    stl::String masked("***");
    if (shown > 0) {
        masked.append(token, token.length() - shown, shown);
    }
    return masked;
}

} // namespace cp
} // namespace qelt
