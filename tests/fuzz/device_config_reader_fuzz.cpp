// Fuzz target of the station settings reader: any document, in either shape, read with or without
// defaults, must finish with Ok and leave a record that both JSON forms can always write.
//
// Input: one mode byte (bit 0: apply defaults; bit 1: the rest is MessagePack instead of JSON
// text, which lets strings carry bytes that are not UTF-8), then the document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/device/device_config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::getLogger(); // the level applies to an existing logger only
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    bool const applyDefaults = (data[0] & 1) != 0;
    bool const binary = (data[0] & 2) != 0;
    nlohmann::json const document = binary ? nlohmann::json::from_msgpack(data + 1, data + size, true, false)
                                           : nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }

    qelt::DeviceConfig config;
    if (config.deserialize(document, applyDefaults) != stl::ErrorE::Ok) {
        std::abort(); // nothing in a document may end the read early
    }
    // Both writers use the strict UTF-8 handler: a throw here escapes and is reported.
    std::string const flat = config.serialize().dump();
    std::string const wire = config.toWireJSON().dump();

    // The record's own flat form must read back cleanly too.
    qelt::DeviceConfig again;
    if (again.deserialize(nlohmann::json::parse(flat), true) != stl::ErrorE::Ok ||
        again.deserialize(nlohmann::json::parse(wire), false) != stl::ErrorE::Ok) {
        std::abort();
    }
    return 0;
}
