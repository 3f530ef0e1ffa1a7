// The topological sync manager against a real coordination service whose transport records what
// it sends: versions, the full-set flag, the version check, enable flags, filters, requests, and
// appliers that fail.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/topological/topological_sync_manager.h"

namespace {

using nlohmann::json;
using qelt::coordination::SyncDataTypeE;
using qelt::coordination::SyncTimer;
using qelt::coordination::TopologicalGroupSyncManager;
using qelt::coordination::TopologicalSyncDataMessage;
using qelt::coordination::TopologicalSyncRequestMessage;
using qelt::test::str;

constexpr uint64_t kGroup = 7;

class TopologicalSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        key = qelt::test::groupKey(41);
        ASSERT_TRUE(service.authenticator().loadKeyFromString(str(key.privatePem)));
        service.setTransport(&transport);
        service.setStationId("ST-A");
        manager.setCoordinationService(&service);
        manager.setStationId("ST-A");
        manager.setTopologicalGroupId(kGroup);
    }

    // The TOPOLOGICAL_SYNC_DATA messages sent to the topological group, in order.
    std::vector<json> sentData()
    {
        std::vector<json> data;
        for (auto const& sent : transport.sent()) {
            if (sent.kind == "topological" && sent.message.value("type", "") == "TOPOLOGICAL_SYNC_DATA") {
                data.push_back(sent.message);
            }
        }
        return data;
    }

    std::vector<std::string> sentTypes()
    {
        std::vector<std::string> types;
        for (json const& message : sentData()) {
            types.push_back(message.value("data_type", ""));
        }
        return types;
    }

    json statusOf(SyncDataTypeE type)
    {
        json const status = manager.getStatus();
        for (json const& entry : status["sync_status"]) {
            if (entry["data_type"] == qelt::coordination::syncDataTypeToString(type)) {
                return entry;
            }
        }
        return json();
    }

    static TopologicalSyncDataMessage timersFrom(std::string const& station, uint64_t version, bool full,
                                                 uint64_t group = kGroup)
    {
        TopologicalSyncDataMessage data;
        data.station_id = str(station);
        data.topological_group_id = group;
        data.data_type = SyncDataTypeE::TIMERS;
        data.sync_version = version;
        data.is_full_sync = full;
        SyncTimer timer;
        timer.id = 9;
        timer.start_hour = 22;
        timer.stop_hour = 6;
        timer.day_of_week = 0x1F;
        data.timers.push_back(timer);
        return data;
    }

    void provideTimers()
    {
        manager.registerTimersProvider([] {
            SyncTimer timer;
            timer.id = 3;
            timer.start_hour = 8;
            timer.stop_hour = 17;
            return std::vector<SyncTimer>{timer};
        });
    }

    qelt::test::GroupKey key;
    qelt::test::RecordingTransport transport;
    qelt::coordination::StationCoordinationService service;
    TopologicalGroupSyncManager manager;
};

} // namespace

// A fresh manager: five entries in type order, all enabled, versions 0, empty texts.
TEST_F(TopologicalSync, FreshManagerStatus)
{
    TopologicalGroupSyncManager fresh;
    json entries = json::array();
    for (char const* name : {"rfid_cards", "led_colors", "timers", "device_config", "display_content"}) {
        entries.push_back({{"data_type", name},
                           {"enabled", true},
                           {"last_sync_timestamp", 0},
                           {"last_sync_version", 0},
                           {"last_sync_source_station", ""},
                           {"sync_in_progress", false},
                           {"last_error", ""}});
    }
    EXPECT_EQ(fresh.getStatus(), json({{"topological_group_id", 0}, {"station_id", ""}, {"sync_status", entries}}));
}

// Without providers nothing is sent: one missing-provider and one no-data warning per type.
TEST_F(TopologicalSync, BroadcastAllWithoutProvidersSendsNothing)
{
    qelt::test::LogCapture log;
    manager.broadcastAllData();
    EXPECT_TRUE(transport.sent().empty());
    for (char const* what : {"RFID cards", "LED config", "timers", "device config", "display content"}) {
        EXPECT_EQ(log.countMessage(std::string("TopologicalGroupSyncManager: No ") + what + " provider registered"), 1u)
            << what;
    }
    EXPECT_EQ(log.count("TopologicalGroupSyncManager: No data collected for "), 5u);
    EXPECT_EQ(statusOf(SyncDataTypeE::TIMERS)["last_sync_version"], 0);
}

