#include "qelt/qelt_database_columns.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qelt {
namespace {

constexpr size_t kIntegerChars = 31;
constexpr size_t kFloatChars = 127;

// The value of the column in this row, null when the index or the row has no such column.
std::string const* cell(ResultRow const& row, ColumnIndex const& index, char const* name)
{
    int const position = index.find(name);
    if (position < 0 || static_cast<size_t>(position) >= row.size()) {
        return nullptr;
    }
    return &row[static_cast<size_t>(position)];
}

bool parseSigned(std::string const& value, long long& out)
{
    std::string const text = value.substr(0, kIntegerChars);
    char* end = nullptr;
    errno = 0;
    long long const number = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) {
        return false;
    }
    out = number;
    return true;
}

bool parseUnsigned(std::string const& value, unsigned long long& out)
{
    std::string const text = value.substr(0, kIntegerChars);
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
        ++start;
    }
    // strtoull would skip further white space and accept a "-" (negating the number); only a digit or
    // "+" may follow the blanks.
    if (start == text.size() || !((text[start] >= '0' && text[start] <= '9') || text[start] == '+')) {
        return false;
    }
    char const* begin = text.c_str() + start;
    char* end = nullptr;
    errno = 0;
    unsigned long long const number = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return false;
    }
    out = number;
    return true;
}

template <typename F>
bool parseFloating(std::string const& value, F (*convert)(char const*, char**), F& out)
{
    std::string const text = value.substr(0, kFloatChars);
    char* end = nullptr;
    errno = 0;
    F const number = convert(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) {
        return false;
    }
    out = number;
    return true;
}

} // namespace

int ColumnIndex::find(char const* name) const
{
    if (name == nullptr || names.size() > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    // From the back: a name that occurs twice is found at its last position.
    size_t const length = std::strlen(name);
    for (size_t i = names.size(); i > 0; --i) {
        std::string const& candidate = names[i - 1];
        if (candidate.size() == length && std::memcmp(candidate.data(), name, length) == 0) {
            return static_cast<int>(i - 1);
        }
    }
    return -1;
}

ColumnIndex makeColumnIndex(SQLITE3 const& database)
{
    ColumnIndex index;
    index.names = std::move(*database.copy_column_names());
    return index;
}

stl::String getStr(ResultRow const& row, ColumnIndex const& index, char const* name, char const* defaultValue)
{
    std::string const* value = cell(row, index, name);
    if (value == nullptr) {
        return stl::String(defaultValue != nullptr ? defaultValue : "");
    }
    return stl::String(value->c_str(), value->size());
}

bool getBool(ResultRow const& row, ColumnIndex const& index, char const* name, bool defaultValue)
{
    std::string const* value = cell(row, index, name);
    long long number = 0;
    if (value == nullptr || !parseSigned(*value, number)) {
        return defaultValue;
    }
    return number != 0;
}

template <>
int getNum<int>(ResultRow const& row, ColumnIndex const& index, char const* name, int defaultValue)
{
    std::string const* value = cell(row, index, name);
    long long number = 0;
    if (value == nullptr || !parseSigned(*value, number) || number < INT32_MIN || number > INT32_MAX) {
        return defaultValue;
    }
    return static_cast<int>(number);
}

template <>
long getNum<long>(ResultRow const& row, ColumnIndex const& index, char const* name, long defaultValue)
{
    std::string const* value = cell(row, index, name);
    long long number = 0;
    if (value == nullptr || !parseSigned(*value, number) || number < LONG_MIN || number > LONG_MAX) {
        return defaultValue;
    }
    return static_cast<long>(number);
}

template <>
unsigned int getNum<unsigned int>(ResultRow const& row, ColumnIndex const& index, char const* name,
                                  unsigned int defaultValue)
{
    std::string const* value = cell(row, index, name);
    unsigned long long number = 0;
    if (value == nullptr || !parseUnsigned(*value, number) || number > UINT32_MAX) {
        return defaultValue;
    }
    return static_cast<unsigned int>(number);
}

template <>
unsigned long getNum<unsigned long>(ResultRow const& row, ColumnIndex const& index, char const* name,
                                    unsigned long defaultValue)
{
    std::string const* value = cell(row, index, name);
    unsigned long long number = 0;
    if (value == nullptr || !parseUnsigned(*value, number) || number > ULONG_MAX) {
        return defaultValue;
    }
    return static_cast<unsigned long>(number);
}

template <>
float getNum<float>(ResultRow const& row, ColumnIndex const& index, char const* name, float defaultValue)
{
    std::string const* value = cell(row, index, name);
    float number = 0.0f;
    if (value == nullptr || !parseFloating<float>(*value, &std::strtof, number)) {
        return defaultValue;
    }
    return number;
}

template <>
double getNum<double>(ResultRow const& row, ColumnIndex const& index, char const* name, double defaultValue)
{
    std::string const* value = cell(row, index, name);
    double number = 0.0;
    if (value == nullptr || !parseFloating<double>(*value, &std::strtod, number)) {
        return defaultValue;
    }
    return number;
}

} // namespace qelt
