#pragma once
// Reading typed values out of the text rows of a station database result, by column name.

#include <string>
#include <vector>

#include "qelt/sqlite3_wrapper.h"
#include "stl/string.h"

namespace qelt {

// Position of each column in the rows of one result.
class ColumnIndex {
public:
    // Position of the column, -1 when the result has no column of that name.
    int find(char const* name) const;

    // The result's column names in their order. A row has a few dozen columns at most: comparing names
    // costs less than building a hash map for every result.
    std::vector<std::string> names;
};

// From the column names of the connection's last result; a name that occurs twice maps to its last
// position. A result without rows has no column names, so its index is empty.
ColumnIndex makeColumnIndex(SQLITE3 const& database);

using ResultRow = std::vector<std::string>;

// Each reader returns the default when the column is not in the index, lies past the end of the row or
// does not parse. A value parses when its first characters form a number in range (trailing text is
// ignored); only the first 31 characters count (127 for float and double). SQL NULL arrives as the text
// "NULL" and therefore gives the default in every numeric reader.
stl::String getStr(ResultRow const& row, ColumnIndex const& index, char const* name, char const* defaultValue);
// A signed decimal integer; true when not 0.
bool getBool(ResultRow const& row, ColumnIndex const& index, char const* name, bool defaultValue);

// int and long: signed decimal within 32 / 64 bits. unsigned int and unsigned long: blanks and tabs
// skipped, then an unsigned decimal within 32 / 64 bits, a leading "-" fails. float and double: a decimal
// floating-point number.
template <typename T>
T getNum(ResultRow const& row, ColumnIndex const& index, char const* name, T defaultValue);

template <>
int getNum<int>(ResultRow const& row, ColumnIndex const& index, char const* name, int defaultValue);
template <>
long getNum<long>(ResultRow const& row, ColumnIndex const& index, char const* name, long defaultValue);
template <>
unsigned int getNum<unsigned int>(ResultRow const& row, ColumnIndex const& index, char const* name,
                                  unsigned int defaultValue);
template <>
unsigned long getNum<unsigned long>(ResultRow const& row, ColumnIndex const& index, char const* name,
                                    unsigned long defaultValue);
template <>
float getNum<float>(ResultRow const& row, ColumnIndex const& index, char const* name, float defaultValue);
template <>
double getNum<double>(ResultRow const& row, ColumnIndex const& index, char const* name, double defaultValue);

} // namespace qelt
