// The card-reader configuration endpoints over loopback with curl, against the real RFID manager,
// its virtual readers, the configuration file and the station's deletion markers.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/qelt_device.h"
#include "qelt/rfid/rfid_manager.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;
namespace drv = stl::driver::rfid;

class RfidConfigTest : public qelt::test::HttpEndpointTest {
protected:
    void SetUp() override
    {
        HttpEndpointTest::SetUp();
        ASSERT_TRUE(manager().start());
    }
    void TearDown() override
    {
        manager().stop();
        HttpEndpointTest::TearDown();
    }

    static qelt::rfid::RFIDManager& manager() { return qelt::rfid::RFIDManager::instance(); }
    static std::vector<qelt::rfid::RFIDConfig> readers() { return manager().config().readers_config; }
    static qelt::rfid::RFIDConfig reader(uint32_t id)
    {
        for (qelt::rfid::RFIDConfig const& r : readers()) {
            if (r.internal_id.get().value() == id) {
                return r;
            }
        }
        ADD_FAILURE() << "no reader " << id;
        return qelt::rfid::RFIDConfig();
    }
    uint32_t addVirtual()
    {
        JsonAnswer const r = post("/rfid/reader/add", {{"manufacturer", "qelt_tech"}, {"model", "simulator"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.value("internal_id", 0u);
    }
    static std::vector<uint32_t> markers()
    {
        std::vector<uint32_t> ids;
        for (auto const& record : qelt::DeviceManager::instance().rfidCardReaderTombstones().list) {
            ids.push_back(record.internal_id.value());
        }
        return ids;
    }
};

// A new reader takes each request key onto its field ("communication" over "connection_type",
// "rs485_id" over "bus_id"), the rest from the defaults; it is stored in the "rfid" section.
TEST_F(RfidConfigTest, ReaderAddKeyTable)
{
    struct Case {
        json body;
        drv::ManufacturerE manufacturer;
        drv::ModelE model;
        drv::ConnectionTypeE connection;
        uint32_t address;
        uint32_t channel;
        uint32_t volume;
        bool enabled;
        char const* serial;
    };
    using M = drv::ManufacturerE;
    using Mo = drv::ModelE;
    using C = drv::ConnectionTypeE;
    std::vector<Case> const cases = {
        {{{"manufacturer", "QELT_Tech"}, {"model", "SIMULATOR"}}, M::Virtual, Mo::Virtual, C::Virtual, 0, 1, 100, true,
         "/dev/ttyS0"},
        {{{"manufacturer", "netronix"}, {"model", "d4r"}, {"connection_type", "rs485"}, {"bus_id", "7"},
          {"rs485_channel_id", 2}},
         M::Netronix, Mo::D4R, C::RS485, 7, 2, 100, true, "/dev/ttyS0"},
        {{{"manufacturer", "netronix"}, {"model", "d4r"}, {"connection_type", "rs485"}, {"bus_id", "7"},
          {"rs485_id", 9}},
         M::Netronix, Mo::D4R, C::RS485, 9, 1, 100, true, "/dev/ttyS0"},
        {{{"manufacturer", "elatec"}, {"model", "twn4"}, {"connection_type", "rs485"}, {"communication", "serial"},
          {"serial_port", "/dev/ttyACM0"}, {"speaker_volume", 40}, {"enable", false}},
         M::Elatec, Mo::TWN4, C::Serial, 0, 1, 40, false, "/dev/ttyACM0"},
        {{{"bus_id", "12"}}, M::Unknown, Mo::Unknown, C::Unknown, 12, 1, 100, true, "/dev/ttyS0"},
        {{{"bus_id", 5}}, M::Unknown, Mo::Unknown, C::Unknown, 5, 1, 100, true, "/dev/ttyS0"},
        {{{"bus_id", true}}, M::Unknown, Mo::Unknown, C::Unknown, 0, 1, 100, true, "/dev/ttyS0"},
        {{{"manufacturer", "qelt_tech"}, {"model", "d4r"}}, M::Unknown, Mo::D4R, C::Unknown, 0, 1, 100, true,
         "/dev/ttyS0"},
        {json::object(), M::Unknown, Mo::Unknown, C::Unknown, 0, 1, 100, true, "/dev/ttyS0"},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = post("/rfid/reader/add", c.body);
        ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
        EXPECT_EQ(r.json["success"], true);
        uint32_t const id = r.json["internal_id"].get<uint32_t>();
        qelt::rfid::RFIDConfig const added = reader(id);
        EXPECT_EQ(added.manufacturer.get(), c.manufacturer) << c.body;
        EXPECT_EQ(added.model.get(), c.model) << c.body;
        EXPECT_EQ(added.communication.get(), c.connection) << c.body;
        EXPECT_EQ(added.rs485_id.get(), c.address) << c.body;
        EXPECT_EQ(added.rs485_channel_id.get(), c.channel) << c.body;
        EXPECT_EQ(added.speaker_volume.get(), c.volume) << c.body;
        EXPECT_EQ(added.enable.get(), c.enabled) << c.body;
        EXPECT_EQ(added.serial.get(), c.serial) << c.body;
    }
    json const stored = fileSection("rfid")["readers_config"];
    ASSERT_EQ(stored.size(), cases.size()) << stored;
    EXPECT_EQ(stored[0]["manufacturer"], "virtual");
    EXPECT_EQ(stored[1]["rs485_id"], 7);

    // Keys read without a type check: the JSON library's type error is 400, a "bus_id" that is no
    // number 500; neither adds anything. A number is only what it says: no sign read round to
    // 4294967291, no blanks or other characters around the digits, no fraction cut off, no bits
    // beyond 32.
    struct Refusal {
        std::string body;
        int status;
    };
    Refusal const refusals[] = {
        {R"({"manufacturer": 5})", 400}, {R"({"rs485_id": "9"})", 400}, {R"({"enable": "no"})", 400},
        {R"({"serial_port": 1})", 400},  {"{x", 400},                   {R"({"bus_id": "x"})", 500},
        {R"({"bus_id": "-5"})", 500},    {R"({"bus_id": "+7"})", 500},  {R"({"bus_id": " 12abc"})", 500},
        {R"({"bus_id": "4294967297"})", 500}, {R"({"bus_id": -5})", 400}, {R"({"bus_id": 7.5})", 400},
        {R"({"rs485_id": -1})", 400},    {R"({"speaker_volume": true})", 400},
    };
    for (Refusal const& c : refusals) {
        JsonAnswer const r = postText("/rfid/reader/add", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json, json({{"status", "general_error"}})) << c.body;
    }
    EXPECT_EQ(readers().size(), cases.size());
}

// An edit names its reader in the query (which wins) or the body, changes only values of the
// right type and never the reader's kind; a removal marks the reader deleted for the cloud.
TEST_F(RfidConfigTest, EditViaQueryAndRemoveTwice)
{
    uint32_t const a = addVirtual();
    uint32_t const b = addVirtual();
    JsonAnswer r = postText("/rfid/reader/edit?internal_id=" + std::to_string(a),
                            json{{"internal_id", b}, {"speaker_volume", 40}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, json({{"success", true}, {"message", "RFID reader updated"}}));
    EXPECT_EQ(reader(a).speaker_volume.get(), 40u);
    EXPECT_EQ(reader(b).speaker_volume.get(), 100u);

    r = post("/rfid/reader/edit", {{"internal_id", a}, {"enable", "no"}, {"rs485_id", 3}, {"bus_id", "8"},
                                   {"connection_type", 5}, {"communication", "rs485"}, {"manufacturer", "netronix"},
                                   {"rs485_channel_id", 2}, {"serial_port", "/dev/ttyUSB3"}});
    EXPECT_EQ(r.status, 200) << r.body;
    qelt::rfid::RFIDConfig const edited = reader(a);
    EXPECT_TRUE(edited.enable.get());
    EXPECT_EQ(edited.rs485_id.get(), 3u);
    EXPECT_EQ(edited.communication.get(), drv::ConnectionTypeE::RS485);
    EXPECT_EQ(edited.manufacturer.get(), drv::ManufacturerE::Virtual);
    EXPECT_EQ(edited.rs485_channel_id.get(), 2u);
    EXPECT_EQ(edited.serial.get(), "/dev/ttyUSB3");

    EXPECT_EQ(post("/rfid/reader/edit", {{"speaker_volume", 1}}).status, 400);
    EXPECT_EQ(post("/rfid/reader/edit", {{"speaker_volume", 1}}).json, json({{"status", "invalid_arguments"}}));
    EXPECT_EQ(post("/rfid/reader/edit", {{"internal_id", 123}}).json, json({{"status", "resource_not_found"}}));
    EXPECT_EQ(postText("/rfid/reader/edit?internal_id=abc", "{}").status, 500);
    // The id followed by a NUL byte names no reader.
    r = postText("/rfid/reader/edit?internal_id=" + std::to_string(a) + "%00zz", json{{"speaker_volume", 7}}.dump());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(reader(a).speaker_volume.get(), 40u);

    EXPECT_EQ(post("/rfid/reader/remove", json::object()).json, json({{"status", "invalid_arguments"}}));
    EXPECT_EQ(post("/rfid/reader/remove", {{"internal_id", std::to_string(a)}}).status, 404);
    r = post("/rfid/reader/remove", {{"internal_id", a}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, json({{"success", true}}));
    r = post("/rfid/reader/remove", {{"internal_id", a}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json, json({{"status", "resource_not_found"}}));
    ASSERT_EQ(readers().size(), 1u);
    EXPECT_EQ(readers()[0].internal_id.get().value(), b);
    std::vector<uint32_t> const marked = markers();
    EXPECT_EQ(std::count(marked.begin(), marked.end(), a), 1);
}

// The whole configuration overlaid: keys of the right type replace their fields, a reader list
// replaces the readers (each removed one marked deleted); a document that is no object changes
// nothing.
TEST_F(RfidConfigTest, ConfigOverlay)
{
    uint32_t const a = addVirtual();
    uint32_t const b = addVirtual();
    JsonAnswer r = post("/rfid/config", {{"rfid_authorization_enabled", false}, {"desfire_key_number", -1}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_FALSE(manager().config().rfid_authorization_enabled);
    EXPECT_EQ(manager().config().desfire_key_number, 0);
    EXPECT_EQ(readers().size(), 2u);
    EXPECT_EQ(post("/rfid/config", {{"desfire_key_number", 7}}).status, 200);
    EXPECT_EQ(manager().config().desfire_key_number, 7);

    EXPECT_EQ(postText("/rfid/config", "[]").status, 400);
    EXPECT_EQ(postText("/rfid/config", "[]").json, json({{"status", "general_error"}}));
    EXPECT_EQ(postText("/rfid/config", "").status, 500);
    EXPECT_EQ(postText("/rfid/config", "").json, json({{"status", "general_error"}}));
    EXPECT_EQ(post("/rfid/config", {{"readers_config", {5}}, {"desfire_key_number", 9}}).status, 400);
    EXPECT_EQ(manager().config().desfire_key_number, 7);
    EXPECT_EQ(readers().size(), 2u);

    r = post("/rfid/config", {{"readers_config", json::array()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(readers().empty());
    EXPECT_EQ(fileSection("rfid")["readers_config"], json::array());
    std::vector<uint32_t> const marked = markers();
    EXPECT_EQ(std::count(marked.begin(), marked.end(), a), 1);
    EXPECT_EQ(std::count(marked.begin(), marked.end(), b), 1);
}

} // namespace
