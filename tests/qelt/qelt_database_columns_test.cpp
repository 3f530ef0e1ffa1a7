#include "qelt/qelt_database_columns.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using qelt::ColumnIndex;
using qelt::ResultRow;

// One row selected from a real connection, with the index built from its column names.
class ColumnReadersTest : public ::testing::Test {
protected:
    void select(std::string const& sql)
    {
        SQLITE3_QUERY query(sql);
        ASSERT_EQ(m_db.execute(query), 0) << sql;
        auto const rows = m_db.copy_result();
        ASSERT_EQ(rows->size(), 1u);
        m_row = rows->front();
        m_index = qelt::makeColumnIndex(m_db);
    }

    SQLITE3 m_db{":memory:"};
    ResultRow m_row;
    ColumnIndex m_index;
};

// Unsigned readers skip blanks and tabs, refuse a sign "-" and numbers past their width.
TEST_F(ColumnReadersTest, UnsignedParsing)
{
    select("SELECT '-5' AS a, ' 42' AS b, '\t7x' AS c, '4294967295' AS d, '4294967296' AS e, "
           "'18446744073709551615' AS f, '18446744073709551616' AS g, ' -1' AS h, '' AS i, 'NULL' AS j;");
    struct Case {
        char const* column;
        unsigned int u32;
        unsigned long u64;
    };
    unsigned int const d32 = 99;
    unsigned long const d64 = 99;
    Case const cases[] = {
        {"a", d32, d64},
        {"b", 42, 42},
        {"c", 7, 7},
        {"d", 4294967295u, 4294967295ul},
        {"e", d32, 4294967296ul},
        {"f", d32, std::numeric_limits<unsigned long>::max()},
        {"g", d32, d64},
        {"h", d32, d64},
        {"i", d32, d64},
        {"j", d32, d64},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(qelt::getNum<unsigned int>(m_row, m_index, c.column, d32), c.u32) << c.column;
        EXPECT_EQ(qelt::getNum<unsigned long>(m_row, m_index, c.column, d64), c.u64) << c.column;
    }
}

// Signed readers take a decimal integer within 32 (int) or 64 (long) bits; trailing text is ignored.
TEST_F(ColumnReadersTest, SignedParsing)
{
    select("SELECT -42 AS a, '3000000000' AS b, '12abc' AS c, '9223372036854775808' AS d, "
           "'-2147483648' AS e, 'abc' AS f, NULL AS g;");
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "a", 1), -42);
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "b", 1), 1);
    EXPECT_EQ(qelt::getNum<long>(m_row, m_index, "b", 1), 3000000000L);
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "c", 1), 12);
    EXPECT_EQ(qelt::getNum<long>(m_row, m_index, "d", 1), 1);
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "e", 1), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "f", 1), 1);
    EXPECT_EQ(qelt::getNum<long>(m_row, m_index, "g", 1), 1);
}

// Only the first 31 characters of an integer count, the first 127 of a floating-point number.
TEST_F(ColumnReadersTest, LeadingCharactersOnly)
{
    std::string const longZeros = std::string(31, '0') + "42";
    std::string const longFloat = "1." + std::string(124, '0') + "5";
    select("SELECT '" + longZeros + "' AS i, '" + longFloat + "' AS f;");
    EXPECT_EQ(qelt::getNum<unsigned int>(m_row, m_index, "i", 7u), 0u);
    EXPECT_EQ(qelt::getNum<long>(m_row, m_index, "i", 7), 0);
    EXPECT_DOUBLE_EQ(qelt::getNum<double>(m_row, m_index, "f", 7.0), 1.0);
}

// Booleans are integers, true when not 0; texts come back unchanged, NULL as "NULL".
TEST_F(ColumnReadersTest, BoolAndText)
{
    select("SELECT 1 AS t, 0 AS f, -3 AS n, NULL AS z, 'yes' AS y, 'O''Neil' AS s;");
    EXPECT_TRUE(qelt::getBool(m_row, m_index, "t", false));
    EXPECT_FALSE(qelt::getBool(m_row, m_index, "f", true));
    EXPECT_TRUE(qelt::getBool(m_row, m_index, "n", false));
    EXPECT_TRUE(qelt::getBool(m_row, m_index, "z", true));
    EXPECT_FALSE(qelt::getBool(m_row, m_index, "y", false));
    EXPECT_STREQ(qelt::getStr(m_row, m_index, "s", "d").c_str(), "O'Neil");
    EXPECT_STREQ(qelt::getStr(m_row, m_index, "z", "d").c_str(), "NULL");
}

// Floating-point readers take SQLite's text of a REAL and decimal texts.
TEST_F(ColumnReadersTest, FloatingPoint)
{
    select("SELECT 2.5 AS r, '-0.125' AS t, 'x' AS bad, '1e400' AS huge;");
    EXPECT_FLOAT_EQ(qelt::getNum<float>(m_row, m_index, "r", 0.0f), 2.5f);
    EXPECT_DOUBLE_EQ(qelt::getNum<double>(m_row, m_index, "t", 0.0), -0.125);
    EXPECT_FLOAT_EQ(qelt::getNum<float>(m_row, m_index, "bad", 9.0f), 9.0f);
    EXPECT_DOUBLE_EQ(qelt::getNum<double>(m_row, m_index, "huge", 9.0), 9.0);
    EXPECT_FLOAT_EQ(qelt::getNum<float>(m_row, m_index, "huge", 9.0f), 9.0f);
}

// A column the result does not have is -1 in the index and gives every reader its default; so does a
// position past the end of a shorter row.
TEST_F(ColumnReadersTest, MissingColumnsGiveDefaults)
{
    select("SELECT 5 AS a, 6 AS b;");
    EXPECT_EQ(m_index.find("missing"), -1);
    EXPECT_EQ(m_index.find(nullptr), -1);
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "missing", 11), 11);
    EXPECT_STREQ(qelt::getStr(m_row, m_index, "missing", "dflt").c_str(), "dflt");
    EXPECT_TRUE(qelt::getBool(m_row, m_index, "missing", true));
    ResultRow const shortRow = {"5"};
    EXPECT_EQ(m_index.find("b"), 1);
    EXPECT_EQ(qelt::getNum<int>(shortRow, m_index, "b", 11), 11);
}

// A name that occurs twice in a result maps to its last position; a result without rows has no names.
TEST_F(ColumnReadersTest, IndexOfDuplicateAndEmptyResults)
{
    select("SELECT 1 AS x, 2 AS x;");
    EXPECT_EQ(m_index.find("x"), 1);
    EXPECT_EQ(qelt::getNum<int>(m_row, m_index, "x", 0), 2);
    SQLITE3_QUERY none("SELECT 1 AS x WHERE 0;");
    ASSERT_EQ(m_db.execute(none), 0);
    EXPECT_TRUE(qelt::makeColumnIndex(m_db).names.empty());
}

} // namespace
