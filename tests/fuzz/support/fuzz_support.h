#pragma once
// Pieces the fuzz targets share: a quiet logger, a scratch directory for the files a reader needs,
// and the station database opened there with a second connection to plant rows as any file may
// hold them.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelt::fuzz {

// Logger at its highest level, so millions of inputs do not flood the output.
void quietLogs();

// A new directory under TMPDIR (default /tmp), entered as the working directory (the station keeps
// its metric spools there), removed at exit; never the source tree. The fuzzer's relative file
// and folder arguments are made absolute first, so they still name what the caller meant.
std::string scratchDir(int* argc, char*** argv);

// The station database at <scratch>/database, opened with its tables; aborts when that fails.
void openStationDatabase();

// Configuration at <scratch>/config.json with one charging point of the test back-end
// (internal id kStationCp, AC, connector 1), the database open, the core booted; aborts on failure.
constexpr uint32_t kStationCp = 5;
void bootStation();

// A connection of its own on the station database, without syncs (the fuzzer needs speed, not
// durability). Statements that fail are ignored: not every input makes a valid row.
class RowPlanter {
public:
    RowPlanter();
    ~RowPlanter();
    RowPlanter(RowPlanter const&) = delete;
    RowPlanter& operator=(RowPlanter const&) = delete;

    void exec(std::string const& sql);
    // The column names of `table`, in order.
    std::vector<std::string> columns(std::string const& table);
    // Replaces the rows of `table` by one row: the i-th column takes the i-th value as text (the
    // column's affinity turns numeric texts into numbers, as it would for a value any firmware
    // wrote), a value "@name=text" goes to the column of that name instead, and "\x00NULL" is NULL;
    // columns without a value keep their defaults.
    void replaceRow(std::string const& table, std::vector<std::string> const& values);

private:
    sqlite3* m_db = nullptr;
    std::vector<std::string> m_names;
};

// Aborts, printing both documents, when they differ: a property of the target does not hold.
void requireEqual(nlohmann::json const& expected, nlohmann::json const& actual, char const* what);

// Splits the input at line feeds.
std::vector<std::string> splitLines(uint8_t const* data, size_t size);

} // namespace qelt::fuzz
