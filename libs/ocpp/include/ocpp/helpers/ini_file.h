#pragma once
// An INI document held in memory only: sections of key = value texts. Nothing is read from or
// written to a file.
//
//     ocpp::helpers::IniFile ini;
//     ini.set("Ocpp", "HeartbeatInterval", "300");
//     std::chrono::seconds s(ini.get("Ocpp", "HeartbeatInterval").toUInt());
//
// Keys and section names are compared exactly (case-sensitive). A missing key reads as the given
// default (the empty text unless told). Every get and set is serialised by one lock of the
// document, so adapters on several threads may share it; a copy takes the values, not the lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ocpp::helpers {

class IniFile {
public:
    // A stored text with the conversions of the configuration readers.
    class Value {
    public:
        Value() = default;
        explicit Value(std::string text) : m_text(std::move(text)) {}

        std::string const& toString() const { return m_text; }
        bool isEmpty() const { return m_text.empty(); }
        // The leading decimal digits as an unsigned 32-bit number (saturating at 4294967295);
        // 0 when the text does not start with a digit (a sign or a space included).
        uint32_t toUInt() const;
        uint64_t toUInt64() const;
        // As toUInt, with an optional leading "-" (saturating at the 32-bit limits).
        int32_t toInt() const;
        // True only for the exact text "true".
        bool toBool() const;
        // The leading decimal floating-point text (sign, digits, fraction, exponent); 0.0 when
        // there is none.
        double toDouble() const;
        float toFloat() const { return static_cast<float>(toDouble()); }

    private:
        std::string m_text;
    };

    IniFile() = default;
    IniFile(IniFile const& other);
    IniFile& operator=(IniFile const& other);

    Value get(std::string const& section, std::string const& key, std::string const& defaultValue = "") const;
    bool hasValue(std::string const& section, std::string const& key) const;

    // Stores the text; a key written again keeps the last value.
    void set(std::string const& section, std::string const& key, std::string const& value);
    void set(std::string const& section, std::string const& key, char const* value);
    // Stored as "true" or "false".
    void set(std::string const& section, std::string const& key, bool value);
    // Stored as decimal text.
    void set(std::string const& section, std::string const& key, uint32_t value);
    void set(std::string const& section, std::string const& key, int32_t value);
    void set(std::string const& section, std::string const& key, uint64_t value);
    void set(std::string const& section, std::string const& key, int64_t value);

    // Removes one key; nothing happens when it is missing.
    void remove(std::string const& section, std::string const& key);
    void clear();

    // Section names in ascending byte order.
    std::vector<std::string> sections() const;
    // The keys of a section with their texts (empty for a missing section).
    std::map<std::string, std::string> section(std::string const& name) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::map<std::string, std::string>> m_sections;
};

} // namespace ocpp::helpers
