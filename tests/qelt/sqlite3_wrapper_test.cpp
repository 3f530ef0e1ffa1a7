#include "qelt/sqlite3_wrapper.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "log/open_log_files.h"
#include "support/sync_counting_vfs.h"

namespace {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-sqlite-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file(char const* name) const { return (std::filesystem::path(m_path) / name).string(); }

private:
    std::string m_path;
};

// Reads one value through a connection of its own, as another process would see the file.
std::string readBack(std::string const& path, char const* sql)
{
    sqlite3* db = nullptr;
    std::string value = "<none>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
            value = text != nullptr ? text : "NULL";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

class Sqlite3WrapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.file("test.db");
        m_db = std::make_unique<SQLITE3>(m_path);
        run("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, r REAL, s TEXT);");
        ASSERT_EQ(m_db->commit(), 0);
    }

    int run(std::string const& sql)
    {
        SQLITE3_QUERY query(sql);
        return m_db->execute(query);
    }

    TempDir m_dir;
    std::string m_path;
    std::unique_ptr<SQLITE3> m_db;
};

// A statement with more "?" than bindings fails with state 3, leaves the previous result as it was, and
// perror reports it and clears the state.
TEST_F(Sqlite3WrapperTest, MissingBindingKeepsPreviousResult)
{
    ASSERT_EQ(run("SELECT 41 + 1 AS answer;"), 0);
    SQLITE3_QUERY query("SELECT ?, ?;");
    query.add_binding("only one");
    EXPECT_EQ(m_db->execute(query), 1);
    EXPECT_EQ(m_db->errorState(), SQLITE3::kBindingFailed);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"42"}}));
    EXPECT_EQ(*m_db->copy_column_names(), (SQLITE3::ColumnNames{"answer"}));
    ::testing::internal::CaptureStderr();
    m_db->perror();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Query Binding Failed\n");
    EXPECT_EQ(m_db->errorState(), SQLITE3::kNoError);
}

// The binder itself refuses a shortage with the out_of_range message.
TEST_F(Sqlite3WrapperTest, BindThrowsOnShortage)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?, ?;", -1, &statement, nullptr), SQLITE_OK);
    SQLITE3_QUERY query;
    query.add_binding("a");
    try {
        query.bind(statement);
        ADD_FAILURE() << "no exception";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "query_template have more argument than binding provided");
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Bindings beyond the last parameter are ignored; the first ones are used in order.
TEST_F(Sqlite3WrapperTest, ExtraBindingsAreIgnored)
{
    SQLITE3_QUERY query("SELECT ?;");
    query.add_binding("first", std::string("second"), stl::String("third"));
    ASSERT_EQ(m_db->execute(query), 0);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"first"}}));
}

// A bound value is data, never SQL: quotes and statement text are stored and found unchanged.
TEST_F(Sqlite3WrapperTest, BoundValuesAreStoredVerbatim)
{
    char const* const values[] = {"O'Brien's card", "x'); DROP TABLE t; --", "\"quoted\"", ""};
    for (char const* value : values) {
        SQLITE3_QUERY insert("INSERT INTO t (s) VALUES (?);");
        insert.add_binding(value);
        ASSERT_EQ(m_db->execute(insert), 0) << value;
        SQLITE3_QUERY select("SELECT s FROM t WHERE s = ?;");
        select.add_binding(value);
        ASSERT_EQ(m_db->execute(select), 0);
        EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{value}})) << value;
    }
    ASSERT_EQ(run("SELECT count(*) FROM t;"), 0);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"4"}}));
}

// Every value is bound as text and the column affinity turns decimal texts into numbers, which then
// compare as numbers, also in LIMIT.
TEST_F(Sqlite3WrapperTest, DecimalTextsLandAsNumbers)
{
    for (char const* n : {"2", "10", "-3"}) {
        SQLITE3_QUERY insert("INSERT INTO t (n, r) VALUES (?, ?);");
        insert.add_binding(n, "2.5");
        ASSERT_EQ(m_db->execute(insert), 0);
    }
    ASSERT_EQ(run("SELECT typeof(n), typeof(r) FROM t LIMIT 1;"), 0);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"integer", "real"}}));
    SQLITE3_QUERY select("SELECT n, r FROM t WHERE n > ? ORDER BY n LIMIT ?;");
    select.add_binding("1", "1");
    ASSERT_EQ(m_db->execute(select), 0);
    // Numerically 2 < 10; as texts "10" would sort first.
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"2", "2.5"}}));
}

