#include "support/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_database.h"
#include "support/test_backend.h"

namespace qelt::fuzz {

void quietLogs()
{
    // The level applies to an existing logger only: create it first.
    logging::getLogger();
    logging::log.store(logging::LvlE::None);
    logging::setLevel(logging::LvlE::None);
}

namespace {
std::string g_scratch;
void removeScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch, ignored);
}
} // namespace

std::string scratchDir(int* argc, char*** argv)
{
    for (int i = 1; argc != nullptr && argv != nullptr && i < *argc; ++i) {
        char const* arg = (*argv)[i];
        if (arg[0] != '-' && arg[0] != '/') {
            // Kept for the whole run: libFuzzer reads its arguments after this returns.
            static std::deque<std::string> absolute;
            absolute.push_back(std::filesystem::absolute(arg).string());
            (*argv)[i] = absolute.back().data();
        }
    }
    char const* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qelt-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("scratch directory");
        std::abort();
    }
    g_scratch = pattern;
    std::atexit(removeScratch);
    return pattern;
}

void openStationDatabase()
{
    std::string const path = std::filesystem::current_path().string() + "/database";
    setDatabasePath(path.c_str());
    if (QELTDatabase::instance().open() != stl::ErrorE::Ok) {
        std::fprintf(stderr, "station database did not open at %s\n", path.c_str());
        std::abort();
    }
}

void bootStation()
{
    openStationDatabase();
    std::string const path = std::filesystem::current_path().string() + "/config.json";
    setConfigPath(path.c_str());
    ConfigManager& config = ConfigManager::instance();
    if (config.init(path) != stl::ErrorE::Ok) {
        std::abort();
    }
    config.setSection("charging_points",
                      nlohmann::json::array({nlohmann::json{{"internal_id", kStationCp},
                                                            {"manufacturer", "simulator"},
                                                            {"connector_id", 1}}}));
    if (config.save() != stl::ErrorE::Ok) {
        std::abort();
    }
    static test::TestBackend* backend = new test::TestBackend();
    backend->install();
    cp::GeneralCPManager& manager = cp::GeneralCPManager::instance();
    {
        cp::GeneralCPManager::MainLock lock(manager);
        manager.configLoad();
    }
    if (manager.bootstrapFromConfig() != stl::ErrorE::Ok) {
        std::abort();
    }
}

RowPlanter::RowPlanter()
{
    std::string const path = std::filesystem::current_path().string() + "/database";
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_busy_timeout(m_db, 5000);
    exec("PRAGMA synchronous = OFF;");
}

RowPlanter::~RowPlanter()
{
    sqlite3_close(m_db);
}

void RowPlanter::exec(std::string const& sql)
{
    sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
}

std::vector<std::string> RowPlanter::columns(std::string const& table)
{
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    std::string const sql = "PRAGMA table_info(" + table + ");";
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            names.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(statement, 1)));
        }
    }
    sqlite3_finalize(statement);
    return names;
}

void RowPlanter::replaceRow(std::string const& table, std::vector<std::string> const& values)
{
    exec("DELETE FROM " + table + ";");
    std::vector<std::string> const names = columns(table);
    // Positional values first; "@name=value" sets the column of that name.
    std::vector<std::pair<std::string, std::string>> assigned;
    size_t position = 0;
    for (std::string const& value : values) {
        size_t const equals = value.find('=');
        if (value.size() > 1 && value[0] == '@' && equals != std::string::npos) {
            std::string const name = value.substr(1, equals - 1);
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                assigned.emplace_back(name, value.substr(equals + 1));
            }
        } else if (position < names.size()) {
            assigned.emplace_back(names[position++], value);
        }
    }
    if (assigned.empty()) {
        exec("INSERT INTO " + table + " DEFAULT VALUES;");
        return;
    }
    std::string sql = "INSERT OR REPLACE INTO " + table + " (";
    std::string marks;
    for (size_t i = 0; i < assigned.size(); ++i) {
        sql += (i == 0 ? "\"" : ", \"") + assigned[i].first + "\"";
        marks += i == 0 ? "?" : ", ?";
    }
    sql += ") VALUES (" + marks + ");";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return; // e.g. one column named twice
    }
    for (size_t i = 0; i < assigned.size(); ++i) {
        std::string const& value = assigned[i].second;
        if (value == std::string("\0NULL", 5)) {
            sqlite3_bind_null(statement, static_cast<int>(i + 1));
        } else {
            sqlite3_bind_text(statement, static_cast<int>(i + 1), value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        }
    }
    sqlite3_step(statement);
    sqlite3_finalize(statement);
}

void requireEqual(nlohmann::json const& expected, nlohmann::json const& actual, char const* what)
{
    if (expected == actual) {
        return;
    }
    auto const text = [](nlohmann::json const& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::fprintf(stderr, "%s\nexpected: %s\nactual:   %s\n", what, text(expected).c_str(), text(actual).c_str());
    std::abort();
}

std::vector<std::string> splitLines(uint8_t const* data, size_t size)
{
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(static_cast<char>(data[i]));
        }
    }
    return lines;
}

} // namespace qelt::fuzz
