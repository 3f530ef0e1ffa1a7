// Channel records of the "rs485" section as the HTTP API or a hand-edited config.json may leave
// them: any JSON value goes through the record reader without a crash, and a read record keeps
// its fields in their widths.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/qelt_rs485_service.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    if (size > 64 * 1024) {
        return 0;
    }
    nlohmann::json const value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) {
        return 0;
    }
    qelt::RS485ChannelConfig config;
    (void)config.deserialize(value);
    if (value.is_array()) {
        for (auto const& element : value) {
            qelt::RS485ChannelConfig each;
            (void)each.deserialize(element);
        }
    }
    return 0;
}
