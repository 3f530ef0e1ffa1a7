#include "qelt/device/device_group_config.h"

#include <exception>
#include <string>

#include "log/logger.h"
#include "record_json.h"
#include "stl/network/network_address.h"

namespace qelt {

using nlohmann::json;
using namespace device::record_json;

namespace {

constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1..65535 in decimal digits.
bool isValidPort(std::string const& text)
{
    if (text.empty() || text.size() > 5) {
        return false;
    }
    uint32_t port = 0;
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    return port >= 1 && port <= 65535;
}

// Labels of letters, digits and inner hyphens; the last label is not all digits, so that a
// mistyped IPv4 address ("300.1.1.1") is not taken for a name.
bool isValidHostName(std::string const& name)
{
    if (name.empty() || name.size() > kMaxHostNameLength) {
        return false;
    }
    std::size_t start = 0;
    bool lastAllDigits = true;
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        std::size_t const length = end - start;
        if (length == 0 || length > kMaxLabelLength || name[start] == '-' || name[end - 1] == '-') {
            return false;
        }
        lastAllDigits = true;
        for (std::size_t i = start; i < end; ++i) {
            char const c = name[i];
            if (!isLetter(c) && !isDigit(c) && c != '-') {
                return false;
            }
            lastAllDigits = lastAllDigits && isDigit(c);
        }
        start = end + 1;
    }
    return !lastAllDigits;
}

bool isValidHost(std::string const& host)
{
    return network::isValidIPv4(host.c_str()) || isValidHostName(host);
}

// Numbers of any JSON type into an unsigned field of `limit` values: integers keep their low bits
// (the JSON library's conversion), floating numbers are cut to whole ones and must fit.
bool numberBits(json const& value, double limit, uint64_t& out)
{
    if (value.is_number_integer()) {
        out = integerBits(value);
        return true;
    }
    return truncatedInRange(value.get<double>(), limit, out);
}

} // namespace

