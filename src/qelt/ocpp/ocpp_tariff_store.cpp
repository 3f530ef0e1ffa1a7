#include "qelt/ocpp/ocpp_tariff_store.h"

#include <limits>
#include <string>

#include "log/logger.h"
#include "qelt/device/device_config.h"

namespace qelt {
namespace pricing {

namespace {

std::string toStd(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

stl::String fromStd(std::string const& text)
{
    return stl::String(text.c_str(), text.size());
}

bool parseJson(stl::String const& text, nlohmann::json& out)
{
    out = nlohmann::json::parse(text.c_str(), text.c_str() + text.length(), nullptr, false);
    return !out.is_discarded();
}

constexpr char kDefaultPriceKey[] = "DefaultPrice";
constexpr std::size_t kDefaultPriceKeyLength = sizeof(kDefaultPriceKey) - 1;

} // namespace

bool parseDefaultPriceKey(std::string const& key, uint32_t& connector)
{
    if (key.compare(0, kDefaultPriceKeyLength, kDefaultPriceKey) != 0 || key.size() < kDefaultPriceKeyLength) {
        return false;
    }
    std::string const rest = key.substr(kDefaultPriceKeyLength);
    if (rest.size() > 4) {
        return false;
    }
    uint32_t number = 0;
    for (char const c : rest) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    connector = number;
    return true;
}

nlohmann::json OcppTariff::serialize() const
{
    return nlohmann::json{
        {"currency", toStd(currency)},
        {"kwh_price", static_cast<double>(kwhPrice)},
        {"start_price", static_cast<double>(startPrice)},
        {"parking_price_hour", static_cast<double>(parkingPriceHour)},
        {"parking_price_free", static_cast<double>(parkingPriceFree)},
        {"price_text", toStd(description)},
        {"decimals", static_cast<uint64_t>(decimals)},
    };
}

nlohmann::json OcppRunningCost::serialize() const
{
    return nlohmann::json{
        {"state", toStd(state)},
        {"cost", static_cast<double>(cost)},
        {"charging_price", static_cast<double>(chargingPrice)},
        {"idle_price", static_cast<double>(idlePrice)},
        {"timestamp", timestamp},
        {"final", final},
    };
}

OcppTariffStore& OcppTariffStore::instance()
{
    static OcppTariffStore store;
    return store;
}

void OcppTariffStore::setCustomDisplayCostAndPrice(bool on)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_customDisplayCostAndPrice = on;
}

void OcppTariffStore::setNumberOfDecimalsForCostValues(uint32_t decimals)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_numberOfDecimalsForCostValues = decimals;
}

void OcppTariffStore::setCurrencyCode(stl::String const& code)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_currencyCode = code;
}

void OcppTariffStore::setTimeOffset(stl::String const& offset)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_timeOffset = offset;
}

bool OcppTariffStore::getNumber(nlohmann::json const& object, char const* key, float& out)
{
    if (!object.is_object()) {
        return false;
    }
    auto const it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return false;
    }
    out = static_cast<float>(it->get<double>());
    return true;
}

bool OcppTariffStore::parseTariff(stl::String const& text, OcppTariff& tariff)
{
    nlohmann::json document;
    if (!parseJson(text, document) || !document.is_object()) {
        return false;
    }
    if (!getNumber(document, "kwhPrice", tariff.kwhPrice)) {
        return false;
    }
    getNumber(document, "startPrice", tariff.startPrice);
    getNumber(document, "parkingPriceHour", tariff.parkingPriceHour);
    getNumber(document, "parkingPriceFree", tariff.parkingPriceFree);
    auto const currency = document.find("currency");
    if (currency != document.end() && currency->is_string()) {
        tariff.currency = fromStd(currency->get_ref<std::string const&>());
    }
    auto const description = document.find("description");
    if (description != document.end() && description->is_string()) {
        tariff.description = fromStd(description->get_ref<std::string const&>());
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    tariff.decimals = m_numberOfDecimalsForCostValues;
    return true;
}

bool OcppTariffStore::setTariffFromJson(uint32_t connector, stl::String const& text)
{
    OcppTariff tariff;
    if (!parseTariff(text, tariff)) {
        return false;
    }
    tariff.active = true;
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (tariff.currency.empty() && !m_currencyCode.empty()) {
        tariff.currency = m_currencyCode;
    }
    m_tariffs[connector] = tariff;
    return true;
}

bool OcppTariffStore::tariffActive(uint32_t connector)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_customDisplayCostAndPrice) {
        return false;
    }
    auto const own = m_tariffs.find(connector);
    if (own != m_tariffs.end() && own->second.active) {
        return true;
    }
    auto const station = m_tariffs.find(0);
    return station != m_tariffs.end() && station->second.active;
}

bool OcppTariffStore::tariffFor(uint32_t connector, OcppTariff& out)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const own = m_tariffs.find(connector);
    if (own != m_tariffs.end() && own->second.active) {
        out = own->second;
        return true;
    }
    auto const station = m_tariffs.find(0);
    if (station != m_tariffs.end() && station->second.active) {
        out = station->second;
        return true;
    }
    return false;
}

float OcppTariffStore::effectivePricePerKwh(uint32_t connector, float fallback)
{
    OcppTariff tariff;
    if (tariffActive(connector) && tariffFor(connector, tariff)) {
        return tariff.kwhPrice;
    }
    return fallback;
}

