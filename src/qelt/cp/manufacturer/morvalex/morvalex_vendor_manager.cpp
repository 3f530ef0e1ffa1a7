#include "qelt/cp/manufacturer/morvalex/morvalex_vendor_manager.h"

#include "qelt/cp/manufacturer/morvalex/evse_manager.h"

namespace qelt::cp {

using hardware::evse::EVSEAuthorizedByE;

MorvalexVendorManager& MorvalexVendorManager::instance()
{
    static MorvalexVendorManager manager;
    return manager;
}

EVSEAuthorizedByE MorvalexVendorManager::toBoardSource(common::AuthorizedByE source)
{
    switch (source) {
    case common::AuthorizedByE::NotCharging: return EVSEAuthorizedByE::NotCharging;
    case common::AuthorizedByE::RFID: return EVSEAuthorizedByE::RFID;
    case common::AuthorizedByE::Timer: return EVSEAuthorizedByE::Timer;
    case common::AuthorizedByE::Remote: return EVSEAuthorizedByE::Remote;
    case common::AuthorizedByE::Auto: return EVSEAuthorizedByE::Auto;
    case common::AuthorizedByE::ModbusTCP: return EVSEAuthorizedByE::Remote;
    case common::AuthorizedByE::MQTT: return EVSEAuthorizedByE::Remote;
    case common::AuthorizedByE::OCPP: return EVSEAuthorizedByE::OCPP;
    default: return EVSEAuthorizedByE::Unknown;
    }
}

bool MorvalexVendorManager::ownsCP(InternalId id) const
{
    return EVSEManager::instance().exists(id);
}

stl::ErrorE MorvalexVendorManager::authorize(InternalId id, stl::String const& token, common::AuthorizedByE source)
{
    return EVSEManager::instance().tryAuthorize(id, token, toBoardSource(source));
}

stl::ErrorE MorvalexVendorManager::deauthorize(InternalId id)
{
    return EVSEManager::instance().deauthorize(id, stl::String(""));
}

stl::ErrorE MorvalexVendorManager::deauthorize(stl::String const& token)
{
    return EVSEManager::instance().deauthorize(token);
}

stl::ErrorE MorvalexVendorManager::pauseCharging(stl::String const& token)
{
    return EVSEManager::instance().pauseCharging(token);
}

stl::ErrorE MorvalexVendorManager::resumeCharging(stl::String const& token)
{
    return EVSEManager::instance().resumeCharging(token);
}

} // namespace qelt::cp
