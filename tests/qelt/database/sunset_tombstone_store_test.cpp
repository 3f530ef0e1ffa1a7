// The sunset row and the deletion markers on a real database file, and their results when the database
// is not open or a statement fails.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station_database_fixture.h"

namespace {

using qelt::PersistedTombstone;
using qelt::SunsetData;
using qelt::cp::InternalId;
using stl::ErrorE;

SunsetData fetched(int32_t sunriseHour, int32_t sunsetHour)
{
    SunsetData data;
    data.lastFetchTime = 1773043503000;
    data.lastSuccessTime = 1773043500000;
    data.locationLat = 48.208176;
    data.locationLng = -16.373819;
    data.sunriseHour = sunriseHour;
    data.sunriseMinute = 42;
    data.sunsetHour = sunsetHour;
    data.sunsetMinute = 7;
    data.valid = true;
    return data;
}

void expectDefaults(SunsetData const& data)
{
    EXPECT_FALSE(data.valid);
    EXPECT_EQ(data.lastFetchTime, 0u);
    EXPECT_EQ(data.lastSuccessTime, 0u);
    EXPECT_EQ(data.locationLat, 0.0);
    EXPECT_EQ(data.locationLng, 0.0);
    EXPECT_EQ(data.sunriseHour, 6);
    EXPECT_EQ(data.sunriseMinute, 0);
    EXPECT_EQ(data.sunsetHour, 20);
    EXPECT_EQ(data.sunsetMinute, 0);
}

using SunsetTombstoneStoreTest = qelt::test::StationDatabaseTest;

// Without a stored row the read is Ok with the defaults: not valid, sunrise 6:00, sunset 20:00.
TEST_F(SunsetTombstoneStoreTest, NoSunsetRowGivesTheDefaults)
{
    qelt::test::LogCapture log;
    SunsetData data = fetched(5, 21);
    ASSERT_EQ(db().getSunsetData(data), ErrorE::Ok);
    expectDefaults(data);
    EXPECT_TRUE(log.has("debug [Database] No sunset data found"));
}

// A saved row reads back as saved (coordinates to the six decimals of their text form) and valid.
TEST_F(SunsetTombstoneStoreTest, SunsetRowRoundTrip)
{
    qelt::test::LogCapture log;
    ASSERT_EQ(db().saveSunsetData(fetched(5, 21)), ErrorE::Ok);
    EXPECT_TRUE(log.has("debug [Database] Saved sunset data"));
    SunsetData data;
    ASSERT_EQ(db().getSunsetData(data), ErrorE::Ok);
    EXPECT_TRUE(data.valid);
    EXPECT_EQ(data.lastFetchTime, 1773043503000u);
    EXPECT_EQ(data.lastSuccessTime, 1773043500000u);
    EXPECT_DOUBLE_EQ(data.locationLat, 48.208176);
    EXPECT_DOUBLE_EQ(data.locationLng, -16.373819);
    EXPECT_EQ(data.sunriseHour, 5);
    EXPECT_EQ(data.sunriseMinute, 42);
    EXPECT_EQ(data.sunsetHour, 21);
    EXPECT_EQ(data.sunsetMinute, 7);
}

// Saving again replaces the single row, id 1.
TEST_F(SunsetTombstoneStoreTest, SavingTwiceKeepsOneRow)
{
    ASSERT_EQ(db().saveSunsetData(fetched(5, 21)), ErrorE::Ok);
    ASSERT_EQ(db().saveSunsetData(fetched(7, 19)), ErrorE::Ok);
    auto const rows = peer().rows("SELECT id, sunrise_hour, sunset_hour FROM sunset_data;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "7", "19"}));
}

// Stored values that do not read fall back column by column: hours and minutes to 6:00 and 20:00, times
// and coordinates to 0; the row is still valid.
TEST_F(SunsetTombstoneStoreTest, UnreadableSunsetValues)
{
    outside("INSERT INTO sunset_data (id, last_fetch_time, last_success_time, location_lat, location_lng, "
            "sunrise_hour, sunrise_minute, sunset_hour, sunset_minute) "
            "VALUES (1, 'later', -5, 'north', 'x', 'six', '', 'dusk', NULL);");
    SunsetData data;
    ASSERT_EQ(db().getSunsetData(data), ErrorE::Ok);
    EXPECT_TRUE(data.valid);
    EXPECT_EQ(data.lastFetchTime, 0u);
    EXPECT_EQ(data.lastSuccessTime, 0u);
    EXPECT_EQ(data.locationLat, 0.0);
    EXPECT_EQ(data.locationLng, 0.0);
    EXPECT_EQ(data.sunriseHour, 6);
    EXPECT_EQ(data.sunriseMinute, 0);
    EXPECT_EQ(data.sunsetHour, 20);
    EXPECT_EQ(data.sunsetMinute, 0);
}

// Markers come back in the order they were stored, with every value, the largest identifier included.
TEST_F(SunsetTombstoneStoreTest, MarkersRoundTrip)
{
    ASSERT_EQ(db().addTombstone(stl::String("evse"), InternalId(4294967295u), 1773043503000, 3), ErrorE::Ok);
    ASSERT_EQ(db().addTombstone(stl::String("rfid_card"), InternalId(12), 1773043504000, 4), ErrorE::Ok);
    ASSERT_EQ(db().addTombstone(stl::String("rfid_card_reader"), InternalId(13), 1773043505000, 9000000000ull),
              ErrorE::Ok);
    std::vector<PersistedTombstone> markers(1);
    ASSERT_EQ(db().getAllTombstones(markers), ErrorE::Ok);
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_EQ(markers[0].entityType, "evse");
    EXPECT_EQ(markers[0].internalId, InternalId(4294967295u));
    EXPECT_EQ(markers[0].deletedAtUtc, 1773043503000);
    EXPECT_EQ(markers[0].syncVersion, 3u);
    EXPECT_EQ(markers[1].entityType, "rfid_card");
    EXPECT_EQ(markers[1].internalId, InternalId(12));
    EXPECT_EQ(markers[2].entityType, "rfid_card_reader");
    EXPECT_EQ(markers[2].syncVersion, 9000000000u);
    EXPECT_EQ(peer().value("SELECT typeof(internal_id) || typeof(deleted_at_utc) || typeof(sync_version) "
                           "FROM tombstones LIMIT 1;"),
              "integerintegerinteger");
}

// Stored values read by their leading digits; a value that does not begin with a digit reads as 0.
TEST_F(SunsetTombstoneStoreTest, MarkerValuesReadByLeadingDigits)
{
    outside("INSERT INTO tombstones (entity_type, internal_id, deleted_at_utc, sync_version) VALUES "
            "('timer', '12ab', 'x', '-4'), ('energymeter', 'id7', '99z', '8.5');");
    std::vector<PersistedTombstone> markers;
    ASSERT_EQ(db().getAllTombstones(markers), ErrorE::Ok);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].internalId, InternalId(12));
    EXPECT_EQ(markers[0].deletedAtUtc, 0);
    EXPECT_EQ(markers[0].syncVersion, 0u);
    EXPECT_EQ(markers[1].internalId, InternalId(0));
    EXPECT_EQ(markers[1].deletedAtUtc, 99);
    EXPECT_EQ(markers[1].syncVersion, 8u);
}

