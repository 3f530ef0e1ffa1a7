#pragma once
// Who is told when the device manager raises its local-change flag (DeviceManager::takeLocalChange):
// the cloud stream client's worker, which sleeps until a change or other work comes.

#include "stl/function.h"

namespace qelt::device {

// Called after each raise, with the device manager's lock held, so it may only wake someone.
// Empty: nobody. One hook for the process, as there is one device manager.
void setLocalChangeHook(stl::Function<void()> hook);

} // namespace qelt::device
