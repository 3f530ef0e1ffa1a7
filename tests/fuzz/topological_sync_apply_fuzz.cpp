// Fuzz target of what a station makes of a peer's TOPOLOGICAL_SYNC_DATA and of a sync request
// body: any frame text that reads as the message is planned against a fixed local card list,
// timer list and LED settings without a throw or crash, and every plan keeps its rules (added
// cards have distinct non-empty UIDs that were not local, removed cards were local, added timers
// lie on the clock and in the week, brightness stays at most 100 %). The request-body readers
// take the same text.
//
// Input: the frame's text (at most the websocket service's 1 MiB message limit).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/messages/topological_sync_messages.h"
#include "qelt/coordination/topological/station_sync_data.h"
#include "qelt/http/topological_sync_request.h"
#include "qelt/ws/client_message.h"

namespace {

using namespace qelt::coordination;

constexpr std::size_t kMaxInput = 1024 * 1024;

std::vector<qelt::rfid::RFIDCardData> localCards()
{
    std::vector<qelt::rfid::RFIDCardData> cards(3);
    char const* const uids[] = {"04AB", "04AC", "DF:0102"};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        cards[i].uid.set(uids[i]);
        cards[i].name.set("Local");
    }
    return cards;
}

std::vector<qelt::AuthTimer> localTimers()
{
    std::vector<qelt::AuthTimer> timers(2);
    timers[0].internal_id.set(qelt::cp::InternalId(11));
    timers[0].start_time = stl::time::Mins(480);
    timers[0].stop_time = stl::time::Mins(1020);
    timers[0].day_of_week = {0, 1, 2, 3, 4};
    timers[1].internal_id.set(qelt::cp::InternalId(12));
    return timers;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    std::string const text(reinterpret_cast<char const*>(data), size);
    nlohmann::json message;
    std::string error;
    if (!qelt::ws::ClientMessage::parse(text, message, error)) {
        return 0;
    }

    // The request-body readers.
    if (message.is_object() && message.contains("data_types")) {
        for (SyncDataTypeE type : qelt::http::readSyncDataTypes(message["data_types"])) {
            if (type == SyncDataTypeE::NONE) {
                std::abort();
            }
        }
    }
    (void)qelt::http::syncTimeoutPerStationMs(message);

    TopologicalSyncDataMessage received;
    if (!received.deserialize(message)) {
        return 0;
    }
    std::vector<qelt::rfid::RFIDCardData> const cards = localCards();
    std::set<std::string> local;
    for (auto const& card : cards) {
        local.insert(card.uid.get().c_str());
    }
    for (bool full : {false, true}) {
        CardSyncPlan const plan = planCardSync(cards, received.rfid_cards, full);
        std::set<std::string> added;
        for (auto const& card : plan.add) {
            std::string const uid(card.uid.get().c_str(), card.uid.get().length());
            if (uid.empty() || local.count(uid) != 0 || !added.insert(uid).second) {
                std::abort();
            }
        }
        for (auto const& uid : plan.remove) {
            if (!full || local.count(uid.c_str()) == 0) {
                std::abort();
            }
        }
        TimerSyncPlan const timers = planTimerSync(localTimers(), received.timers, full);
        for (auto const& timer : timers.add) {
            int64_t const start = stl::time::Mins(timer.start_time).value();
            int64_t const stop = stl::time::Mins(timer.stop_time).value();
            if (start < 0 || start >= 24 * 60 || stop < 0 || stop >= 24 * 60) {
                std::abort();
            }
            for (uint32_t day : timer.day_of_week) {
                if (day > 6) {
                    std::abort();
                }
            }
        }
    }
    qelt::LEDStripCommonConfig common;
    (void)applySyncLEDConfig(received.led_config, common);
    if (common.brightnessMax.get() > 100) {
        std::abort();
    }
    return 0;
}
