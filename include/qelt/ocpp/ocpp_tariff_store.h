#pragma once
// Tariffs and running costs that an OCPP 1.6 central system sends for display ("DefaultPrice",
// "CustomDisplayCostAndPrice" and the cost-and-price DataTransfer messages), per connector number.
//
// One process-wide store behind its own lock. Every operation takes the lock for its own run only
// and copies values in or out; no operation calls into another subsystem, so readers may call it
// while they hold their own locks (the charging-point core does). Nothing here is persisted.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {
namespace pricing {

struct OcppTariff {
    stl::String currency;
    float kwhPrice = 0.0f;
    float startPrice = 0.0f;
    float parkingPriceHour = 0.0f;
    float parkingPriceFree = 0.0f; // as sent, not interpreted
    stl::String description;
    uint32_t decimals = 2; // decimals to show, taken from the store when the tariff is parsed
    bool active = false;   // a tariff was stored

    // {"currency", "kwh_price", "start_price", "parking_price_hour", "parking_price_free",
    //  "price_text" (the description), "decimals"}
    nlohmann::json serialize() const;
};

struct OcppRunningCost {
    stl::String state; // as sent, or "Finished" for a final cost without one
    float cost = 0.0f;
    float chargingPrice = 0.0f;
    float idlePrice = 0.0f;
    int64_t timestamp = 0; // as the central system sends it
    bool final = false;    // came with "FinalCost"
    bool valid = false;    // a cost was stored

    // {"state", "cost", "charging_price", "idle_price", "timestamp", "final"}
    nlohmann::json serialize() const;
};

struct OcppUserPrice {
    stl::String idToken;
    stl::String priceText;
    float kwhPrice = 0.0f;
    float startPrice = 0.0f;
    bool valid = false;
};

// Whether a configuration key names a tariff: "DefaultPrice" alone (connector 0, the station-wide
// tariff) or followed by 1 to 4 decimal digits (leading zeros allowed, so "DefaultPrice0002" and
// "DefaultPrice2" name one connector). Case-sensitive.
bool parseDefaultPriceKey(std::string const& key, uint32_t& connector);

// Status of an OCPP 1.6 DataTransfer answer.
enum class DataTransferStatusE : uint32_t { Accepted = 0, Rejected = 1, UnknownMessageId = 2 };

class OcppTariffStore {
public:
    static OcppTariffStore& instance();

    OcppTariffStore(OcppTariffStore const&) = delete;
    OcppTariffStore& operator=(OcppTariffStore const&) = delete;

    void setCustomDisplayCostAndPrice(bool on);
    void setNumberOfDecimalsForCostValues(uint32_t decimals);
    void setCurrencyCode(stl::String const& code);
    void setTimeOffset(stl::String const& offset);

    // Parses a "DefaultPrice" value and stores it, active, as the tariff of `connector` (0: the
    // station-wide tariff). False, and the stored tariff unchanged, when the value does not parse.
    bool setTariffFromJson(uint32_t connector, stl::String const& text);
    // A JSON object with a numeric "kwhPrice"; the other members are optional.
    bool parseTariff(stl::String const& text, OcppTariff& tariff);
    // The number under `key` of a JSON object, as float; false and `out` untouched otherwise.
    static bool getNumber(nlohmann::json const& object, char const* key, float& out);

    // False while the cost display is off; else whether the connector, or failing that connector 0,
    // holds an active tariff.
    bool tariffActive(uint32_t connector);
    // Copies the connector's active tariff, else connector 0's; false, `out` untouched, without one.
    // Does not look at the display switch: ask tariffActive first.
    bool tariffFor(uint32_t connector, OcppTariff& out);
    // The active tariff's kWh price, else `fallback`.
    float effectivePricePerKwh(uint32_t connector, float fallback);
    // Copies the connector's stored running cost; false when there is none.
    bool runningCostFor(uint32_t connector, OcppRunningCost& out);

    // Binds a transaction (skipped for 0) and an idTag (skipped when empty) to a connector. A
    // connector runs one transaction at a time: the bindings of its earlier transaction end here.
    void registerTransaction(int transactionId, uint32_t connector, stl::String const& idTag);
    // Drops the connector's running cost and user price. The bindings stay, so a "FinalCost" sent
    // after the stop still finds its connector; that final cost ends them.
    void clearConnectorSession(uint32_t connector);
    // Exact, case-sensitive.
    bool isAcceptedVendorId(stl::String const& vendorId);

    // "SetUserPrice", "RunningCost" and "FinalCost" of the cost-and-price DataTransfer family; the
    // caller has checked the vendor id.
    DataTransferStatusE handlePricingDataTransfer(stl::String const& messageId, stl::String const& data);

private:
    OcppTariffStore();

    void _unbindConnector(uint32_t connector); // lock held

    stl::Mutex m_mutex{stl::String("OcppTariffStore")};
    bool m_customDisplayCostAndPrice = false;
    stl::String m_currencyCode;
    uint32_t m_numberOfDecimalsForCostValues = 2;
    stl::String m_timeOffset;
    std::map<uint32_t, OcppTariff> m_tariffs; // connector 0: station-wide
    std::map<uint32_t, OcppRunningCost> m_runningCosts;
    std::map<uint32_t, OcppUserPrice> m_userPrices;
    std::map<int, uint32_t> m_transactionConnectors;
    std::map<stl::String, uint32_t, stl::Less<stl::String>> m_idTagConnectors;
    std::set<stl::String, stl::Less<stl::String>> m_acceptedVendorIds;
};

} // namespace pricing
} // namespace qelt
