// Fuzz target of the reader of the sync versions that the cloud announces in "server.sync_config".
// Any JSON text is read without a crash or undefined conversion; a field changes only to the value
// of a whole number from 0 to 2^64 - 1 under its key, and every other field keeps its old value.
//
// Input: the JSON text of the "sync_versions" value (at most 64 KiB).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/cloud/bounded_json.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr uint64_t kBefore = 0x5A5A5A5A5A5A5A5Au;

class VersionReader : public qelt::CloudStreamClient {
public:
    using CloudStreamClient::_parseSyncVersions;
};

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// What the field under `key` may hold after the read.
void check(nlohmann::json const& versions, char const* key, uint64_t field)
{
    if (field == kBefore) {
        return;
    }
    require(versions.is_object() && versions.contains(key));
    nlohmann::json const& value = versions.at(key);
    if (value.is_number_unsigned()) {
        require(value.get<uint64_t>() == field);
    } else if (value.is_number_integer()) {
        require(value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) == field);
    } else {
        require(value.is_number_float());
        double const number = value.get<double>();
        require(number >= 0.0 && number < 18446744073709551616.0 && std::trunc(number) == number);
        require(static_cast<double>(field) == number);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    nlohmann::json versions;
    std::string error;
    if (!qelt::ws::parseBoundedJson(reinterpret_cast<char const*>(data), size, 64, versions, error)) {
        return 0;
    }
    qelt::ServerSyncVersions read;
    read.config = read.timer = read.rfid_card = read.energymeter = read.evse = read.rfid_card_reader = kBefore;
    VersionReader::_parseSyncVersions(versions, read);
    check(versions, "config", read.config);
    check(versions, "timer", read.timer);
    check(versions, "rfid_card", read.rfid_card);
    check(versions, "energymeter", read.energymeter);
    check(versions, "evse", read.evse);
    check(versions, "rfid_card_reader", read.rfid_card_reader);
    return 0;
}