// Every broadcast is a full set under the next version, signed with the group key.
TEST_F(TopologicalSync, BroadcastsRaiseTheVersion)
{
    provideTimers();
    manager.broadcastData(SyncDataTypeE::TIMERS);
    manager.broadcastData(SyncDataTypeE::TIMERS);
    std::vector<json> const sent = sentData();
    ASSERT_EQ(sent.size(), 2u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["sync_version"], i + 1);
        EXPECT_EQ(sent[i]["is_full_sync"], true);
        EXPECT_EQ(sent[i]["station_id"], "ST-A");
        EXPECT_EQ(sent[i]["topological_group_id"], kGroup);
        EXPECT_EQ(sent[i]["timers"][0]["start_hour"], 8);
    }
    qelt::coordination::PQAuthenticator verifier;
    ASSERT_TRUE(verifier.loadKeyFromString(str(key.publicPem)));
    EXPECT_TRUE(qelt::coordination::verifyMessageSignature(verifier, sent[1]));
    json const status = statusOf(SyncDataTypeE::TIMERS);
    EXPECT_EQ(status["last_sync_version"], 2);
    EXPECT_EQ(status["last_sync_source_station"], "ST-A");
    EXPECT_EQ(status["last_sync_timestamp"], sent[1]["timestamp"]);
}

// No coordination service: requests and broadcasts warn and send nothing.
TEST_F(TopologicalSync, WithoutCoordinationServiceNothingIsSent)
{
    TopologicalGroupSyncManager alone;
    qelt::test::LogCapture log;
    alone.requestFullSync();
    alone.broadcastData(SyncDataTypeE::TIMERS);
    EXPECT_EQ(log.countMessage("TopologicalGroupSyncManager: No coordination service available"), 2u);
    EXPECT_TRUE(transport.sent().empty());
}

// Which received sets are applied, with 5 held: a set not marked full must be newer; a full one
// always is.
TEST_F(TopologicalSync, VersionCheck)
{
    struct Case {
        uint64_t version;
        bool full;
        bool applied;
    };
    for (Case const c : {Case{5, false, false}, Case{4, false, false}, Case{6, false, true}, Case{5, true, true},
                         Case{1, true, true}}) {
        TopologicalGroupSyncManager receiver;
        receiver.setStationId("ST-A");
        receiver.setTopologicalGroupId(kGroup);
        int calls = 0;
        receiver.registerTimersApplier([&](std::vector<SyncTimer> const&, bool) {
            ++calls;
            return true;
        });
        receiver.handleSyncData(timersFrom("ST-B", 5, true), "ST-B");
        ASSERT_EQ(calls, 1);
        receiver.handleSyncData(timersFrom("ST-B", c.version, c.full), "ST-B");
        EXPECT_EQ(calls, c.applied ? 2 : 1) << c.version << " full " << c.full;
    }
}

// A station that applied version 7 sends its next set as version 8.
TEST_F(TopologicalSync, BroadcastFollowsAnAppliedVersion)
{
    provideTimers();
    manager.registerTimersApplier([](std::vector<SyncTimer> const&, bool) { return true; });
    manager.handleSyncData(timersFrom("ST-B", 7, false), "ST-B");
    json const status = statusOf(SyncDataTypeE::TIMERS);
    EXPECT_EQ(status["last_sync_version"], 7);
    EXPECT_EQ(status["last_sync_source_station"], "ST-B");
    EXPECT_EQ(status["last_error"], "");
    manager.broadcastData(SyncDataTypeE::TIMERS);
    ASSERT_EQ(sentData().size(), 1u);
    EXPECT_EQ(sentData()[0]["sync_version"], 8);
}

