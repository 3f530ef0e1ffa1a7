// Fuzz target of the central system's tariff texts: the "DefaultPrice" value and the cost-and-price
// DataTransfer messages ("SetUserPrice", "RunningCost", "FinalCost").
//
// Input: one mode byte (0: DefaultPrice, 1: SetUserPrice, 2: RunningCost, 3: FinalCost; bit 2 set:
// connector 1 instead of 0), then the text.
//
// Property: a DefaultPrice text that does not parse leaves the stored tariff as it was, and one that
// parses is the tariff stored.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "qelt/ocpp/ocpp_tariff_store.h"
#include "support/fuzz_support.h"

using qelt::pricing::OcppTariff;
using qelt::pricing::OcppTariffStore;

namespace {

nlohmann::json stored(OcppTariffStore& store, uint32_t connector)
{
    OcppTariff tariff;
    return store.tariffFor(connector, tariff) ? tariff.serialize() : nlohmann::json();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qelt::fuzz::quietLogs();
    OcppTariffStore::instance().setCustomDisplayCostAndPrice(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    OcppTariffStore& store = OcppTariffStore::instance();
    uint32_t const connector = (data[0] & 4) != 0 ? 1 : 0;
    stl::String const text(reinterpret_cast<char const*>(data + 1), size - 1);
    static char const* const kMessages[] = {"SetUserPrice", "RunningCost", "FinalCost"};
    uint8_t const kind = data[0] & 3;
    if (kind == 0) {
        nlohmann::json const before = stored(store, connector);
        OcppTariff parsed;
        bool const parses = store.parseTariff(text, parsed);
        bool const set = store.setTariffFromJson(connector, text);
        if (set != parses) {
            std::abort();
        }
        nlohmann::json const after = stored(store, connector);
        if (!set && after != before) {
            std::abort();
        }
        if (set && (after.is_null() || after != [&] { parsed.active = true; return parsed.serialize(); }())) {
            std::abort();
        }
        store.effectivePricePerKwh(connector, 0.25f);
    } else {
        store.handlePricingDataTransfer(stl::String(kMessages[kind - 1]), text);
        qelt::pricing::OcppRunningCost cost;
        if (store.runningCostFor(connector, cost)) {
            cost.serialize().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    return 0;
}
