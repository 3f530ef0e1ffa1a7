#pragma once
// Three-part version number (major.minor.revision).

#include <cstdint>

#include "stl/string.h"

namespace stl {

class Version {
public:
    // 1.0.0
    Version() = default;
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t revision)
        : m_major(major), m_minor(minor), m_revision(revision)
    {
    }
    // 0.0.0 with an error log line when `text` does not parse.
    explicit Version(String const& text);

    Version(Version const&) = default;
    Version(Version&&) = default;
    Version& operator=(Version const&) = default;
    Version& operator=(Version&&) = default;

    std::uint32_t major() const { return m_major; }
    std::uint32_t minor() const { return m_minor; }
    std::uint32_t revision() const { return m_revision; }
    std::uint32_t& major() { return m_major; }
    std::uint32_t& minor() { return m_minor; }
    std::uint32_t& revision() { return m_revision; }

    // "7", "7.9" and "7.9.5" (anything after the revision ignored). On success all three numbers
    // are replaced; on failure they stay as they were and an error line is logged.
    bool parse(String const& text);

    // "3.0.0"
    String toString() const;

    friend bool operator<(Version const& a, Version const& b);
    friend bool operator>(Version const& a, Version const& b) { return b < a; }
    friend bool operator==(Version const& a, Version const& b)
    {
        return a.m_major == b.m_major && a.m_minor == b.m_minor && a.m_revision == b.m_revision;
    }
    friend bool operator!=(Version const& a, Version const& b) { return !(a == b); }
    friend bool operator<=(Version const& a, Version const& b) { return a < b || a == b; }
    friend bool operator>=(Version const& a, Version const& b) { return a > b || a == b; }

private:
    std::uint32_t m_major = 1;
    std::uint32_t m_minor = 0;
    std::uint32_t m_revision = 0;
};

namespace string {
template <>
String toString<Version>(Version const& value);
} // namespace string

} // namespace stl
