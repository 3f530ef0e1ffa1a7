#pragma once
// A real station database file in a scratch directory, a second SQLite connection on the same file (what
// another process or the sqlite3 tool sees), and a capture of the process log.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "qelt/qelt_database.h"
#include "support/log_capture.h"

namespace qelt::test {

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-store-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = made;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;

    std::string file(char const* name) const { return (std::filesystem::path(m_path) / name).string(); }

private:
    std::string m_path;
};

// A connection of its own on the database file.
class PeerConnection {
public:
    explicit PeerConnection(std::string const& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
            throw std::runtime_error("peer open failed");
        }
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~PeerConnection() { sqlite3_close(m_db); }
    PeerConnection(PeerConnection const&) = delete;
    PeerConnection& operator=(PeerConnection const&) = delete;

    void exec(std::string const& sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string const text = message != nullptr ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    std::vector<std::vector<std::string>> rows(std::string const& sql)
    {
        std::vector<std::vector<std::string>> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(m_db)) + " in: " + sql);
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, i));
                row.emplace_back(text != nullptr ? text : "NULL");
            }
            result.push_back(row);
        }
        sqlite3_finalize(statement);
        return result;
    }

    std::string value(std::string const& sql)
    {
        auto const result = rows(sql);
        return result.empty() || result[0].empty() ? "<none>" : result[0][0];
    }

    // The column names of a table, in table order.
    std::vector<std::string> columns(char const* table)
    {
        std::vector<std::string> names;
        for (auto const& row : rows(std::string("PRAGMA table_info(") + table + ");")) {
            names.push_back(row[1]);
        }
        return names;
    }

private:
    sqlite3* m_db = nullptr;
};

// The process log as "<level> <message>" lines, for its scope.
using LogCapture = qelt::test::LogCapture;

// The station database opened on a fresh file; peer() edits and inspects it from outside.
class StationDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.file("database");
        setDatabasePath(m_path.c_str());
        ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
        m_peer = std::make_unique<PeerConnection>(m_path);
    }
    void TearDown() override
    {
        m_peer.reset();
        g_database.reset();
    }

    QELTDatabase& db() { return QELTDatabase::instance(); }
    PeerConnection& peer() { return *m_peer; }

    // A change made from outside, as another process or the sqlite3 tool makes it while the station runs.
    void outside(std::string const& sql) { peer().exec(sql); }

    // A station that has not opened its database (yet).
    static void closeStation() { g_database.reset(); }

    ScratchDir m_dir;
    std::string m_path;
    std::unique_ptr<PeerConnection> m_peer;
};

} // namespace qelt::test
