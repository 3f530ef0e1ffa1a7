#include "stl/version.h"

#include "log/logger.h"

namespace stl {

Version::Version(String const& text) : m_major(0), m_minor(0), m_revision(0)
{
    if (!parse(text)) {
        LOG_ERROR("Failed to parse version string");
    }
}

bool Version::parse(String const& text)
{
    bool ok = false;
    std::size_t consumed = 0;

    std::uint32_t const major = string::stringTo<unsigned int>(0, text, ok, consumed);
    if (consumed == 0) {
        LOG_ERROR("Failed to parse major version");
        return false;
    }
    std::size_t offset = consumed;
    if (offset >= text.length()) {
        *this = Version(major, 0, 0);
        return true;
    }
    if (text[offset] != '.') {
        LOG_ERROR("Unexpected character at offset {}", offset);
        return false;
    }
    ++offset;

    std::uint32_t const minor = string::stringTo<unsigned int>(offset, text, ok, consumed);
    if (consumed == 0) {
        LOG_ERROR("Failed to parse minor version");
        return false;
    }
    offset += consumed;
    if (offset >= text.length()) {
        *this = Version(major, minor, 0);
        return true;
    }
    if (text[offset] != '.') {
        LOG_ERROR("Unexpected character at offset {}", offset);
        return false;
    }
    ++offset;

    std::uint32_t const revision = string::stringTo<unsigned int>(offset, text, ok, consumed);
    if (consumed == 0) {
        LOG_ERROR("Failed to parse revision version");
        return false;
    }
    *this = Version(major, minor, revision);
    return true;
}

String Version::toString() const
{
    return string::toString(m_major) + "." + string::toString(m_minor) + "." + string::toString(m_revision);
}

bool operator<(Version const& a, Version const& b)
{
    if (a.m_major != b.m_major) {
        return a.m_major < b.m_major;
    }
    if (a.m_minor != b.m_minor) {
        return a.m_minor < b.m_minor;
    }
    return a.m_revision < b.m_revision;
}

namespace string {
template <>
String toString<Version>(Version const& value)
{
    return value.toString();
}
} // namespace string

} // namespace stl
