#include "qelt/ocpp/ocpp_session_register.h"

#include "qelt/cp/general_cp_manager.h"

namespace qelt {

bool ocppSessionRegisterWh(cp::InternalId id, OcppSessionReadingE which, float& outWh)
{
    cp::GeneralCPManager::SessionRegister session;
    if (!cp::GeneralCPManager::instance().sessionRegister(id, session)) {
        return false;
    }
    if (!session.active && which != OcppSessionReadingE::Latest) {
        return false;
    }
    outWh = which == OcppSessionReadingE::Start ? session.startWh : session.readingWh;
    return true;
}

} // namespace qelt
