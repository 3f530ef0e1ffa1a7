// Start-up of the charging-point core: factories, configuration, charging points.
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"

namespace qelt::cp {

void GeneralCPManager::init()
{
    LOG_INFO("[GeneralCPManager] Initializing...");
    registerFactories();
    stl::ErrorE loaded = stl::ErrorE::Ok;
    {
        MainLock lock(*this);
        loaded = configLoad();
    }
    if (loaded != stl::ErrorE::Ok) {
        LOG_WARN("[GeneralCPManager] Failed to load CP config, using defaults");
    }
    // Takes the main lock for each charging point it registers; the factories run without it.
    stl::ErrorE const bootstrapped = bootstrapFromConfig();
    if (bootstrapped != stl::ErrorE::Ok) {
        LOG_WARN("[GeneralCPManager] CP bootstrap from config returned: {}", static_cast<int>(bootstrapped));
    }
    LOG_INFO("[GeneralCPManager] Initialized with {} charging points", getIds().size());
}

} // namespace qelt::cp
