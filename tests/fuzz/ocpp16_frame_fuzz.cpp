// Fuzz target of the OCPP-J frame parser and the OCPP 1.6 request handlers: any text from the
// central system is parsed within the frame bounds, and a CALL goes through the stack's own
// dispatch with the test configuration over a scratch database. Nothing may crash, hang or
// overflow the stack; an answer, when there is one, is always an object or an error code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "ocpp/chargepoint/charge_point.h"
#include "ocpp/rpc/rpc_frame.h"
#include "../libs/ocpp/ocpp16_test_support.h"

namespace {

struct Station {
    std::string dir = ocpp16test::makeScratchDir();
    ocpp16test::TestConfig config{"ws://127.0.0.1:1", dir + "/ocpp16.db"};
    ocpp16test::RecordingHandler handler;
    std::unique_ptr<ocpp::chargepoint::ChargePoint> cp;

    Station()
    {
        config.ocpp("LocalAuthListEnabled", "true");
        config.ocpp("LocalAuthListMaxLength", "20");
        config.ocpp("ChargeProfileMaxStackLevel", "5");
        config.ocpp("ChargingScheduleMaxPeriods", "10");
        config.ocpp("MaxChargingProfilesInstalled", "10");
        cp = std::make_unique<ocpp::chargepoint::ChargePoint>(config, config, handler);
        if (!cp->init()) {
            std::abort();
        }
    }
    ~Station() { ocpp16test::removeScratchDir(dir); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::getLogger(); // the level applies to an existing logger only
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static Station station;
    std::string const text(reinterpret_cast<char const*>(data), size);
    ocpp::rpc::Frame frame;
    ocpp::rpc::ParseResultE const parsed = ocpp::rpc::parseFrame(text, frame);
    if (parsed != ocpp::rpc::ParseResultE::Ok || frame.type != ocpp::rpc::FrameTypeE::Call) {
        return 0;
    }
    nlohmann::json response;
    std::string errorCode;
    std::string errorDescription;
    bool const ok = station.cp->rpcCallReceived(frame.action, frame.payload, response, errorCode, errorDescription);
    if (ok ? !(response.is_object() || response.is_null()) : errorCode.empty()) {
        std::abort();
    }
    // The answer goes out as a frame again.
    (void)(ok ? ocpp::rpc::makeCallResult(frame.id, response) : ocpp::rpc::makeCallError(frame.id, errorCode, errorDescription));
    return 0;
}
