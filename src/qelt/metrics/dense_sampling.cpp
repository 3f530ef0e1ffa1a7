#include "qelt/metrics/session_metric_sampler.h"

namespace qelt {

// The station settings live in the device manager, which does not exist in this tree yet; until
// it does, the setting keeps its built-in value (off). Its snapshot replaces this constant.
bool metricsDenseSamplingEnabled()
{
    return false;
}

} // namespace qelt
