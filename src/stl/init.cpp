#include "stl/init.h"

#include "log/logger.h"
#include "stl/network/network.h"

namespace stl {

int init()
{
    if (network::init() == ErrorE::Ok) {
        return 0;
    }
    LOG_ERROR("Could not init network library");
    return 1;
}

} // namespace stl