// Clearing up to a version removes the markers at or below it and keeps the later ones.
TEST_F(SunsetTombstoneStoreTest, ClearUpToAcknowledgedVersion)
{
    uint64_t const versions[] = {3, 5, 6, 4294967296ull};
    uint32_t id = 100;
    for (uint64_t version : versions) {
        ASSERT_EQ(db().addTombstone(stl::String("timer"), InternalId(++id), 1773043503000, version), ErrorE::Ok);
    }
    ASSERT_EQ(db().clearTombstonesUpTo(5), ErrorE::Ok);
    std::vector<PersistedTombstone> markers;
    ASSERT_EQ(db().getAllTombstones(markers), ErrorE::Ok);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].syncVersion, 6u);
    EXPECT_EQ(markers[1].syncVersion, 4294967296u);

    ASSERT_EQ(db().clearTombstonesUpTo(4294967296ull), ErrorE::Ok);
    ASSERT_EQ(db().getAllTombstones(markers), ErrorE::Ok);
    EXPECT_TRUE(markers.empty());
}

// Clearing all removes every marker.
TEST_F(SunsetTombstoneStoreTest, ClearAll)
{
    ASSERT_EQ(db().addTombstone(stl::String("evse"), InternalId(1), 1, 1), ErrorE::Ok);
    ASSERT_EQ(db().addTombstone(stl::String("timer"), InternalId(2), 2, 2), ErrorE::Ok);
    ASSERT_EQ(db().clearAllTombstones(), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT count(*) FROM tombstones;"), "0");
}

// The entity type is a bound value: text that would change a spliced statement is stored as it is.
TEST_F(SunsetTombstoneStoreTest, EntityTypeIsBound)
{
    stl::String const odd("evse'); DELETE FROM tombstones; --");
    ASSERT_EQ(db().addTombstone(stl::String("timer"), InternalId(1), 1, 1), ErrorE::Ok);
    ASSERT_EQ(db().addTombstone(odd, InternalId(2), 2, 2), ErrorE::Ok);
    std::vector<PersistedTombstone> markers;
    ASSERT_EQ(db().getAllTombstones(markers), ErrorE::Ok);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[1].entityType, odd);
}

