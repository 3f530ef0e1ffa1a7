#pragma once
// A station for RFID manager tests: scratch directory with a real database and configuration file,
// the real charging-point core with the test back-end, the RFID manager started with one virtual
// reader, receivers on the manager's and the websocket service's events, and a central system
// stand-in behind the protocol-service registry whose answers can be held.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/rfid/rfid_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "support/fake_protocol_service.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace qelt::test {

// A protocol service whose answer the test sets; hold() makes the next questions wait for release().
class FakeOcppService : public FakeProtocolService {
public:
    FakeOcppService() : FakeProtocolService(protocol::ProtocolTypeE::Ocpp16, "ocpp16") {}

    struct Question {
        std::string idTag;
        IdTokenTypeE type;
    };

    bool running() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }
    AuthorizeResultE authorizeIdTag(stl::String const& idTag, IdTokenTypeE type) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_questions.push_back(Question{std::string(idTag.c_str(), idTag.length()), type});
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
        --m_waiting;
        return m_answer;
    }

    void setAnswer(AuthorizeResultE answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = answer;
    }
    void setRunning(bool running)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = running;
    }
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }
    // True once `count` questions wait for their answer (at most 5 s real time).
    bool waitForWaiting(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_waiting >= count; });
    }
    std::vector<Question> questions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_questions;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Question> m_questions;
    AuthorizeResultE m_answer = AuthorizeResultE::Accepted;
    bool m_running = true;
    bool m_hold = false;
    int m_waiting = 0;
};

struct SeenEvent {
    rfid::RFIDEventTypeE type;
    nlohmann::json json;
};

class RFIDStation : public ::testing::Test {
protected:
    using RFIDManager = rfid::RFIDManager;

    void SetUp() override
    {
        station.initConfig();
        configureLedZones(4);
        backend.install();
        wsEvents = ws::QELTWebsocketService::instance().events().createReceiver();
        ASSERT_TRUE(manager().start());
        manager().subscribe(events);
        readerId = addVirtualReader();
        drain();
        drainWs();
    }

    void TearDown() override
    {
        manager().stop();
        // the registry keeps its entries for the life of the process: detach them from `ocpp`
        unregisterOcpp();
    }

    static RFIDManager& manager() { return RFIDManager::instance(); }
    static cp::GeneralCPManager& core() { return cp::GeneralCPManager::instance(); }

    // Appends an enabled virtual reader to the configuration; its new internal id.
    cp::InternalId addVirtualReader()
    {
        rfid::RFIDManagerConfig config = manager().config();
        rfid::RFIDConfig reader;
        reader.manufacturer.set(stl::driver::rfid::ManufacturerE::Virtual);
        reader.model.set(stl::driver::rfid::ModelE::Virtual);
        reader.communication.set(stl::driver::rfid::ConnectionTypeE::Virtual);
        config.readers_config.push_back(reader);
        manager().configure(config);
        return manager().config().readers_config.back().internal_id.get();
    }

    void setDesfire(bool enabled)
    {
        rfid::RFIDManagerConfig config = manager().config();
        config.desfire_enabled = enabled;
        manager().configure(config);
    }

    // "protocols"."ocpp": enabled, and "ignore_offline_rfid_db" when given.
    static void setOcpp(bool enabled, nlohmann::json ignoreOfflineDb = nullptr)
    {
        nlohmann::json protocols = ConfigManager::instance().getSection(stl::String("protocols"));
        protocols["ocpp"]["enabled"] = enabled;
        if (ignoreOfflineDb.is_null()) {
            protocols["ocpp"].erase("ignore_offline_rfid_db");
        } else {
            protocols["ocpp"]["ignore_offline_rfid_db"] = ignoreOfflineDb;
        }
        ConfigManager::instance().setSection(stl::String("protocols"), protocols);
    }

    // Registers a registry entry of `type` that answers through `ocpp`.
    FakeOcppService& registerOcpp(protocol::ProtocolTypeE type = protocol::ProtocolTypeE::Ocpp16)
    {
        ForwardingProtocolService*& entry = type == protocol::ProtocolTypeE::Ocpp16 ? m_entry16 : m_entry201;
        if (entry == nullptr) {
            auto service = stl::makeUnique<ForwardingProtocolService>(
                type, type == protocol::ProtocolTypeE::Ocpp16 ? "ocpp16" : "ocpp21", &ocpp);
            entry = service.get();
            protocol::ProtocolProxyManager::instance().registerService(std::move(service));
        }
        entry->setTarget(&ocpp);
        return ocpp;
    }
    // The entries stay registered but answer as services that do not run.
    void unregisterOcpp()
    {
        for (ForwardingProtocolService* entry : {m_entry16, m_entry201}) {
            if (entry != nullptr) {
                entry->setTarget(nullptr);
            }
        }
    }