// A set whose applier fails keeps the held version, so the same set is applied when it comes
// again; the callback hears of both results.
TEST_F(TopologicalSync, FailedApplyKeepsTheVersion)
{
    bool succeed = false;
    int calls = 0;
    manager.registerTimersApplier([&](std::vector<SyncTimer> const& timers, bool full) {
        ++calls;
        EXPECT_EQ(timers.size(), 1u);
        EXPECT_FALSE(full);
        return succeed;
    });
    std::vector<std::string> results;
    manager.setSyncCompleteCallback([&](SyncDataTypeE type, bool ok, stl::String const& error) {
        results.push_back(std::string(qelt::coordination::syncDataTypeToString(type)) + (ok ? " ok " : " failed ") +
                          error.c_str());
    });
    qelt::test::LogCapture log;
    manager.handleSyncData(timersFrom("ST-B", 3, false), "ST-B");
    json status = statusOf(SyncDataTypeE::TIMERS);
    EXPECT_EQ(status["last_sync_version"], 0);
    EXPECT_EQ(status["last_error"], "Failed to apply sync data");
    EXPECT_EQ(status["last_sync_source_station"], "ST-B");
    EXPECT_TRUE(log.has("error TopologicalGroupSyncManager: Failed to apply timers data"));

    succeed = true;
    manager.handleSyncData(timersFrom("ST-B", 3, false), "ST-B");
    EXPECT_EQ(calls, 2);
    status = statusOf(SyncDataTypeE::TIMERS);
    EXPECT_EQ(status["last_sync_version"], 3);
    EXPECT_EQ(status["last_error"], "");
    EXPECT_EQ(results, (std::vector<std::string>{"timers failed Failed to apply sync data", "timers ok "}));
}

// A type this station takes no data for: warned, not an error, and nothing recorded as applied.
TEST_F(TopologicalSync, SetWithoutApplier)
{
    qelt::test::LogCapture log;
    TopologicalSyncDataMessage data;
    data.station_id = "ST-B";
    data.topological_group_id = kGroup;
    data.data_type = SyncDataTypeE::DEVICE_CONFIG;
    data.sync_version = 4;
    manager.handleSyncData(data, "ST-B");
    json const status = statusOf(SyncDataTypeE::DEVICE_CONFIG);
    EXPECT_EQ(status["last_error"], "Failed to apply sync data");
    EXPECT_EQ(status["last_sync_version"], 0);
    EXPECT_TRUE(log.hasMessage("TopologicalGroupSyncManager: No applier registered for device_config"));
    EXPECT_FALSE(log.has("error "));
}

// A disabled type: received data leaves the status alone, a request for it is answered with
// nothing, and enabling it again restores both.
TEST_F(TopologicalSync, DisabledType)
{
    provideTimers();
    int calls = 0;
    manager.registerTimersApplier([&](std::vector<SyncTimer> const&, bool) { return ++calls > 0; });
    manager.setSyncEnabled(SyncDataTypeE::TIMERS, false);
    EXPECT_FALSE(manager.isSyncEnabled(SyncDataTypeE::TIMERS));
    json const before = manager.getStatus();
    manager.handleSyncData(timersFrom("ST-B", 2, true), "ST-B");
    TopologicalSyncRequestMessage request;
    request.station_id = "ST-B";
    request.topological_group_id = kGroup;
    request.requested_types = {SyncDataTypeE::TIMERS};
    manager.handleSyncRequest(request, "ST-B");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sentData().empty());
    EXPECT_EQ(manager.getStatus(), before);

    manager.setSyncEnabled(SyncDataTypeE::TIMERS, true);
    manager.handleSyncRequest(request, "ST-B");
    EXPECT_EQ(sentTypes(), std::vector<std::string>{"timers"});
}

// "timers", "all", "rfid_cards": timers, then the five types in order; the trailing entry is
// ignored.
TEST_F(TopologicalSync, RequestWithAllStopsThere)
{
    manager.registerRFIDCardsProvider([] { return std::vector<qelt::coordination::SyncRFIDCard>{}; });
    manager.registerLEDConfigProvider([] { return qelt::coordination::SyncLEDConfig{}; });
    provideTimers();
    manager.registerDeviceConfigProvider([] { return qelt::coordination::SyncDeviceConfig{}; });
    manager.registerDisplayContentProvider([] { return qelt::coordination::SyncDisplayContent{}; });
    TopologicalSyncRequestMessage request;
    request.station_id = "ST-B";
    request.topological_group_id = kGroup;
    request.requested_types = {SyncDataTypeE::TIMERS, SyncDataTypeE::ALL, SyncDataTypeE::RFID_CARDS};
    manager.handleSyncRequest(request, "ST-B");
    EXPECT_EQ(sentTypes(), (std::vector<std::string>{"timers", "rfid_cards", "led_colors", "timers", "device_config",
                                                     "display_content"}));
}