// A SELECT without rows gives no rows and no column names; SQL NULL reads as "NULL".
TEST_F(Sqlite3WrapperTest, EmptyResultsAndNull)
{
    ASSERT_EQ(run("SELECT s FROM t;"), 0);
    EXPECT_TRUE(m_db->copy_result()->empty());
    EXPECT_TRUE(m_db->copy_column_names()->empty());
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (1);"), 0);
    ASSERT_EQ(run("SELECT n, s FROM t;"), 0);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"1", "NULL"}}));
    EXPECT_EQ(*m_db->copy_column_names(), (SQLITE3::ColumnNames{"n", "s"}));
}

// A write is durable only after commit: another connection sees it then, and closing without commit
// discards it. Two commits in a row both succeed.
TEST_F(Sqlite3WrapperTest, CommitMakesWritesDurable)
{
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (7);"), 0);
    EXPECT_EQ(readBack(m_path, "SELECT count(*) FROM t;"), "0");
    EXPECT_EQ(m_db->commit(), 0);
    EXPECT_EQ(m_db->commit(), 0);
    EXPECT_EQ(readBack(m_path, "SELECT count(*) FROM t;"), "1");
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (8);"), 0);
    m_db.reset();
    EXPECT_EQ(readBack(m_path, "SELECT count(*) FROM t;"), "1");
}

// A failed COMMIT reports state 5 with SQLite's message and the open transaction stays.
TEST_F(Sqlite3WrapperTest, FailedCommitKeepsState)
{
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (1);"), 0);
    // Rollback journal: the other connection's read lock keeps COMMIT from writing the file.
    EXPECT_EQ(m_db->commit(), 1);
    EXPECT_EQ(m_db->errorState(), SQLITE3::kSQLiteError);
    EXPECT_NE(m_db->lastError().find("locked"), std::string::npos) << m_db->lastError();
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(m_db->commit(), 0);
    EXPECT_EQ(readBack(m_path, "SELECT count(*) FROM t;"), "1");
}

// Once a transaction was begun the connection stays in one: after a COMMIT that did not go through
// commit(), the next write is again held until commit(), and commit() succeeds.
TEST_F(Sqlite3WrapperTest, TransactionResumesAfterOutsideCommit)
{
    m_db->execute(std::string("COMMIT;"));
    ASSERT_EQ(m_db->errorState(), SQLITE3::kNoError);
    EXPECT_EQ(m_db->commit(), 0);
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (1);"), 0);
    EXPECT_EQ(readBack(m_path, "SELECT count(*) FROM t;"), "0");
    EXPECT_EQ(m_db->commit(), 0);
    EXPECT_EQ(readBack(m_path, "SELECT count(*) FROM t;"), "1");
}

// When SQLite rolls the open transaction back itself (here the file reaches its page limit, as on a full
// disk), the failing write reports failure, commit() reports the lost writes, and later writes are again
// transactional and durable after commit() once there is room.
TEST_F(Sqlite3WrapperTest, TransactionResumesAfterSQLiteRollback)
{
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (1);"), 0);
    ASSERT_EQ(m_db->commit(), 0);
    ASSERT_EQ(run("PRAGMA page_count;"), 0);
    std::string const pages = m_db->copy_result()->at(0).at(0);
    m_db->execute("PRAGMA max_page_count=" + pages + ";");
    ASSERT_EQ(m_db->errorState(), SQLITE3::kNoError);

    ASSERT_EQ(run("INSERT INTO t (n) VALUES (2);"), 0);
    SQLITE3_QUERY big("INSERT INTO t (s) VALUES (?);");
    big.add_binding(std::string(100000, 'x'));
    EXPECT_EQ(m_db->execute(big), 1);
    EXPECT_NE(m_db->lastError().find("full"), std::string::npos) << m_db->lastError();
    EXPECT_EQ(m_db->commit(), 1);
    EXPECT_EQ(readBack(m_path, "SELECT group_concat(n) FROM t;"), "1");

    m_db->execute(std::string("PRAGMA max_page_count=1000000;"));
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (3);"), 0);
    EXPECT_EQ(readBack(m_path, "SELECT group_concat(n) FROM t;"), "1");
    EXPECT_EQ(m_db->commit(), 0) << m_db->lastError();
    EXPECT_EQ(readBack(m_path, "SELECT group_concat(n) FROM t;"), "1,3");
}

// In WAL mode a read must not leave a snapshot behind: after another connection wrote, this one still
// writes (no "database is locked") and reads the other's row.
TEST_F(Sqlite3WrapperTest, ReadsKeepNoSnapshot)
{
    m_db->execute(std::string("COMMIT; PRAGMA journal_mode=WAL; PRAGMA busy_timeout=2000; BEGIN;"));
    ASSERT_EQ(m_db->errorState(), SQLITE3::kNoError) << m_db->lastError();
    ASSERT_EQ(run("SELECT count(*) FROM t;"), 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t (n) VALUES (10);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_EQ(run("SELECT count(*) FROM t;"), 0);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"1"}}));
    EXPECT_EQ(run("INSERT INTO t (n) VALUES (11);"), 0) << m_db->lastError();
    EXPECT_EQ(m_db->commit(), 0) << m_db->lastError();
    EXPECT_EQ(readBack(m_path, "SELECT group_concat(n) FROM t;"), "10,11");
}

