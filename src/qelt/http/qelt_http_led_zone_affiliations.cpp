// The LED zones that equipment shows its state on, kept consistent when the zone list changes:
// taking a zone away from every holder, so that equipment given the zone shows there alone, and
// renumbering the holders after a zone was deleted. Also the colour texts of the LED settings.

#include <cctype>
#include <cstdio>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/meter_list_lock.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"

namespace qelt::http {

namespace {

using Zone = stl::Optional<uint32_t>;

// The first failure of a walk is its result; every one is logged (settings that could not be
// written leave a holder on a zone that is no longer its own).
void noteFailure(stl::ErrorE& first, stl::ErrorE result, char const* holder, std::string const& id)
{
    if (result == stl::ErrorE::Ok) {
        return;
    }
    LOG_ERROR("LED zone affiliation of {} {} could not be written: {}", holder, id, stlErrorToString(result));
    if (first == stl::ErrorE::Ok) {
        first = result;
    }
}

} // namespace

template <typename Transform>
stl::ErrorE QELTHTTPService::QELTHTTPServiceImpl::transformLedZoneAffiliations(Transform const& transform)
{
    stl::ErrorE first = stl::ErrorE::Ok;

    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : core.getIds()) {
        cp::general::DeveloperConfig settings;
        if (core.developerGetConfig(id, settings) != stl::ErrorE::Ok || !settings.led_zone_index.get().hasValue()) {
            continue;
        }
        Zone const held = settings.led_zone_index.get();
        Zone const next = transform(*held);
        if (next == held) {
            continue;
        }
        settings.led_zone_index.set(next);
        noteFailure(first, core.developerSetConfig(id, settings, nullptr), "charging point", id.toString().c_str());
    }

    // The station: changed under the device manager's own lock, so a concurrent change of other
    // station settings is not lost.
    DeviceManager& device = DeviceManager::instance();
    Zone const stationHeld = device.deviceGet().config.led_zone_index.get();
    if (stationHeld.hasValue() && transform(*stationHeld) != stationHeld) {
        noteFailure(first,
                    device.deviceUpdate(
                        [&transform](DeviceConfig& config) {
                            Zone const now = config.led_zone_index.get();
                            if (now.hasValue()) {
                                config.led_zone_index.set(transform(*now));
                            }
                        },
                        true),
                    "the station", "1");
    }

    // The meter manager takes the list as the complete set of meters: every meter goes in, the
    // unchanged ones as they are.
    EnergymeterManager& meters = EnergymeterManager::instance();
    // Held from the read of the meter list to its write, as by the meter routes.
    stl::LockGuard<stl::Mutex> serial(meterListLock());
    std::vector<EnergymeterSet> list;
    bool any = false;
    for (EnergymeterGet const& meter : meters.get()) {
        EnergymeterSet entry;
        static_cast<EnergymeterConfig&>(entry) = static_cast<EnergymeterConfig const&>(meter);
        stl::Optional<unsigned int> const held = meter.led_zone_index.get();
        if (held.hasValue()) {
            Zone const next = transform(*held);
            if (next != Zone(*held)) {
                entry.led_zone_index.set(next.hasValue() ? stl::Optional<unsigned int>(*next)
                                                         : stl::Optional<unsigned int>());
                any = true;
            }
        }
        list.push_back(entry);
    }
    if (any) {
        noteFailure(first, meters.set(list), "the energy meters", "");
    }
    return first;
}

stl::ErrorE QELTHTTPService::QELTHTTPServiceImpl::clearLedZoneAffiliations(uint32_t zone)
{
    return transformLedZoneAffiliations([zone](uint32_t held) { return held == zone ? Zone() : Zone(held); });
}

stl::ErrorE QELTHTTPService::QELTHTTPServiceImpl::remapLedZoneAffiliationsAfterDelete(uint32_t deleted)
{
    return transformLedZoneAffiliations([deleted](uint32_t held) {
        if (held == deleted) {
            return Zone();
        }
        return held > deleted ? Zone(held - 1) : Zone(held);
    });
}

stl::color::RGB QELTHTTPService::QELTHTTPServiceImpl::hexToRgb(std::string const& text)
{
    std::string digits = text;
    if (!digits.empty() && digits[0] == '#') {
        digits.erase(0, 1);
    }
    if (digits.size() < 6) {
        return stl::color::RGB();
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        int const lower = std::tolower(static_cast<unsigned char>(c));
        return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    };
    uint8_t channel[3];
    for (std::size_t i = 0; i < 3; ++i) {
        int const high = nibble(digits[2 * i]);
        int const low = nibble(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return stl::color::RGB();
        }
        channel[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return stl::color::RGB(channel[0], channel[1], channel[2]);
}

std::string QELTHTTPService::QELTHTTPServiceImpl::rgbToHex(stl::color::RGB const& color)
{
    char text[8];
    std::snprintf(text, sizeof(text), "#%02X%02X%02X", color.red, color.green, color.blue);
    return std::string(text);
}

} // namespace qelt::http
