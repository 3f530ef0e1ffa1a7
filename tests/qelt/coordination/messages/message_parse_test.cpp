// Reading coordination messages as peers write them: every key optional (an absent one keeps the
// field's value), a value of the wrong kind fails the read at its field, record elements that do
// not read are left out, and lists whose value is no array are ignored.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/messages/display_sync_messages.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "qelt/coordination/messages/station_messages.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/coordination/messages/topological_sync_messages.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;

std::string str(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

struct Case {
    char const* rule;
    // Reads into a fresh message: whether it read, and whether its fields are as the rule says.
    std::function<std::pair<bool, bool>(json const&)> read;
    char const* input;
    bool readable;
};

template <typename M>
std::function<std::pair<bool, bool>(json const&)> reads(std::function<bool(M const&)> const& check)
{
    return [check](json const& input) {
        M message;
        bool const ok = message.deserialize(input);
        return std::make_pair(ok, check(message));
    };
}

template <typename M>
std::function<std::pair<bool, bool>(json const&)> readsOnly()
{
    return [](json const& input) {
        M message;
        return std::make_pair(message.deserialize(input), true);
    };
}

std::vector<Case> cases()
{
    return {
        {"an empty object reads; the fields keep their defaults",
         reads<HeartbeatMessage>([](auto const& m) {
             return m.type == MessageTypeE::HEARTBEAT && m.timestamp == 0 && m.authenticated;
         }),
         "{}", true},
        {"a type given as a number fails", readsOnly<HeartbeatMessage>(), R"({"type":7})", false},
        {"a type name with a trailing blank reads as type 0",
         reads<HeartbeatMessage>([](auto const& m) { return m.type == MessageTypeE::UNKNOWN; }),
         R"({"type":"HEARTBEAT "})", true},
        {"a lower-case type name reads as type 0",
         reads<HeartbeatMessage>([](auto const& m) { return m.type == MessageTypeE::UNKNOWN; }),
         R"({"type":"heartbeat"})", true},
        {"a value that is no object fails", readsOnly<HeartbeatMessage>(), "[1,2]", false},
        {"a boolean reads as 0 or 1 where a number is expected",
         reads<HeartbeatMessage>([](auto const& m) { return m.timestamp == 1 && m.uptime_seconds == 0; }),
         R"({"timestamp":true,"uptime_seconds":false})", true},
        {"fractions are cut toward zero",
         reads<ElectionBroadcastMessage>([](auto const& m) { return m.regeneration_index == 3; }),
         R"({"regeneration_index":3.9})", true},
        {"a number where a text is expected fails", readsOnly<HeartbeatMessage>(), R"({"station_id":5})", false},
        {"a number where a flag is expected fails", readsOnly<HeartbeatMessage>(), R"({"authenticated":1})",
         false},
        {"a text where a number is expected fails", readsOnly<HeartbeatMessage>(), R"({"timestamp":"1"})", false},
        {"a float beyond any integer field fails", readsOnly<HeartbeatMessage>(), R"({"timestamp":1e30})", false},
        {"a float beyond single precision fails", readsOnly<CurrentStatusReportMessage>(),
         R"({"total_requested_current_amps":1e300})", false},
        {"the fields before a bad key keep what they read",
         reads<HeartbeatMessage>([](auto const& m) { return str(m.station_id) == "S1" && m.timestamp == 0; }),
         R"({"station_id":"S1","timestamp":"x"})", false},
        {"the signature that came with a message is read",
         reads<HeartbeatMessage>([](auto const& m) { return str(m.signature) == "c2ln"; }),
         R"({"signature":"c2ln"})", true},
        {"u64 maximum reads back unchanged",
         reads<ElectionBroadcastMessage>(
             [](auto const& m) { return m.selection_number == 18446744073709551615ull && !m.is_master; }),
         R"({"selection_number":18446744073709551615})", true},
        {"a record element of the wrong kind is left out, the others are read",
         reads<CurrentStatusReportMessage>([](auto const& m) {
             return m.connectors.size() == 2 && m.connectors[0].connector_id == 1 && m.connectors[1].connector_id == 3;
         }),
         R"({"connectors":[{"connector_id":1},{"connector_id":"A"},{"connector_id":3}]})", true},
        {"allocations given as an object are ignored",
         reads<CurrentAllocationMessage>([](auto const& m) { return m.allocations.empty(); }),
         R"({"allocations":{"connector_id":1}})", true},
        {"an ELECTION_CONFLICT id that is a number fails", readsOnly<ElectionConflictMessage>(),
         R"({"conflicting_station_ids":["A",5]})", false},
        {"ELECTION_CONFLICT ids given as a text are ignored",
         reads<ElectionConflictMessage>([](auto const& m) { return m.conflicting_station_ids.empty(); }),
         R"({"conflicting_station_ids":"A"})", true},
        {"a charging point whose name is a number is left out",
         reads<GroupSlaveStatusMessage>([](auto const& m) {
             return m.charging_points.size() == 1 && str(m.charging_points[0].name) == "A" &&
                    !m.charging_points[0].wantsCurrent;
         }),
         R"({"charging_points":[{"name":"A","charging":true},{"name":5}]})", true},
        {"an upstream chain element that is no number fails", readsOnly<GroupSlaveStatusMessage>(),
         R"({"upstream_chain":[1,true]})", false},
        {"a slave status names the master it follows",
         reads<GroupSlaveStatusMessage>([](auto const& m) { return str(m.master_station_id) == "SN-7"; }),
         R"({"master_station_id":"SN-7"})", true},
        {"a slave status without the master key names none and does not say it follows none",
         reads<GroupSlaveStatusMessage>([](auto const& m) { return m.master_station_id.empty() && !m.follows_no_master; }),
         R"({"requested_amps":10})", true},
        {"a slave status with an empty master says it follows none",
         reads<GroupSlaveStatusMessage>([](auto const& m) { return m.master_station_id.empty() && m.follows_no_master; }),
         R"({"master_station_id":""})", true},
        {"a slave status naming its master does not follow none",
         reads<GroupSlaveStatusMessage>([](auto const& m) { return !m.follows_no_master; }),
         R"({"master_station_id":"SN-7"})", true},
        {"a followed master that is no text fails", readsOnly<GroupSlaveStatusMessage>(),
         R"({"master_station_id":7})", false},
        {"a slave status carries the allocation it applied, a bad entry left out",
         reads<GroupSlaveStatusMessage>([](auto const& m) {
             return str(m.applied_master_id) == "SN-7" && m.applied_total_amps == 32.0f &&
                    m.applied_allocations.size() == 1 && str(m.applied_allocations[0].station_id) == "SN-2" &&
                    m.applied_allocations[0].allocated_amps == 16.0f;
         }),
         R"({"applied_master_id":"SN-7","applied_total_amps":32,)"
         R"("applied_allocations":[{"station_id":"SN-2","allocated_amps":16},{"station_id":3}]})",
         true},
        {"an applied total that is no number fails", readsOnly<GroupSlaveStatusMessage>(),
         R"({"applied_total_amps":"32"})", false},
        {"a slave status keeps its 6.0 minimum when none is sent",
         reads<GroupSlaveStatusMessage>(
             [](auto const& m) { return m.min_required_amps == 6.0f && m.station_priority == 100; }),
         R"({"requested_amps":10})", true},
        {"an allocation without nodes keeps an empty tree",
         reads<GroupPowerAllocationMessage>([](auto const& m) { return m.nodes == json::array(); }),
         R"({"allocation_sequence":2})", true},
        {"nodes that are no array are ignored",
         reads<GroupPowerAllocationMessage>([](auto const& m) { return m.nodes == json::array(); }),
         R"({"nodes":{"a":1}})", true},
        {"GROUP_CONFIG_SYNC without energymeter_config keeps its defaults",
         reads<GroupConfigSyncMessage>([](auto const& m) {
             return m.energymeter_config.poll_interval_ms == 1000 && m.energymeter_config.enabled &&
                    m.input_phase_count == 3;
         }),
         R"({"charging_strategy":1})", true},
        {"an energymeter_config key of the wrong kind fails", readsOnly<GroupConfigSyncMessage>(),
         R"({"energymeter_config":{"enabled":"yes"}})", false},
        {"a display state without display_state reads empty",
         reads<DisplayStateUpdateMessage>([](auto const& m) {
             return str(m.display_state.screen_id).empty() && m.display_state.metadata.is_null();
         }),
         "{}", true},
        {"a display duration given as a text fails", readsOnly<DisplayStateUpdateMessage>(),
         R"({"display_state":{"duration_ms":"10"}})", false},
        {"display metadata of any kind is taken as it is",
         reads<DisplayStateUpdateMessage>(
             [](auto const& m) { return m.display_state.metadata == json::parse(R"([1,{"x":null}])"); }),
         R"({"display_state":{"metadata":[1,{"x":null}]}})", true},
        {"requested types map names; unknown names become none",
         reads<TopologicalSyncRequestMessage>([](auto const& m) {
             return m.requested_types ==
                    std::vector<SyncDataTypeE>{SyncDataTypeE::TIMERS, SyncDataTypeE::NONE, SyncDataTypeE::ALL};
         }),
         R"({"requested_types":["timers","cards","all"]})", true},
        {"a requested type that is no text fails", readsOnly<TopologicalSyncRequestMessage>(),
         R"({"requested_types":[3]})", false},
        {"a sync data type given as a number fails", readsOnly<TopologicalSyncDataMessage>(),
         R"({"data_type":3})", false},
        {"a led_config with a bad brightness keeps its colours and defaults",
         reads<TopologicalSyncDataMessage>([](auto const& m) {
             return m.led_config.colors.size() == 1 && m.led_config.brightness_max == 100 &&
                    !m.led_config.brightness_auto;
         }),
         R"({"data_type":"led_colors","led_config":{"colors":[{"state":"charging","r":1}],"brightness_max":"x",)"
         R"("brightness_auto":true}})",
         true},
        {"an unreadable card is left out of the list",
         reads<TopologicalSyncDataMessage>(
             [](auto const& m) { return m.rfid_cards.size() == 1 && str(m.rfid_cards[0].uid) == "04AB"; }),
         R"({"rfid_cards":[{"uid":"04AB"},{"uid":"04CD","active":"yes"}]})", true},
        {"a file header reads back as a file",
         reads<SyncDataHeaderMessage>([](auto const& m) { return m.kind == SyncItemKindE::FILE; }),
         R"({"kind":"file"})", true},
        {"any other kind reads as a data set",
         reads<SyncDataHeaderMessage>([](auto const& m) { return m.kind == SyncItemKindE::CONFIG; }),
         R"({"kind":"unknown"})", true},
        {"SYNC_INIT data types map names, unknown ones to none",
         reads<SyncInitMessage>([](auto const& m) {
             return m.data_types ==
                    std::vector<SyncDataTypeE>{SyncDataTypeE::RFID_CARDS, SyncDataTypeE::NONE, SyncDataTypeE::ALL};
         }),
         R"({"data_types":["rfid_cards","pictures","all"]})", true},
        {"SYNC_INIT data types given as a text are ignored",
         reads<SyncInitMessage>([](auto const& m) { return m.data_types.empty(); }),
         R"({"data_types":"rfid_cards"})", true},
        {"includes_files given as a text fails", readsOnly<SyncInitMessage>(), R"({"includes_files":"yes"})", false},
        {"a data type result of the wrong kind is left out",
         reads<SyncResultMessage>([](auto const& m) {
             return m.data_type_results.size() == 1 && m.data_type_results[0].data_type == SyncDataTypeE::TIMERS;
         }),
         R"({"data_type_results":[{"data_type":"timers","success":true},{"success":"no"}]})", true},
        {"a failed file name that is no text fails", readsOnly<SyncResultMessage>(), R"({"failed_files":[1]})",
         false},
        {"a sync count given as a boolean fails", readsOnly<SyncInitMessage>(), R"({"estimated_items":true})",
         false},
        {"a chunk index given as a boolean fails", readsOnly<SyncDataChunkMessage>(), R"({"chunk_index":false})",
         false},
        {"an acknowledged chunk index given as a boolean fails", readsOnly<SyncDataAckMessage>(),
         R"({"chunk_index":true})", false},
        {"a header size given as a boolean fails", readsOnly<SyncDataHeaderMessage>(), R"({"total_size":true})",
         false},
        {"a sent total given as a boolean fails", readsOnly<SyncCompleteMessage>(), R"({"total_bytes_sent":false})",
         false},
        {"an applied count given as a boolean fails", readsOnly<SyncResultMessage>(), R"({"items_applied":true})",
         false},
        {"a sync count given as a number reads",
         reads<SyncDataChunkMessage>([](auto const& m) { return m.chunk_index == 7; }), R"({"chunk_index":7})",
         true},
        {"a fresh SYNC_DATA_HEADER keeps one chunk",
         reads<SyncDataHeaderMessage>([](auto const& m) {
             return m.total_chunks == 1 && m.kind == SyncItemKindE::CONFIG && m.data_type == SyncDataTypeE::NONE;
         }),
         "{}", true},
    };
}

} // namespace