// A statement SQLite rejects sets state 5; perror writes SQLite's message.
TEST_F(Sqlite3WrapperTest, SqliteErrorIsReported)
{
    EXPECT_EQ(run("SELECT * FROM no_such_table;"), 1);
    EXPECT_EQ(m_db->errorState(), SQLITE3::kSQLiteError);
    ::testing::internal::CaptureStderr();
    m_db->perror();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no such table: no_such_table\n");
    EXPECT_EQ(m_db->errorState(), SQLITE3::kNoError);
}

// The text form runs several statements and collects the rows of the last result through the callback;
// a failure sets state 5.
TEST_F(Sqlite3WrapperTest, TextStatements)
{
    m_db->execute(std::string("INSERT INTO t (n) VALUES (1); INSERT INTO t (n) VALUES (2); SELECT n FROM t;"));
    EXPECT_EQ(m_db->errorState(), SQLITE3::kNoError);
    EXPECT_EQ(*m_db->copy_result(), (SQLITE3::Rows{{"1"}, {"2"}}));
    EXPECT_EQ(*m_db->copy_column_names(), (SQLITE3::ColumnNames{"n"}));
    m_db->execute(std::string("PRAGMA nonsense syntax here;"));
    EXPECT_EQ(m_db->errorState(), SQLITE3::kSQLiteError);
    EXPECT_FALSE(m_db->lastError().empty());
}

// A statement runs again from its kept preparation, also after another connection changed the table
// (SQLite prepares it anew), and closing the connection finalises the kept statements: the file closes,
// so its write-ahead log is checkpointed and removed.
TEST_F(Sqlite3WrapperTest, KeptStatementsFollowSchemaAndClose)
{
    m_db->execute(std::string("COMMIT; PRAGMA journal_mode=WAL; BEGIN;"));
    ASSERT_EQ(m_db->errorState(), SQLITE3::kNoError) << m_db->lastError();
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (5);"), 0);
    ASSERT_EQ(m_db->commit(), 0);
    ASSERT_EQ(run("SELECT * FROM t WHERE n = 5;"), 0);
    EXPECT_EQ(m_db->copy_column_names()->size(), 4u);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 2000);
    ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x';", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    ASSERT_EQ(run("SELECT * FROM t WHERE n = 5;"), 0) << m_db->lastError();
    EXPECT_EQ(*m_db->copy_column_names(), (SQLITE3::ColumnNames{"id", "n", "r", "s", "extra"}));
    EXPECT_EQ(m_db->copy_result()->at(0).at(4), "x");
    ASSERT_TRUE(std::filesystem::exists(m_path + "-wal"));
    m_db.reset();
    EXPECT_FALSE(std::filesystem::exists(m_path + "-wal"));
}

// WAL with synchronous NORMAL syncs the log only at checkpoints. A durable transaction commits what was
// pending first, and its own commit syncs the log (nothing written stays unsynced), after which the
// connection is back at NORMAL. A durable transaction that SQLite rolled back returns to NORMAL at the
// commit() that reports the loss.
TEST(Sqlite3WrapperDurableTest, DurableCommitSyncsTheLog)
{
    qelt::test::SyncCountingVfs disk;
    TempDir dir;
    std::string const path = dir.file("test.db");
    SQLITE3 db(path);
    db.execute(std::string("COMMIT; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; BEGIN;"));
    ASSERT_EQ(db.errorState(), SQLITE3::kNoError) << db.lastError();
    auto run = [&db](std::string const& sql) {
        SQLITE3_QUERY query(sql);
        return db.execute(query);
    };
    auto level = [&] {
        run("PRAGMA synchronous;");
        return db.copy_result()->at(0).at(0);
    };
    ASSERT_EQ(run("CREATE TABLE t (n INTEGER, s TEXT);"), 0);
    ASSERT_EQ(db.commit(), 0);
    disk.reset();

    ASSERT_EQ(run("INSERT INTO t (n) VALUES (1);"), 0);
    ASSERT_EQ(db.commit(), 0);
    EXPECT_EQ(disk.walSyncs(), 0u);
    EXPECT_TRUE(disk.walUnsynced());

    ASSERT_EQ(run("INSERT INTO t (n) VALUES (2);"), 0);
    ASSERT_EQ(db.start_durable_transaction(), 0) << db.lastError();
    EXPECT_EQ(readBack(path, "SELECT group_concat(n) FROM t;"), "1,2");
    ASSERT_EQ(run("INSERT INTO t (n) VALUES (3);"), 0);
    EXPECT_EQ(disk.walSyncs(), 0u);
    ASSERT_EQ(db.commit(), 0);
    EXPECT_GE(disk.walSyncs(), 1u);
    EXPECT_FALSE(disk.walUnsynced());
    EXPECT_EQ(level(), "1");

    ASSERT_EQ(run("PRAGMA page_count;"), 0);
    db.execute("PRAGMA max_page_count=" + db.copy_result()->at(0).at(0) + ";");
    ASSERT_EQ(db.start_durable_transaction(), 0) << db.lastError();
    SQLITE3_QUERY big("INSERT INTO t (s) VALUES (?);");
    big.add_binding(std::string(100000, 'x'));
    EXPECT_EQ(db.execute(big), 1);
    EXPECT_EQ(db.commit(), 1);
    EXPECT_EQ(level(), "1");
}

