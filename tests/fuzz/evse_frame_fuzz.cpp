// Fuzz target: every reader of a board answer over arbitrary bytes - the head check for each
// answer kind, the protocol choice, the status decoder for the chosen protocol, the vendor-string
// reader, the service-answer test and the trace dumps.

#include <cstddef>
#include <cstdint>

#include "log/logger.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_frame_dump.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_status_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Trace level so the dumps format every field, but no sink: nothing is written.
    static bool const quiet = [] {
        logging::getLogger()->sinks().clear();
        logging::setLevel(spdlog::level::trace);
        return true;
    }();
    (void)quiet;

    using namespace qelt;
    using namespace qelt::evseproto;
    EVSEFrame const frame(data, data + size);
    uint32_t const ownId = pktU32(frame, 4);

    checkPacketResponseHead(frame, kConfigAnswerId, kShortAnswerSize, true, ownId);
    stl::String text;
    processVendorStringString(frame, ownId, text);
    isServiceAnswer(frame);

    for (bool legacy : {false, true}) {
        ProtocolE const protocol = answerProtocol(frame, legacy);
        if (checkPacketResponseHead(frame, mainControlAnswerId(protocol), mainControlAnswerSize(protocol), true,
                                    ownId) == stl::ErrorE::Ok) {
            EVSEStatus status;
            EVSEMeasurement measurement;
            StatusSideEffects effects;
            decodeMainControlAnswer(frame, protocol, ownId, status, measurement, effects);
        }
        // The decoder also refuses what did not pass the head check.
        EVSEStatus status;
        EVSEMeasurement measurement;
        StatusSideEffects effects;
        decodeMainControlAnswer(frame, protocol, ownId, status, measurement, effects);
    }
    dumpStatusAnswer(frame);
    dumpConfigurationResponse(frame);
    return 0;
}
