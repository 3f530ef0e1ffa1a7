#pragma once
// The lock under which HTTP handlers read the energy-meter list, change it and hand it back, so
// two overlapping changes (a meter edit, the station settings' write-through to the grid meter)
// never lose one another. Taken before any lock of the meter or device manager, and after the front
// panel's change lock where an LED zone change moves a meter's zone.

#include "stl/mutex.h"

namespace qelt::http {

stl::Mutex& meterListLock();

} // namespace qelt::http
