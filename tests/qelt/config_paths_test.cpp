#include <string>

#include <gtest/gtest.h>

#include "qelt/config_paths.h"

namespace {

// Without a command-line value the station uses "./config.json" and "database".
TEST(ConfigPaths, Defaults)
{
    EXPECT_EQ(std::string(qelt::getConfigPath()), "./config.json");
    EXPECT_EQ(qelt::configPathStorage(), "./config.json");
    EXPECT_EQ(std::string(qelt::getDatabasePath()), "database");
}

// A given path replaces the default; a null or empty text leaves the path as it was.
TEST(ConfigPaths, SettersIgnoreNullAndEmpty)
{
    qelt::setConfigPath(nullptr);
    qelt::setConfigPath("");
    EXPECT_EQ(std::string(qelt::getConfigPath()), "./config.json");
    qelt::setConfigPath("/tmp/station.json");
    qelt::setConfigPath("");
    EXPECT_EQ(std::string(qelt::getConfigPath()), "/tmp/station.json");

    qelt::setDatabasePath(nullptr);
    qelt::setDatabasePath("");
    EXPECT_EQ(std::string(qelt::getDatabasePath()), "database");
    qelt::setDatabasePath("-h");
    qelt::setDatabasePath(nullptr);
    EXPECT_EQ(std::string(qelt::getDatabasePath()), "-h");
}

} // namespace