// Without an open database the sunset row gives InvalidState (the read with the defaults in its output),
// the markers Ok without writing; the marker list is emptied first. Each logs "[Database] Not open".
TEST(SunsetTombstoneStoreClosedTest, ResultsWhenNotOpen)
{
    qelt::g_database.reset();
    qelt::test::LogCapture log;
    auto& db = qelt::QELTDatabase::instance();
    EXPECT_EQ(db.saveSunsetData(fetched(5, 21)), ErrorE::InvalidState);
    SunsetData data = fetched(5, 21);
    EXPECT_EQ(db.getSunsetData(data), ErrorE::InvalidState);
    expectDefaults(data);
    EXPECT_EQ(db.addTombstone(stl::String("evse"), InternalId(1), 1, 1), ErrorE::Ok);
    std::vector<PersistedTombstone> markers(3);
    EXPECT_EQ(db.getAllTombstones(markers), ErrorE::Ok);
    EXPECT_TRUE(markers.empty());
    EXPECT_EQ(db.clearAllTombstones(), ErrorE::Ok);
    EXPECT_EQ(db.clearTombstonesUpTo(5), ErrorE::Ok);
    std::string const text = log.text();
    size_t lines = 0;
    for (size_t at = text.find("error [Database] Not open"); at != std::string::npos;
         at = text.find("error [Database] Not open", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 6u);
}

// Failing statements (the tables are gone) give ExecutionError with each operation's error line.
TEST_F(SunsetTombstoneStoreTest, FailingStatements)
{
    outside("DROP TABLE sunset_data; DROP TABLE tombstones;");
    qelt::test::LogCapture log;
    SunsetData data = fetched(5, 21);
    EXPECT_EQ(db().saveSunsetData(data), ErrorE::ExecutionError);
    EXPECT_EQ(db().getSunsetData(data), ErrorE::ExecutionError);
    expectDefaults(data);
    EXPECT_EQ(db().addTombstone(stl::String("evse"), InternalId(1), 1, 1), ErrorE::ExecutionError);
    std::vector<PersistedTombstone> markers;
    EXPECT_EQ(db().getAllTombstones(markers), ErrorE::ExecutionError);
    EXPECT_EQ(db().clearAllTombstones(), ErrorE::ExecutionError);
    EXPECT_EQ(db().clearTombstonesUpTo(5), ErrorE::ExecutionError);
    for (char const* line : {"[Database] Could not execute sunset data save query [1]",
                             "[Database] Could not execute sunset data query [1]",
                             "[Database] Could not execute tombstone insert query [1]",
                             "[Database] Could not execute tombstone select query [1]",
                             "[Database] Could not execute tombstone delete query [1]",
                             "[Database] Could not execute tombstone purge-up-to query [1]"}) {
        EXPECT_TRUE(log.has(std::string("error ") + line)) << line;
    }
}

} // namespace
