#include "ocpp/helpers/ini_file.h"

#include <cstdlib>
#include <limits>

namespace ocpp::helpers {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Value of the leading digits of text[pos...], saturating at `limit`.
uint64_t leadingDigits(std::string const& text, std::size_t pos, uint64_t limit)
{
    uint64_t value = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        uint64_t const digit = static_cast<uint64_t>(text[pos] - '0');
        if (value > (limit - digit) / 10) {
            return limit;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

uint32_t IniFile::Value::toUInt() const
{
    return static_cast<uint32_t>(leadingDigits(m_text, 0, std::numeric_limits<uint32_t>::max()));
}

uint64_t IniFile::Value::toUInt64() const
{
    return leadingDigits(m_text, 0, std::numeric_limits<uint64_t>::max());
}

int32_t IniFile::Value::toInt() const
{
    if (!m_text.empty() && m_text[0] == '-') {
        uint64_t const magnitude = leadingDigits(m_text, 1, uint64_t(std::numeric_limits<int32_t>::max()) + 1);
        return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    }
    return static_cast<int32_t>(leadingDigits(m_text, 0, std::numeric_limits<int32_t>::max()));
}

bool IniFile::Value::toBool() const
{
    return m_text == "true";
}

double IniFile::Value::toDouble() const
{
    // Scan the longest prefix of the form [+-]digits[.digits][(e|E)[+-]digits] by hand: strtod
    // would also take leading spaces, "inf", "nan" and hexadecimal text.
    std::string const& t = m_text;
    std::size_t pos = 0;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        ++pos;
    }
    std::size_t digits = 0;
    while (pos < t.size() && isDigit(t[pos])) {
        ++pos;
        ++digits;
    }
    if (pos < t.size() && t[pos] == '.') {
        std::size_t p = pos + 1;
        std::size_t fraction = 0;
        while (p < t.size() && isDigit(t[p])) {
            ++p;
            ++fraction;
        }
        if (digits + fraction > 0) {
            pos = p;
            digits += fraction;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
        std::size_t p = pos + 1;
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
            ++p;
        }
        if (p < t.size() && isDigit(t[p])) {
            while (p < t.size() && isDigit(t[p])) {
                ++p;
            }
            pos = p;
        }
    }
    std::string const number = t.substr(0, pos);
    return std::strtod(number.c_str(), nullptr);
}

IniFile::IniFile(IniFile const& other)
{
    std::lock_guard<std::mutex> lock(other.m_mutex);
    m_sections = other.m_sections;
}

IniFile& IniFile::operator=(IniFile const& other)
{
    if (this != &other) {
        std::map<std::string, std::map<std::string, std::string>> copy;
        {
            std::lock_guard<std::mutex> lock(other.m_mutex);
            copy = other.m_sections;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sections.swap(copy);
    }
    return *this;
}

IniFile::Value IniFile::get(std::string const& section, std::string const& key, std::string const& defaultValue) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto const s = m_sections.find(section);
    if (s == m_sections.end()) {
        return Value(defaultValue);
    }
    auto const k = s->second.find(key);
    return k == s->second.end() ? Value(defaultValue) : Value(k->second);
}

bool IniFile::hasValue(std::string const& section, std::string const& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto const s = m_sections.find(section);
    return s != m_sections.end() && s->second.count(key) != 0;
}

void IniFile::set(std::string const& section, std::string const& key, std::string const& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sections[section][key] = value;
}

void IniFile::set(std::string const& section, std::string const& key, char const* value)
{
    set(section, key, std::string(value != nullptr ? value : ""));
}

void IniFile::set(std::string const& section, std::string const& key, bool value)
{
    set(section, key, std::string(value ? "true" : "false"));
}

void IniFile::set(std::string const& section, std::string const& key, uint32_t value)
{
    set(section, key, std::to_string(value));
}

void IniFile::set(std::string const& section, std::string const& key, int32_t value)
{
    set(section, key, std::to_string(value));
}

void IniFile::set(std::string const& section, std::string const& key, uint64_t value)
{
    set(section, key, std::to_string(value));
}

void IniFile::set(std::string const& section, std::string const& key, int64_t value)
{
    set(section, key, std::to_string(value));
}

void IniFile::remove(std::string const& section, std::string const& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto const s = m_sections.find(section);
    if (s != m_sections.end()) {
        s->second.erase(key);
    }
}

void IniFile::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sections.clear();
}

std::vector<std::string> IniFile::sections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (auto const& s : m_sections) {
        names.push_back(s.first);
    }
    return names;
}

std::map<std::string, std::string> IniFile::section(std::string const& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto const s = m_sections.find(name);
    return s == m_sections.end() ? std::map<std::string, std::string>() : s->second;
}

} // namespace ocpp::helpers
