// The signing form of every coordination message: the compact JSON text the signature covers,
// byte for byte as a peer computes it (keys in ascending byte order at every level, floats
// widened to double in their shortest form, no "signature", "nonce" only when set).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/messages/display_sync_messages.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/messages/station_messages.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/coordination/messages/topological_sync_messages.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;

constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";

template <typename M>
std::unique_ptr<CoordinationMessageBase> signedEnvelope(std::function<void(M&)> const& fill)
{
    auto message = std::make_unique<M>();
    message->station_id = "S1";
    message->timestamp = 1773043503000ull;
    message->topological_group_id = 3;
    message->energy_group_id = 4;
    message->nonce = kNonce;
    message->signature = "must-not-appear";
    fill(*message);
    return message;
}

struct Golden {
    char const* name;
    std::function<std::unique_ptr<CoordinationMessageBase>()> make;
    std::string form;
};

// 16.0 is written 16.0; 6.1 held in single precision widens to 6.099999904632568.
std::vector<Golden> goldens()
{
    return {
        {"AUTH_CHALLENGE",
         [] { return signedEnvelope<AuthChallengeMessage>([](auto& m) { m.challenge = "Y2hh"; }); },
         R"({"challenge":"Y2hh","energy_group_id":4,"nonce":"0123456789abcdef0123456789abcdef","station_id":"S1",)"
         R"("timestamp":1773043503000,"topological_group_id":3,"type":"AUTH_CHALLENGE"})"},
        {"AUTH_RESPONSE",
         [] {
             return signedEnvelope<AuthResponseMessage>([](auto& m) {
                 m.challenge = "Y2hh";
                 m.signed_challenge = "c2ln";
             });
         },
         R"({"challenge":"Y2hh","energy_group_id":4,"nonce":"0123456789abcdef0123456789abcdef",)"
         R"("signed_challenge":"c2ln","station_id":"S1","timestamp":1773043503000,"topological_group_id":3,)"
         R"("type":"AUTH_RESPONSE"})"},
        {"STATION_ANNOUNCE",
         [] {
             return signedEnvelope<StationAnnounceMessage>([](auto& m) {
                 m.role = StationRoleE::MASTER;
                 m.serial_number = "S1";
                 m.port = 25433;
             });
         },
         R"({"device_model":"","energy_group_id":4,"firmware_version":"","ip_address":"",)"
         R"("nonce":"0123456789abcdef0123456789abcdef","port":25433,"role":1,"serial_number":"S1","station_id":"S1",)"
         R"("timestamp":1773043503000,"topological_group_id":3,"type":"STATION_ANNOUNCE"})"},
        {"CURRENT_STATUS_REPORT",
         [] {
             return signedEnvelope<CurrentStatusReportMessage>([](auto& m) {
                 ConnectorCurrentStatus c;
                 c.connector_id = 2;
                 c.current_consumption_amps = 16.0f;
                 c.requested_current_amps = 6.1f;
                 c.allocated_current_amps = 0.5f;
                 c.max_current_amps = 32.0f;
                 c.is_charging = true;
                 m.connectors = {c};
                 m.total_current_consumption_amps = 16.0f;
                 m.total_requested_current_amps = 6.1f;
             });
         },
         R"({"connectors":[{"allocated_current_amps":0.5,"connector_id":2,"current_consumption_amps":16.0,)"
         R"("is_charging":true,"max_current_amps":32.0,"requested_current_amps":6.099999904632568}],)"
         R"("energy_group_id":4,"nonce":"0123456789abcdef0123456789abcdef","station_id":"S1",)"
         R"("timestamp":1773043503000,"topological_group_id":3,"total_current_consumption_amps":16.0,)"
         R"("total_requested_current_amps":6.099999904632568,"type":"CURRENT_STATUS_REPORT"})"},
        {"CURRENT_ALLOCATION",
         [] {
             return signedEnvelope<CurrentAllocationMessage>([](auto& m) {
                 m.target_station_id = "S2";
                 m.allocations = {ConnectorCurrentAllocation{1, 10.0f}};
                 m.group_max_current_amps = 63.0f;
             });
         },
         R"({"allocations":[{"allocated_current_amps":10.0,"connector_id":1}],"energy_group_id":4,)"
         R"("group_max_current_amps":63.0,"nonce":"0123456789abcdef0123456789abcdef","station_id":"S1",)"
         R"("target_station_id":"S2","timestamp":1773043503000,"topological_group_id":3,"type":"CURRENT_ALLOCATION"})"},
        {"DISPLAY_STATE_UPDATE",
         [] {
             return signedEnvelope<DisplayStateUpdateMessage>([](auto& m) {
                 m.display_state.screen_id = "main";
                 m.display_state.content_type = "text/plain";
                 m.display_state.content_data = "Z\xC3\xBCrich\n\t\x01\"\\\x7F";
                 m.display_state.duration_ms = 1500;
                 m.display_state.metadata = json::parse(R"({"b":1,"a":[true,null]})");
             });
         },
         // Non-ASCII stays raw UTF-8; control characters are escaped, DEL is not.
         "{\"display_state\":{\"content_data\":\"Z\xC3\xBCrich\\n\\t\\u0001\\\"\\\\\x7F\",\"content_type\":"
         "\"text/plain\",\"duration_ms\":1500,\"metadata\":{\"a\":[true,null],\"b\":1},\"screen_id\":\"main\"},"
         "\"energy_group_id\":4,\"nonce\":\"0123456789abcdef0123456789abcdef\",\"station_id\":\"S1\","
         "\"timestamp\":1773043503000,\"topological_group_id\":3,\"type\":\"DISPLAY_STATE_UPDATE\"}"},
        {"HEARTBEAT",
         [] {
             return signedEnvelope<HeartbeatMessage>([](auto& m) {
                 m.energy_group_id = 18446744073709551615ull;
                 m.role = StationRoleE::SLAVE;
             });
         },
         R"({"active_connectors":0,"authenticated":true,"energy_group_id":18446744073709551615,)"
         R"("nonce":"0123456789abcdef0123456789abcdef","role":2,"station_id":"S1","timestamp":1773043503000,)"
         R"("topological_group_id":3,"type":"HEARTBEAT","uptime_seconds":0})"},
        {"TOPOLOGICAL_SYNC_REQUEST",
         [] {
             return signedEnvelope<TopologicalSyncRequestMessage>([](auto& m) {
                 m.requested_types = {SyncDataTypeE::TIMERS, SyncDataTypeE::ALL};
                 m.request_full_sync = true;
             });
         },
         R"({"energy_group_id":4,"nonce":"0123456789abcdef0123456789abcdef","request_full_sync":true,)"
         R"("requested_types":["timers","all"],"station_id":"S1","timestamp":1773043503000,)"
         R"("topological_group_id":3,"type":"TOPOLOGICAL_SYNC_REQUEST"})"},
        {"TOPOLOGICAL_SYNC_DATA",
         [] {
             return signedEnvelope<TopologicalSyncDataMessage>([](auto& m) {
                 m.data_type = SyncDataTypeE::TIMERS;
                 m.sync_version = 8;
                 m.is_full_sync = true;
                 SyncTimer timer;
                 timer.id = 5;
                 timer.start_hour = 22;
                 timer.stop_hour = 6;
                 timer.day_of_week = 1;
                 m.timers = {timer};
                 m.led_config.brightness_max = 50; // not the payload of "timers": not written
             });
         },
         R"({"chunk_index":0,"data_type":"timers","energy_group_id":4,"is_full_sync":true,"is_last_chunk":true,)"
         R"("nonce":"0123456789abcdef0123456789abcdef","station_id":"S1","sync_version":8,)"
         R"("timers":[{"day_of_week":1,"enable":true,"id":5,"start_hour":22,"start_minute":0,"stop_hour":6,)"
         R"("stop_minute":0}],"timestamp":1773043503000,"topological_group_id":3,"total_chunks":1,)"
         R"("type":"TOPOLOGICAL_SYNC_DATA"})"},
        {"SYNC_INIT",
         [] {
             return signedEnvelope<SyncInitMessage>([](auto& m) {
                 m.auth_challenge = "Y2hh";
                 m.data_types = {SyncDataTypeE::RFID_CARDS, SyncDataTypeE::LED_COLORS};
                 m.includes_files = true;
                 m.estimated_items = 2;
                 m.estimated_files = 1;
                 m.estimated_total_bytes = 4294967296ull;
             });
         },
         R"({"auth_challenge":"Y2hh","data_types":["rfid_cards","led_colors"],"energy_group_id":4,)"
         R"("estimated_files":1,"estimated_items":2,"estimated_total_bytes":4294967296,"includes_files":true,)"
         R"("nonce":"0123456789abcdef0123456789abcdef","station_id":"S1","timestamp":1773043503000,)"
         R"("topological_group_id":3,"type":"SYNC_INIT"})"},
        {"SYNC_AUTH_RESPONSE",
         [] {
             return signedEnvelope<SyncAuthResponseMessage>([](auto& m) { m.error = "Group ID mismatch"; });
         },
         R"({"energy_group_id":4,"error":"Group ID mismatch","nonce":"0123456789abcdef0123456789abcdef",)"
         R"("ready":false,"signed_challenge":"","station_id":"S1","timestamp":1773043503000,)"
         R"("topological_group_id":3,"type":"SYNC_AUTH_RESPONSE"})"},
        {"SYNC_DATA_HEADER",
         [] {
             return signedEnvelope<SyncDataHeaderMessage>([](auto& m) {
                 m.kind = SyncItemKindE::FILE;
                 m.filename = "a.png";
                 m.mime_type = "image/png";
                 m.total_size = 65537;
                 m.checksum = "ab";
                 m.total_chunks = 2;
                 m.sync_version = 1773043503000ull;
             });
         },
         R"({"checksum":"ab","data_type":"none","energy_group_id":4,"filename":"a.png","kind":"file",)"
         R"("mime_type":"image/png","nonce":"0123456789abcdef0123456789abcdef","station_id":"S1",)"
         R"("sync_version":1773043503000,"timestamp":1773043503000,"topological_group_id":3,"total_chunks":2,)"
         R"("total_size":65537,"type":"SYNC_DATA_HEADER"})"},
        {"SYNC_DATA_CHUNK",
         [] {
             return signedEnvelope<SyncDataChunkMessage>([](auto& m) {
                 m.chunk_index = 1;
                 m.data = "QUJD";
                 m.is_last_chunk = true;
             });
         },
         R"({"chunk_index":1,"data":"QUJD","energy_group_id":4,"is_last_chunk":true,)"
         R"("nonce":"0123456789abcdef0123456789abcdef","station_id":"S1","timestamp":1773043503000,)"
         R"("topological_group_id":3,"type":"SYNC_DATA_CHUNK"})"},
        {"SYNC_DATA_ACK",
         [] {
             return signedEnvelope<SyncDataAckMessage>([](auto& m) {
                 m.chunk_index = 1;
                 m.error = "Failed to write file chunk";
             });
         },
         R"({"chunk_index":1,"energy_group_id":4,"error":"Failed to write file chunk",)"
         R"("nonce":"0123456789abcdef0123456789abcdef","station_id":"S1","success":false,)"
         R"("timestamp":1773043503000,"topological_group_id":3,"type":"SYNC_DATA_ACK"})"},
        {"SYNC_COMPLETE",
         [] {
             return signedEnvelope<SyncCompleteMessage>([](auto& m) {
                 m.success = true;
                 m.items_synced = 2;
                 m.files_synced = 1;
                 m.total_bytes_sent = 70000;
             });
         },
         R"({"energy_group_id":4,"files_synced":1,"items_synced":2,"nonce":"0123456789abcdef0123456789abcdef",)"
         R"("station_id":"S1","success":true,"timestamp":1773043503000,"topological_group_id":3,)"
         R"("total_bytes_sent":70000,"type":"SYNC_COMPLETE"})"},
        {"SYNC_RESULT",
         [] {
             return signedEnvelope<SyncResultMessage>([](auto& m) {
                 m.data_type_results = {SyncDataTypeResult{SyncDataTypeE::TIMERS, false, "Failed to apply config data"}};
                 m.failed_files = {"b.mp4"};
                 m.items_applied = 1;
                 m.total_bytes_received = 12;
             });
         },
         R"({"data_type_results":[{"data_type":"timers","error":"Failed to apply config data","success":false}],)"
         R"("energy_group_id":4,"error":"","failed_files":["b.mp4"],"files_applied":0,"items_applied":1,)"
         R"("nonce":"0123456789abcdef0123456789abcdef","station_id":"S1","success":false,)"
         R"("timestamp":1773043503000,"topological_group_id":3,"total_bytes_received":12,"type":"SYNC_RESULT"})"},
        {"ELECTION_BROADCAST",
         [] {
             return signedEnvelope<ElectionBroadcastMessage>([](auto& m) {
                 m.selection_number = 18446744073709551615ull;
                 m.regeneration_index = 2;
                 m.is_master = true;
             });
         },
         R"({"energy_group_id":4,"is_master":true,"nonce":"0123456789abcdef0123456789abcdef",)"
         R"("regeneration_index":2,"selection_number":18446744073709551615,"station_id":"S1",)"
         R"("timestamp":1773043503000,"topological_group_id":3,"type":"ELECTION_BROADCAST"})"},
        {"ELECTION_CONFLICT",
         [] {
             return signedEnvelope<ElectionConflictMessage>([](auto& m) {
                 m.conflicting_station_ids = {"A", "B"};
                 m.conflicting_number = 9;
                 m.new_regeneration_index = 3;
             });
         },
         R"({"conflicting_number":9,"conflicting_station_ids":["A","B"],"energy_group_id":4,)"
         R"("new_regeneration_index":3,"nonce":"0123456789abcdef0123456789abcdef","station_id":"S1",)"
         R"("timestamp":1773043503000,"topological_group_id":3,"type":"ELECTION_CONFLICT"})"},
        {"GROUP_SLAVE_STATUS",
         [] {
             return signedEnvelope<GroupSlaveStatusMessage>([](auto& m) {
                 m.requested_amps = 16.0f;
                 m.active_consumers = 1;
                 m.is_charging = true;
                 m.upstream_meter_id = 11;
                 m.host_published_readings = {NodeReading{11, -6.1f, true}};
                 GroupChargingPointStatus cp;
                 cp.internal_id = 4294967295ull;
                 cp.name = "Bay 1";
                 cp.current_a = 16.0f;
                 cp.charging = true;
                 cp.wantsCurrent = true; // local only
                 m.charging_points = {cp};
             });
         },
         R"({"active_consumers":1,"charging_points":[{"charging":true,"current_a":16.0,"internal_id":4294967295,)"
         R"("name":"Bay 1"}],"current_consumption_amps":0.0,"energy_group_id":4,)"
         R"("host_published_readings":[{"meter_id":11,"valid":true,"worst_phase_a":-6.099999904632568}],)"
         R"("is_charging":true,"min_required_amps":6.0,"nonce":"0123456789abcdef0123456789abcdef",)"
         R"("requested_amps":16.0,"station_id":"S1","station_priority":100,"timestamp":1773043503000,)"
         R"("topological_group_id":3,"type":"GROUP_SLAVE_STATUS","upstream_chain":[],"upstream_meter_id":11})"},
        {"GROUP_POWER_ALLOCATION",
         [] {
             return signedEnvelope<GroupPowerAllocationMessage>([](auto& m) {
                 m.total_available_amps = 32.0f;
                 StationPowerAllocation entry;
                 entry.station_id = "S2";
                 entry.allocated_amps = 10.0f;
                 entry.priority = 100;
                 m.allocations = {entry};
                 m.allocation_sequence = 1;
                 m.nodes = json::parse(R"([{"meter_id":1}])");
             });
         },
         R"({"allocation_sequence":1,"allocations":[{"allocated_amps":10.0,"binding_meter_id":0,)"
         R"("charging_points":[],"consumption_amps":0.0,"is_charging":false,"pause_charging":false,"priority":100,)"
         R"("requested_amps":0.0,"station_id":"S2","upstream_meter_id":0}],"energy_group_id":4,)"
         R"("nodes":[{"meter_id":1}],"nonce":"0123456789abcdef0123456789abcdef","station_id":"S1",)"
         R"("timestamp":1773043503000,"topological_group_id":3,"total_available_amps":32.0,)"
         R"("type":"GROUP_POWER_ALLOCATION"})"},
        {"GROUP_CONFIG_SYNC",
         [] {
             return signedEnvelope<GroupConfigSyncMessage>([](auto& m) {
                 m.charging_strategy = 100;
                 m.main_cb_current_max = 63.0f;
                 m.energymeter_config.type = "sdm630";
             });
         },
         R"({"charging_restoration":false,"charging_strategy":100,"energy_group_id":4,)"
         R"("energymeter_config":{"address":"","enabled":true,"poll_interval_ms":1000,"type":"sdm630"},)"
         R"("input_phase_count":3,"main_cb_current_max":63.0,"nonce":"0123456789abcdef0123456789abcdef",)"
         R"("station_id":"S1","timestamp":1773043503000,"topological_group_id":3,"type":"GROUP_CONFIG_SYNC"})"},
    };
}

} // namespace

