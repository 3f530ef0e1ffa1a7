#include "stl/mask.h"

namespace stl {

namespace {
constexpr std::size_t kShownEachEnd = 2; // [characters]
} // namespace

String maskSecret(String const& secret)
{
    if (secret.empty()) {
        return String();
    }
    if (secret.length() < kMaskMinShownLength) {
        return String("***");
    }
    String masked(secret.c_str(), kShownEachEnd);
    masked += "***";
    masked.append(secret, secret.length() - kShownEachEnd, kShownEachEnd);
    return masked;
}

} // namespace stl