TEST(MessageParse, LenientRules)
{
    for (Case const& c : cases()) {
        std::pair<bool, bool> const outcome = c.read(json::parse(c.input));
        EXPECT_EQ(outcome.first, c.readable) << c.rule << ": " << c.input;
        EXPECT_TRUE(outcome.second) << c.rule << ": " << c.input;
    }
}

// A key that is absent keeps what the reused message object held before.
TEST(MessageParse, AbsentKeysKeepThePreviousValue)
{
    HeartbeatMessage message;
    ASSERT_TRUE(message.deserialize(json::parse(R"({"station_id":"S1","uptime_seconds":5})")));
    ASSERT_TRUE(message.deserialize(json::parse(R"({"uptime_seconds":6})")));
    EXPECT_EQ(str(message.station_id), "S1");
    EXPECT_EQ(message.uptime_seconds, 6u);
}

// The name tables: exact wire names only; data types 6 to 254 are "none".
TEST(MessageParse, NameTables)
{
    EXPECT_STREQ(messageTypeToString(MessageTypeE::GROUP_CONFIG_SYNC), "GROUP_CONFIG_SYNC");
    EXPECT_STREQ(messageTypeToString(static_cast<MessageTypeE>(17)), "UNKNOWN");
    EXPECT_STREQ(syncDataTypeToString(static_cast<SyncDataTypeE>(200)), "none");
    EXPECT_STREQ(syncDataTypeToString(SyncDataTypeE::ALL), "all");
    EXPECT_EQ(stringToSyncDataType("all"), SyncDataTypeE::ALL);
    EXPECT_EQ(stringToSyncDataType("none"), SyncDataTypeE::NONE);
    EXPECT_EQ(stringToSyncDataType("display_content"), SyncDataTypeE::DISPLAY_CONTENT);
    EXPECT_STREQ(syncItemKindToString(static_cast<SyncItemKindE>(7)), "unknown");
}
