// Fuzz target of the charging-history row readers: one row of "charging_reports" as a file of any
// firmware (or a broken one) may hold it, read by the history pages, the month list, the unfinalised
// sessions and the cloud batch.
//
// Input: the row's column values, one per line, in the table's column order ("id",
// "start_timestamp", "stop_timestamp", ...); a line "\0NULL" is NULL.
//
// Property: every record read writes its JSON, and a record's connected time is never more than the
// span its own timestamps give.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/qelt_database.h"
#include "support/fuzz_support.h"

namespace {
qelt::fuzz::RowPlanter* g_planter = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::openStationDatabase();
    g_planter = new qelt::fuzz::RowPlanter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    g_planter->replaceRow("charging_reports", qelt::fuzz::splitLines(data, size));
    qelt::QELTDatabase& database = qelt::QELTDatabase::instance();

    std::vector<qelt::HistoryRecord> records;
    database.getChargingHistoryPage(0, 10, records);
    database.getUnfinalisedSessions(records);
    database.getChargingHistoryMonthRecords(1 + (size % 12), 1970 + (size % 100), records);
    for (qelt::HistoryRecord const& record : records) {
        nlohmann::json const json = record.serialize();
        uint64_t const span = qelt::connectedSeconds(record.startTimestamp, record.stopTimestamp);
        if (json.at("connected_time").get<uint64_t>() > span) {
            std::abort();
        }
        json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    nlohmann::json batch;
    database.getOldestUnsentChargingRecords(batch);
    batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    unsigned long count = 0;
    database.getChargingHistoryCount(count);
    return 0;
}