bool OcppTariffStore::runningCostFor(uint32_t connector, OcppRunningCost& out)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const it = m_runningCosts.find(connector);
    if (it == m_runningCosts.end() || !it->second.valid) {
        return false;
    }
    out = it->second;
    return true;
}

OcppTariffStore::OcppTariffStore()
{
    m_acceptedVendorIds.insert(stl::String("org.openchargealliance.costmsg"));
    // the station's own vendor id for the same messages
    m_acceptedVendorIds.insert(stl::String(device::kBuiltInVendorName));
}

bool OcppTariffStore::isAcceptedVendorId(stl::String const& vendorId)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_acceptedVendorIds.count(vendorId) != 0;
}

void OcppTariffStore::_unbindConnector(uint32_t connector)
{
    for (auto it = m_transactionConnectors.begin(); it != m_transactionConnectors.end();) {
        it = it->second == connector ? m_transactionConnectors.erase(it) : std::next(it);
    }
    for (auto it = m_idTagConnectors.begin(); it != m_idTagConnectors.end();) {
        it = it->second == connector ? m_idTagConnectors.erase(it) : std::next(it);
    }
}

void OcppTariffStore::registerTransaction(int transactionId, uint32_t connector, stl::String const& idTag)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    _unbindConnector(connector);
    if (transactionId != 0) {
        m_transactionConnectors[transactionId] = connector;
    }
    if (!idTag.empty()) {
        m_idTagConnectors[idTag] = connector;
    }
}

void OcppTariffStore::clearConnectorSession(uint32_t connector)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_runningCosts.erase(connector);
    m_userPrices.erase(connector);
}

DataTransferStatusE OcppTariffStore::handlePricingDataTransfer(stl::String const& messageId, stl::String const& data)
{
    nlohmann::json document(nullptr);
    if (!data.empty() && !parseJson(data, document)) {
        LOG_WARN("OCPP: Cost&Price {} has non-JSON data \u2014 rejected", messageId);
        return DataTransferStatusE::Rejected;
    }
    if (!document.is_object()) {
        return DataTransferStatusE::Rejected;
    }

    if (messageId == "SetUserPrice") {
        auto const token = document.find("idToken");
        if (token == document.end() || !token->is_string()) {
            return DataTransferStatusE::Rejected;
        }
        OcppUserPrice price;
        price.idToken = fromStd(token->get_ref<std::string const&>());
        auto const text = document.find("priceText");
        if (text != document.end() && text->is_string()) {
            price.priceText = fromStd(text->get_ref<std::string const&>());
        }
        getNumber(document, "kwhPrice", price.kwhPrice);
        getNumber(document, "startPrice", price.startPrice);
        price.valid = true;
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const bound = m_idTagConnectors.find(price.idToken);
        if (bound == m_idTagConnectors.end()) {
            LOG_DEBUG("OCPP: SetUserPrice for idToken not yet mapped to a connector");
            return DataTransferStatusE::Accepted;
        }
        m_userPrices[bound->second] = price;
        return DataTransferStatusE::Accepted;
    }

    bool const isFinal = messageId == "FinalCost";
    if (!isFinal && messageId != "RunningCost") {
        return DataTransferStatusE::UnknownMessageId;
    }
    auto const transaction = document.find("transactionId");
    if (transaction == document.end() || !transaction->is_number_integer()) {
        return DataTransferStatusE::Rejected;
    }
    float cost = 0.0f;
    if (!getNumber(document, "cost", cost)) {
        return DataTransferStatusE::Rejected;
    }
    // A number outside the range of a transaction id names no transaction of this station.
    bool const inRange = transaction->is_number_unsigned()
                             ? transaction->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                             : transaction->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                   transaction->get<int64_t>() <= std::numeric_limits<int>::max();
    int64_t const transactionId = inRange ? transaction->get<int64_t>() : 0;

    OcppRunningCost running;
    running.cost = cost;
    running.final = isFinal;
    running.valid = true;
    auto const state = document.find("state");
    if (state != document.end() && state->is_string()) {
        running.state = fromStd(state->get_ref<std::string const&>());
    } else if (isFinal) {
        running.state = stl::String("Finished");
    }
    getNumber(document, "chargingPrice", running.chargingPrice);
    getNumber(document, "idlePrice", running.idlePrice);
    auto const timestamp = document.find("timestamp");
    if (timestamp != document.end() && timestamp->is_number_integer()) {
        running.timestamp = timestamp->get<int64_t>();
    }

    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const bound = inRange ? m_transactionConnectors.find(static_cast<int>(transactionId))
                               : m_transactionConnectors.end();
    if (bound == m_transactionConnectors.end()) {
        if (inRange) {
            LOG_DEBUG("OCPP: {} for unknown transaction {} \u2014 ignored", messageId, transactionId);
        } else {
            LOG_DEBUG("OCPP: {} for unknown transaction {} \u2014 ignored", messageId, transaction->dump());
        }
        return DataTransferStatusE::Accepted;
    }
    uint32_t const connector = bound->second;
    m_runningCosts[connector] = running;
    if (isFinal) {
        // the final cost closes the transaction's bookkeeping: the bindings end with it
        _unbindConnector(connector);
    }
    return DataTransferStatusE::Accepted;
}

} // namespace pricing
} // namespace qelt
