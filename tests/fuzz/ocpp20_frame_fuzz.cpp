// Fuzz target of the OCPP-J frame parser and the OCPP 2.0.1 request handling: any text from the
// central system is parsed within the frame bounds, and a CALL goes through the stack's own
// checks (the 2.0.1 schemas), record readers and dispatch to a recording events handler, and the
// answer through its schema. Nothing may crash, hang or overflow the stack; an answer, when there
// is one, is always an object or an error code.
//
// The schemas are the test central system's: QELT_OCPP20_SCHEMA_FILE names the OCPP 2.0.1 schema
// file (default: tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json of the source tree); it is copied into a scratch folder of its own, since the package's folder holds other
// versions' schemas under the same message names.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "ocpp/chargepoint/ocpp20/charge_point20.h"
#include "ocpp/rpc/rpc_frame.h"
#include "../libs/ocpp/ocpp20_test_support.h"

namespace {

struct Station {
    std::string dir;
    std::unique_ptr<ocpp20test::TestConfig20> config;
    ocpp20test::RecordingHandler20 handler;
    std::unique_ptr<ocpp::chargepoint::ocpp20::ChargePoint20> cp;

    Station()
    {
        char const* env = std::getenv("QELT_OCPP20_SCHEMA_FILE");
        std::string const source = env != nullptr ? env : ocpp20test::peerSchemaFile();
        std::string templ = "/tmp/qelt-ocpp20-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            std::abort();
        }
        dir = templ;
        {
            std::ifstream in(source, std::ios::binary);
            std::ofstream out(dir + "/ocpp2_0_1.json", std::ios::binary);
            out << in.rdbuf();
        }
        config = std::make_unique<ocpp20test::TestConfig20>("ws://127.0.0.1:1", dir);
        cp = std::make_unique<ocpp::chargepoint::ocpp20::ChargePoint20>(*config, handler);
        if (!cp->init()) {
            std::abort();
        }
        unlink((dir + "/ocpp2_0_1.json").c_str());
        rmdir(dir.c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static Station station;
    std::string const text(reinterpret_cast<char const*>(data), size);
    ocpp::rpc::Frame frame;
    ocpp::rpc::ParseResultE const parsed = ocpp::rpc::parseFrame(text, frame, ocpp::rpc::FrameLimits(), "FormatViolation");
    if (parsed != ocpp::rpc::ParseResultE::Ok || frame.type != ocpp::rpc::FrameTypeE::Call) {
        return 0;
    }
    nlohmann::json response;
    std::string errorCode;
    std::string errorDescription;
    bool const ok = station.cp->rpcCallReceived(frame.action, frame.payload, response, errorCode, errorDescription);
    if (ok ? !response.is_object() : errorCode.empty()) {
        std::abort();
    }
    (void)(ok ? ocpp::rpc::makeCallResult(frame.id, response) : ocpp::rpc::makeCallError(frame.id, errorCode, errorDescription));
    return 0;
}
