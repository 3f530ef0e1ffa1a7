#pragma once
// Privilege levels of settings changes; the lower number has more rights.

#include <cstdint>

namespace qelt {
namespace cp {

enum class PrivilegesE : uint32_t {
    Developer = 1, // every settings field
    Service = 2,   // user and service fields
    User = 3       // user fields
};

} // namespace cp
} // namespace qelt
