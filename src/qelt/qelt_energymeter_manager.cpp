#include "qelt/qelt_energymeter_manager.h"

namespace qelt {

EnergymeterManager& EnergymeterManager::instance()
{
    static EnergymeterManager manager;
    return manager;
}

uint32_t EnergymeterManager::getPulsesPerKwh(cp::InternalId const& /*cp*/) const
{
    return 0; // no meters are configured yet
}

} // namespace qelt
