// Persistence of the charging points' settings in the "charging_points" section.

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"

namespace qelt {
namespace cp {

stl::ErrorE GeneralCPManager::configSave()
{
    // Writing the records back into the "charging_points" section comes with the configuration
    // bootstrap; until then nothing is written and the caller learns so.
    LOG_DEBUG("[GeneralCPManager] Saving the charging-point settings is not available yet");
    return stl::ErrorE::NotImplemented;
}

} // namespace cp
} // namespace qelt