// Without a connection every statement fails with state 4, "No database connected".
TEST(Sqlite3WrapperClosedTest, NoConnection)
{
    SQLITE3 db{std::string()};
    EXPECT_FALSE(db.isOpen());
    SQLITE3_QUERY query("SELECT 1;");
    EXPECT_EQ(db.execute(query), 1);
    EXPECT_EQ(db.errorState(), SQLITE3::kNotConnected);
    ::testing::internal::CaptureStderr();
    db.perror();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No database connected\n");
    db.execute(std::string("SELECT 1;"));
    EXPECT_EQ(db.errorState(), SQLITE3::kNotConnected);
    EXPECT_EQ(db.commit(), 1);
}

// A file that cannot be opened: the constructor throws, open() reports state 1.
TEST(Sqlite3WrapperClosedTest, OpenFailure)
{
    std::string const path = "/nonexistent-qelt-dir/sub/test.db";
    try {
        SQLITE3 db(path);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unable to open database");
    }
    SQLITE3 db{std::string()};
    EXPECT_EQ(db.open(path), 1);
    EXPECT_FALSE(db.isOpen());
    ::testing::internal::CaptureStderr();
    db.perror();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SQLITE DATABASE OPEN FAILURE\n");
}

// A database is held (outside input may not replace it) while any connection has it open: the
// file under any of its names and, by name, the companions SQLite keeps beside it, existing or not.
// Files beside it with other names are not held.
TEST(Sqlite3WrapperHeldTest, OpenDatabaseIsHeldUntilItsLastConnectionCloses)
{
    TempDir dir;
    std::string const path = dir.file("held.db");
    std::string const realDir = std::filesystem::canonical(std::filesystem::path(path).parent_path()).string();
    std::string const name = realDir + "/held.db";
    auto const held = [&](std::string const& filePath, bool exists) {
        struct stat info {};
        bool const found = exists && ::stat(filePath.c_str(), &info) == 0;
        return logging::isOpenDatabaseFile(filePath, found ? &info : nullptr);
    };
    auto first = std::make_unique<SQLITE3>(path);
    auto second = std::make_unique<SQLITE3>(path);
    std::filesystem::create_hard_link(path, dir.file("other-name"));
    std::ofstream(dir.file("held.db.copy")) << "x";
    struct Case {
        std::string filePath;
        bool exists;
        bool held;
    };
    Case const cases[] = {
        {name, true, true},
        {realDir + "/other-name", true, true},
        {name + "-wal", false, true},
        {name + "-shm", false, true},
        {name + "-journal", false, true},
        {realDir + "/held.db.copy", true, false},
        {realDir + "/held.db-walrus", false, false},
        {realDir + "/new.db", false, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(held(c.filePath, c.exists), c.held) << c.filePath;
    }
    first.reset();
    EXPECT_TRUE(held(name, true)) << "the second connection still has it";
    EXPECT_TRUE(held(name + "-wal", false));
    second.reset();
    EXPECT_FALSE(held(name, true));
    EXPECT_FALSE(held(name + "-wal", false));
}

// Column types of migrations are written with SQLite's type names.
TEST(Sqlite3WrapperClosedTest, TypeNames)
{
    EXPECT_STREQ(stl::string::toString(SQLite3TypeE::Integer).c_str(), "INTEGER");
    EXPECT_STREQ(stl::string::toString(SQLite3TypeE::Real).c_str(), "REAL");
    EXPECT_STREQ(stl::string::toString(SQLite3TypeE::Text).c_str(), "TEXT");
    EXPECT_STREQ(stl::string::toString(SQLite3TypeE::Blob).c_str(), "BLOB");
    EXPECT_STREQ(stl::string::toString(SQLite3TypeE::Null).c_str(), "NULL");
    EXPECT_STREQ(stl::string::toString(static_cast<SQLite3TypeE>(0)).c_str(), "UNKNOWN");
    EXPECT_STREQ(stl::string::toString(static_cast<SQLite3TypeE>(6)).c_str(), "UNKNOWN");
}

} // namespace