    struct CardSpec {
        char const* uid;
        bool active = true;
        bool expires = false;
        int64_t expireAt = 0; // [UTC ms]
    };

    static stl::ErrorE addCard(CardSpec const& wanted, char const* name = "card")
    {
        rfid::RFIDCardData card;
        card.uid.set(stl::String(wanted.uid));
        card.name.set(stl::String(name));
        card.active.set(wanted.active);
        card.expires.set(wanted.expires);
        card.expire_at.set(wanted.expireAt);
        cp::InternalId id;
        stl::LockGuard<stl::Mutex> lock(manager().mutex());
        return manager()._cardAdd(card, id);
    }

    // `count` rows written straight into the table, as a card list the station already holds.
    static void fillTable(int count, char const* name = "bulk")
    {
        ScratchStation::exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO rfid_cards (uid, name, added_at, uuid) SELECT printf('B%07X', i), '" + name +
            "', 0, CAST(i AS TEXT) FROM n");
    }

    // The manager started again, so it counts the cards in the table.
    void restart()
    {
        manager().stop();
        ASSERT_TRUE(manager().start());
    }

    cp::InternalId addCP(unsigned int zone, uint32_t connector = 0)
    {
        cp::InternalId const id = backend.createCP(cp::common::CurrentFlowE::AC, connector, zone);
        EXPECT_TRUE(id.isValid());
        return id;
    }
    void connectCar(cp::InternalId id) { backend.send(cp::CPEventE::VehicleConnected, id); }
    void startCharging(cp::InternalId id)
    {
        cp::CPEventData started = TestBackend::event(cp::CPEventE::ChargingStarted, id);
        started.session.startEnergy = 100.0f;
        backend.send(started);
    }

    std::shared_ptr<stl::driver::rfid::VirtualRFIDReader> reader(cp::InternalId id = cp::InternalId()) const
    {
        return manager().virtualReader(id.isValid() ? id : readerId);
    }

    // A new tap: the card has been away from the reader for longer than the repeat hold.
    bool tap(char const* uid, cp::InternalId at = cp::InternalId())
    {
        clock.advance(stl::time::Millis(RFIDManager::kRepeatHoldMs + 500));
        auto const r = reader(at);
        return r != nullptr && r->simulateScan(stl::String(uid));
    }

    // Everything the manager's event source delivered since the last call.
    std::vector<SeenEvent> drain()
    {
        std::vector<SeenEvent> seen;
        while (auto event = events.receive()) {
            auto const& rfid = static_cast<rfid::RFIDEventBase const&>(**event);
            seen.push_back(SeenEvent{rfid.type(), rfid.toJson()});
        }
        return seen;
    }
    // The texts the websocket clients would be sent since the last call.
    std::vector<nlohmann::json> drainWs()
    {
        std::vector<nlohmann::json> seen;
        while (auto event = wsEvents->receive()) {
            auto const& serializable = static_cast<stl::event::SerializableEventBase const&>(**event);
            seen.push_back(nlohmann::json::parse(serializable.serialize()));
        }
        return seen;
    }
    // Only the card events (pending, accepted, rejected) of the manager's source.
    std::vector<nlohmann::json> cardEvents()
    {
        std::vector<nlohmann::json> out;
        for (SeenEvent const& e : drain()) {
            if (e.type == rfid::RFIDEventTypeE::CardPending || e.type == rfid::RFIDEventTypeE::CardAccepted ||
                e.type == rfid::RFIDEventTypeE::CardRejected) {
                out.push_back(e.json);
            }
        }
        return out;
    }

    static nlohmann::json pendingJson(char const* uid) { return {{"event", "rfid_card_pending"}, {"uid", uid}}; }
    static nlohmann::json acceptedJson(char const* uid, std::vector<cp::InternalId> const& ids)
    {
        nlohmann::json list = nlohmann::json::array();
        for (cp::InternalId const& id : ids) {
            list.push_back(id.value());
        }
        return {{"event", "rfid_card_accepted"}, {"uid", uid}, {"cp_internal_ids", list}};
    }
    static nlohmann::json rejectedJson(char const* uid, char const* reason)
    {
        return {{"event", "rfid_card_rejected"}, {"uid", uid}, {"reason", reason},
                {"cp_internal_ids", nlohmann::json::array()}};
    }

    ScratchStation station;
    TestClock clock;
    TestBackend backend;
    FakeOcppService ocpp;
    ForwardingProtocolService* m_entry16 = nullptr;  // owned by the registry
    ForwardingProtocolService* m_entry201 = nullptr; // owned by the registry
    stl::event::channel::EventReceiver events;
    stl::UniquePtr<stl::event::EventReceiver> wsEvents;
    cp::InternalId readerId;
};

} // namespace qelt::test