// Every type's signing form, byte for byte; serialize() never writes "signature", and a parsed
// copy with a "signature" member gives the same form.
TEST(MessageSigningForm, GoldenTextOfEveryType)
{
    for (Golden const& golden : goldens()) {
        SCOPED_TRACE(golden.name);
        json const object = golden.make()->serialize();
        EXPECT_EQ(signingForm(object), golden.form);
        json received = json::parse(golden.form);
        received["signature"] = "c2ln";
        EXPECT_EQ(signingForm(received), golden.form);
        EXPECT_EQ(object.at("type"), golden.name);
    }
}

// Every type of the catalogue has a golden text above.
TEST(MessageSigningForm, CatalogueIsCovered)
{
    std::vector<Golden> const all = goldens();
    EXPECT_EQ(all.size(), 21u);
    for (Golden const& golden : all) {
        EXPECT_NE(stringToMessageType(golden.name), MessageTypeE::UNKNOWN) << golden.name;
    }
}

// A message without a nonce writes no "nonce" key; a text that is not UTF-8 (a local name) goes
// out with the bad bytes replaced rather than failing the sender.
TEST(MessageSigningForm, NoNonceKeyAndLocalTextsAlwaysWritable)
{
    HeartbeatMessage fresh;
    EXPECT_EQ(signingForm(fresh.serialize()),
              R"({"active_connectors":0,"authenticated":true,"energy_group_id":0,"role":2,"station_id":"",)"
              R"("timestamp":0,"topological_group_id":0,"type":"HEARTBEAT","uptime_seconds":0})");

    GroupSlaveStatusMessage status;
    GroupChargingPointStatus cp;
    cp.name = stl::String("Bay\xFF\xC3", 5);
    status.charging_points = {cp};
    std::string form;
    ASSERT_NO_THROW(form = signingForm(status.serialize()));
    EXPECT_NE(form.find("\"name\":\"Bay\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << form;
}

// A status says it follows no master with an empty "master_station_id"; one that does not say so
// leaves the key out, as a station that knows nothing of the key does.
TEST(MessageSigningForm, SlaveStatusFollowingNoMaster)
{
    GroupSlaveStatusMessage status;
    EXPECT_FALSE(status.serialize().contains("master_station_id"));
    status.follows_no_master = true;
    nlohmann::json const wire = status.serialize();
    ASSERT_TRUE(wire.contains("master_station_id"));
    EXPECT_EQ(wire.at("master_station_id"), "");
    GroupSlaveStatusMessage read;
    ASSERT_TRUE(read.deserialize(wire));
    EXPECT_TRUE(read.follows_no_master);
}
