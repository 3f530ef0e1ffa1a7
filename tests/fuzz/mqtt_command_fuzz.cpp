// Fuzz target of the MQTT command client's reading of a message on its topic: the JSON command
// ("authorize" with "token" and an optional "internal_id", "deauthorize"), handed to the core.
//
// Input: the message payload, as the broker delivers it.
//
// Property: whatever the payload, the station's charging point ends the input either free or
// authorized by MQTT, never by another source; a "deauthorize" afterwards always frees it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/protocol/mqtt_protocol_service.h"
#include "support/fuzz_support.h"

namespace {

// Reaches the message handler without a broker.
class CommandReader : public qelt::protocol::MqttProtocolService {
public:
    void feed(stl::String const& payload) { processMessage(stl::String("station/commands"), payload); }
};

CommandReader& reader()
{
    static CommandReader instance;
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::bootStation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    reader().feed(stl::String(reinterpret_cast<char const*>(data), size));
    reader().feed(stl::String(R"({"cmd":"deauthorize"})"));
    qelt::cp::general::GeneralStatus status;
    if (qelt::cp::GeneralCPManager::instance().userGetStatus(qelt::cp::InternalId(qelt::fuzz::kStationCp), status) ==
            stl::ErrorE::Ok &&
        status.authorized.get()) {
        std::abort(); // an MQTT deauthorize must end what an MQTT command authorized
    }
    return 0;
}
