#pragma once
// OCPP "CiStringNType": a text of at most N characters (compared case-insensitively by the central
// system; stored here as given).
//
//     ocpp::types::CiStringType<50> key;
//     if (!key.assign(text)) { ... longer than 50 ... }

#include <cstddef>
#include <string>

namespace ocpp::types {

template <std::size_t MaxLength>
class CiStringType {
public:
    CiStringType() = default;
    // A longer text is cut to MaxLength.
    CiStringType(std::string const& text) { assign(text); }
    CiStringType(char const* text) { assign(std::string(text)); }

    // False, and the text cut to MaxLength, when `text` is longer than MaxLength.
    bool assign(std::string const& text)
    {
        if (text.size() > MaxLength) {
            m_text = text.substr(0, MaxLength);
            return false;
        }
        m_text = text;
        return true;
    }

    std::string const& str() const { return m_text; }
    char const* c_str() const { return m_text.c_str(); }
    std::size_t size() const { return m_text.size(); }
    bool empty() const { return m_text.empty(); }
    static constexpr std::size_t max() { return MaxLength; }

    operator std::string const&() const { return m_text; }

    friend bool operator==(CiStringType const& a, CiStringType const& b) { return a.m_text == b.m_text; }
    friend bool operator!=(CiStringType const& a, CiStringType const& b) { return a.m_text != b.m_text; }
    friend bool operator<(CiStringType const& a, CiStringType const& b) { return a.m_text < b.m_text; }

private:
    std::string m_text;
};

} // namespace ocpp::types
