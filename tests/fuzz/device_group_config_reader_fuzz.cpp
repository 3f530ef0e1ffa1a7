// Fuzz target of the group settings reader: any document ends with Ok or ParserError (a group id
// that is no number), never with an exception, and the record can always be written again; every
// stored peer is a valid address.
//
// Input: one mode byte (bit 1: the rest is MessagePack instead of JSON text, so strings can carry
// bytes that are not UTF-8), then the document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/device/device_group_config.h"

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
    bool const binary = (data[0] & 2) != 0;
    nlohmann::json const document = binary ? nlohmann::json::from_msgpack(data + 1, data + size, true, false)
                                           : nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }

    qelt::DeviceGroupConfig config;
    stl::ErrorE const result = config.deserialize(document);
    if (result != stl::ErrorE::Ok && result != stl::ErrorE::ParserError) {
        std::abort();
    }
    for (stl::String const& peer : config.static_peers) {
        if (!qelt::isValidPeerAddress(peer)) {
            std::abort();
        }
    }
    std::string const text = config.serialize(true).dump();

    qelt::DeviceGroupConfig again;
    if (again.deserialize(nlohmann::json::parse(text)) != stl::ErrorE::Ok ||
        again.serialize(true) != config.serialize(true)) {
        std::abort(); // the record's own form reads back to the same record
    }
    return 0;
}