// Messages of another group, or naming this station as sender or in the envelope: no log, no
// status change, nothing sent.
TEST_F(TopologicalSync, ForeignMessagesAreIgnoredSilently)
{
    provideTimers();
    manager.registerTimersApplier([](std::vector<SyncTimer> const&, bool) { return true; });
    json const before = manager.getStatus();
    qelt::test::LogCapture log(spdlog::level::trace);
    manager.handleSyncData(timersFrom("ST-B", 2, true, kGroup + 1), "ST-B");
    manager.handleSyncData(timersFrom("ST-A", 2, true), "ST-B");
    manager.handleSyncData(timersFrom("ST-B", 2, true), "ST-A");
    TopologicalSyncRequestMessage request;
    request.station_id = "ST-B";
    request.topological_group_id = kGroup + 1;
    request.requested_types = {SyncDataTypeE::TIMERS};
    manager.handleSyncRequest(request, "ST-B");
    request.topological_group_id = kGroup;
    manager.handleSyncRequest(request, "ST-A");
    EXPECT_EQ(manager.getStatus(), before);
    EXPECT_TRUE(transport.sent().empty());
    EXPECT_FALSE(log.has("TopologicalGroupSyncManager")) << log.text();
}

// A request names the types in order and marks them in progress until their data comes.
TEST_F(TopologicalSync, RequestMarksTypesInProgress)
{
    manager.registerTimersApplier([](std::vector<SyncTimer> const&, bool) { return true; });
    manager.requestSync({SyncDataTypeE::TIMERS, SyncDataTypeE::RFID_CARDS}, false);
    auto const sent = transport.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, "topological");
    json const& request = sent[0].message;
    EXPECT_EQ(request["type"], "TOPOLOGICAL_SYNC_REQUEST");
    EXPECT_EQ(request["requested_types"], json({"timers", "rfid_cards"}));
    EXPECT_EQ(request["request_full_sync"], false);
    EXPECT_EQ(request["station_id"], "ST-A");
    EXPECT_EQ(statusOf(SyncDataTypeE::TIMERS)["sync_in_progress"], true);
    EXPECT_EQ(statusOf(SyncDataTypeE::RFID_CARDS)["sync_in_progress"], true);
    manager.handleSyncData(timersFrom("ST-B", 1, true), "ST-B");
    EXPECT_EQ(statusOf(SyncDataTypeE::TIMERS)["sync_in_progress"], false);
    EXPECT_EQ(statusOf(SyncDataTypeE::RFID_CARDS)["sync_in_progress"], true);

    // "all" marks every type; no entry of its own appears.
    manager.requestSync({SyncDataTypeE::ALL}, true);
    json const status = manager.getStatus();
    ASSERT_EQ(status["sync_status"].size(), 5u);
    for (json const& entry : status["sync_status"]) {
        EXPECT_EQ(entry["sync_in_progress"], true) << entry.dump();
    }

    transport.clear();
    manager.requestFullSync();
    ASSERT_EQ(transport.sent().size(), 1u);
    EXPECT_EQ(transport.sent()[0].message["requested_types"],
              json({"rfid_cards", "led_colors", "timers", "device_config", "display_content"}));
    EXPECT_EQ(transport.sent()[0].message["request_full_sync"], true);
}

// A set larger than a peer takes in one frame is not sent and uses up no version.
TEST_F(TopologicalSync, OversizedSetIsNotSent)
{
    manager.registerRFIDCardsProvider([] {
        std::vector<qelt::coordination::SyncRFIDCard> cards(20000);
        for (std::size_t i = 0; i < cards.size(); ++i) {
            cards[i].uid = str("04" + std::to_string(1000000 + i));
            cards[i].name = "Card holder with a long name";
        }
        return cards;
    });
    qelt::test::LogCapture log;
    manager.broadcastData(SyncDataTypeE::RFID_CARDS);
    EXPECT_TRUE(transport.sent().empty());
    EXPECT_EQ(statusOf(SyncDataTypeE::RFID_CARDS)["last_sync_version"], 0);
    EXPECT_TRUE(log.has("more than a station accepts in one message"));
}
