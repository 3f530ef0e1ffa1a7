// Fuzz target of the central system's ChangeConfiguration and GetConfiguration on the OCPP 1.6
// configuration adapter.
//
// Input: the key, then optionally a NUL byte and the value (without one the value is empty).
//
// Properties: a change answered Rejected or NotSupported leaves the document as it was; an
// accepted one stores the value unchanged; GetConfiguration of the key never reports a value of
// more than 500 characters and either reports the key or lists it as unknown.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/ocpp/ocpp_config.h"
#include "qelt/ocpp/ocpp_config_document.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "support/fuzz_support.h"

namespace {

using ocpp::types::ocpp16::ConfigurationStatus;

ocpp::helpers::IniFile* g_template = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::bootStation();
    g_template = new ocpp::helpers::IniFile(qelt::buildIniFromJson({{"server_url", "ws://127.0.0.1:9000"}}, true));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    char const* const text = reinterpret_cast<char const*>(data);
    void const* const split = std::memchr(data, 0, size);
    size_t const keySize = split != nullptr ? static_cast<size_t>(static_cast<uint8_t const*>(split) - data) : size;
    std::string const key(text, keySize);
    std::string const value = split != nullptr ? std::string(text + keySize + 1, size - keySize - 1) : std::string();

    ocpp::helpers::IniFile ini(*g_template);
    qelt::OcppConfig config(ini);
    std::map<std::string, std::string> const before = ini.section(qelt::OCPP_PARAMS);
    std::map<std::string, std::string> const beforeStack = ini.section(qelt::STACK_PARAMS);
    ConfigurationStatus const status = config.setConfiguration(key, value);
    if (status == ConfigurationStatus::Rejected || status == ConfigurationStatus::NotSupported) {
        if (ini.section(qelt::OCPP_PARAMS) != before || ini.section(qelt::STACK_PARAMS) != beforeStack) {
            std::abort();
        }
    } else {
        uint32_t connector = 0;
        std::string const stored = qelt::pricing::parseDefaultPriceKey(key, connector)
                                       ? ini.get(qelt::OCPP_PARAMS, connector == 0 ? std::string("DefaultPrice")
                                                                                   : "DefaultPrice" + std::to_string(connector))
                                             .toString()
                                       : ini.get(qelt::OCPP_PARAMS, key).toString() + ini.get(qelt::STACK_PARAMS, key).toString();
        if (stored != value) {
            std::abort();
        }
    }

    std::vector<ocpp::types::CiStringType<50>> const keys = {ocpp::types::CiStringType<50>(key)};
    std::vector<ocpp::types::ocpp16::KeyValue> values;
    std::vector<ocpp::types::CiStringType<50>> unknown;
    config.getConfiguration(keys, values, unknown);
    if (values.size() + unknown.size() != 1) {
        std::abort();
    }
    for (auto const& entry : values) {
        if (entry.value.has_value() && entry.value->size() > 500) {
            std::abort();
        }
    }
    return 0;
}
