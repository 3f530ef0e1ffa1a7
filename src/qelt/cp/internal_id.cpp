#include "qelt/cp/internal_id.h"

#include <random>

namespace qelt {
namespace cp {

std::unordered_set<uint32_t>& InternalId::registry()
{
    // Never destroyed: owners release their identifiers from static destructors in any order.
    static auto* const held = new std::unordered_set<uint32_t>();
    return *held;
}

stl::Mutex& InternalId::registryMutex()
{
    static auto* const mutex = new stl::Mutex();
    return *mutex;
}

InternalId InternalId::generate()
{
    stl::LockGuard<stl::Mutex> lock(registryMutex());
    // One engine per process, seeded once from the platform's entropy source (processes started at the
    // same moment on sibling stations must not draw the same sequence); the registry mutex guards it.
    // Seeding a new engine per id costs tens of microseconds, which adds up over thousands of rows.
    static auto* const generator = [] {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
        return new std::mt19937(seed);
    }();
    auto& held = registry();
    uint32_t value = 0;
    do {
        value = static_cast<uint32_t>((*generator)());
    } while (value == 0 || held.count(value) != 0);
    held.insert(value);
    return InternalId(value);
}

void InternalId::reserve(InternalId const& id)
{
    if (!id.isValid()) {
        return;
    }
    stl::LockGuard<stl::Mutex> lock(registryMutex());
    registry().insert(id.value());
}

void InternalId::release(InternalId const& id)
{
    if (!id.isValid()) {
        return;
    }
    stl::LockGuard<stl::Mutex> lock(registryMutex());
    registry().erase(id.value());
}

stl::Optional<InternalId> InternalId::fromString(stl::String const& text)
{
    if (text.empty()) {
        return stl::Optional<InternalId>();
    }
    uint64_t number = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        char const c = text.c_str()[i];
        if (c < '0' || c > '9') {
            return stl::Optional<InternalId>();
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
        // Checked per digit, so a long run of digits can never wrap around into range.
        if (number > 0xFFFFFFFFull) {
            return stl::Optional<InternalId>();
        }
    }
    return stl::Optional<InternalId>(InternalId(static_cast<uint32_t>(number)));
}

stl::String InternalId::toString() const
{
    char digits[11];
    size_t pos = sizeof(digits);
    uint32_t rest = m_value;
    do {
        digits[--pos] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    return stl::String(digits + pos, sizeof(digits) - pos);
}

} // namespace cp
} // namespace qelt