bool isValidPeerAddress(stl::String const& address)
{
    std::string const text(address.c_str(), address.length());
    for (char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
    if (text[0] == '[') {
        std::size_t const close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        std::string const literal = text.substr(1, close - 1);
        std::string const rest = text.substr(close + 1);
        if (!network::isValidIPv6(literal.c_str())) {
            return false;
        }
        return rest.empty() || (rest[0] == ':' && isValidPort(rest.substr(1)));
    }
    std::size_t const colon = text.find(':');
    if (colon == std::string::npos) {
        return isValidHost(text);
    }
    if (text.find(':', colon + 1) != std::string::npos) {
        // Several colons: an IPv6 literal without a port.
        return network::isValidIPv6(text.c_str());
    }
    return isValidHost(text.substr(0, colon)) && isValidPort(text.substr(colon + 1));
}

json DeviceGroupConfig::serialize(bool includeKey) const
{
    json peers = json::array();
    for (stl::String const& peer : static_peers) {
        peers.push_back(text(peer));
    }
    json out = json{
        {"topological_group_id", topological_group_id.get()},
        {"energy_group_id", energy_group_id.get()},
        {"is_master", is_master.get()},
        {"discovery_enabled", discovery_enabled.get()},
        {"group_current_limit_enabled", group_current_limit_enabled.get()},
        {"station_priority", static_cast<uint64_t>(station_priority.get())},
        {"update_interval_ms", static_cast<uint64_t>(update_interval_ms.get())},
        {"failover_timeout_ms", static_cast<uint64_t>(failover_timeout_ms.get())},
        {"slave_timeout_ms", static_cast<uint64_t>(slave_timeout_ms.get())},
        {"group_max_current_enabled", group_max_current_enabled.get()},
        {"group_max_current_amps", static_cast<uint64_t>(group_max_current_amps.get())},
        {"transient_reserve_unit", text(transient_reserve_unit)},
        {"transient_reserve_value", static_cast<uint64_t>(transient_reserve_value.get())},
        {"static_peers", std::move(peers)},
    };
    if (includeKey) {
        out["group_auth_key"] = text(group_auth_key);
    }
    return out;
}

stl::ErrorE DeviceGroupConfig::deserialize(json const& document)
{
    try {
        // Group ids: any JSON number; anything else is an error that ends the read.
        struct IdKey {
            char const* key;
            stl::Parameter<uint64_t>* field;
        };
        IdKey const ids[] = {{"topological_group_id", &topological_group_id}, {"energy_group_id", &energy_group_id}};
        for (IdKey const& id : ids) {
            json const* value = find(document, id.key);
            if (value == nullptr) {
                continue;
            }
            if (!value->is_number()) {
                LOG_ERROR("DeviceGroupConfig::deserialize: JSON error: {} must be a number, but is {}", id.key,
                          value->type_name());
                return stl::ErrorE::ParserError;
            }
            uint64_t number = 0;
            if (numberBits(*value, kTwoPow64, number)) {
                id.field->set(number);
            } else {
                LOG_WARN("DeviceGroupConfig::deserialize: {} {} out of range; ignored", id.key, value->get<double>());
            }
        }

        struct BoolKey {
            char const* key;
            stl::Parameter<bool>* field;
        };
        BoolKey const switches[] = {{"is_master", &is_master},
                                    {"discovery_enabled", &discovery_enabled},
                                    {"group_current_limit_enabled", &group_current_limit_enabled}};
        for (BoolKey const& k : switches) {
            json const* value = find(document, k.key);
            if (value != nullptr && value->is_boolean()) {
                k.field->set(value->get<bool>());
            }
        }

        struct UnsignedKey {
            char const* key;
            stl::Parameter<uint32_t>* field;
        };
        UnsignedKey const timings[] = {{"station_priority", &station_priority},
                                       {"update_interval_ms", &update_interval_ms},
                                       {"failover_timeout_ms", &failover_timeout_ms},
                                       {"slave_timeout_ms", &slave_timeout_ms}};
        for (UnsignedKey const& k : timings) {
            json const* value = find(document, k.key);
            if (value != nullptr && isUnsigned(*value)) {
                k.field->set(static_cast<uint32_t>(integerBits(*value)));
            }
        }

        json const* capOn = find(document, "group_max_current_enabled");
        if (capOn != nullptr && capOn->is_boolean()) {
            group_max_current_enabled.set(capOn->get<bool>());
        }

        // Any number, a fraction cut off.
        auto readAmount = [&document](char const* key, stl::Parameter<uint32_t>& field) {
            json const* value = find(document, key);
            if (value == nullptr || !value->is_number()) {
                return;
            }
            uint64_t number = 0;
            if (numberBits(*value, kTwoPow32, number)) {
                field.set(static_cast<uint32_t>(number));
            } else {
                LOG_WARN("DeviceGroupConfig::deserialize: {} {} out of range; ignored", key, value->get<double>());
            }
        };
        readAmount("group_max_current_amps", group_max_current_amps);

        json const* unit = find(document, "transient_reserve_unit");
        if (unit != nullptr && unit->is_string()) {
            bool repaired = false;
            transient_reserve_unit.set(toText(*unit, repaired));
            if (repaired) {
                LOG_WARN("DeviceGroupConfig::deserialize: transient_reserve_unit is not valid UTF-8; invalid bytes "
                         "replaced");
            }
        }
        readAmount("transient_reserve_value", transient_reserve_value);

        // PEM text is ASCII; a key with other bytes could never be loaded, so it is refused whole.
        json const* key = find(document, "group_auth_key");
        if (key != nullptr && key->is_string()) {
            std::string const& pem = key->get_ref<std::string const&>();
            if (isValidUtf8(pem.data(), pem.size())) {
                group_auth_key.set(stl::String(pem.c_str(), pem.size()));
            } else {
                LOG_WARN("DeviceGroupConfig::deserialize: group_auth_key is not valid UTF-8; key left unchanged");
            }
        }

        json const* peers = find(document, "static_peers");
        if (peers != nullptr && peers->is_array()) {
            static_peers.clear();
            std::size_t index = 0;
            for (json const& entry : *peers) {
                if (entry.is_string()) {
                    std::string const& address = entry.get_ref<std::string const&>();
                    stl::String peer(address.c_str(), address.size());
                    if (isValidPeerAddress(peer)) {
                        static_peers.push_back(std::move(peer));
                    } else {
                        // The entry itself is not logged: it may hold any bytes.
                        LOG_WARN("DeviceGroupConfig::deserialize: static_peers[{}] is not a host or IP address with an "
                                 "optional port; dropped",
                                 index);
                    }
                }
                ++index;
            }
        }
        return stl::ErrorE::Ok;
    } catch (json::exception const& e) {
        LOG_ERROR("DeviceGroupConfig::deserialize: JSON error: {}", e.what());
        return stl::ErrorE::ParserError;
    } catch (std::exception const& e) {
        LOG_ERROR("DeviceGroupConfig::deserialize: Exception: {}", e.what());
        return stl::ErrorE::UnknownError;
    } catch (...) {
        LOG_ERROR("DeviceGroupConfig::deserialize: Unknown exception!");
        return stl::ErrorE::UnknownError;
    }
}

} // namespace qelt
