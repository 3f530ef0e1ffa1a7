#pragma once
// Filling the register map from the station: the device rows from the device manager and current
// limiting, one block per charging point from the charging-point core. The callers pass the
// register arrays (kRegisterCount words each) and hold whatever lock guards them; these functions
// take the locks of the managers they read, one after the other.

#include <cstdint>
#include <vector>

#include "qelt/cp/internal_id.h"

namespace qelt::modbus {

// The input rows 0 to 9 of the device block and the read-back of the external-limit holding
// register. Row 10 (last_apply_result) and the command registers are left alone.
void syncDeviceRegister(uint16_t* inputRegs, uint16_t* holdingRegs);

// One block per charging point in ascending internal-id order, at most kMaxEvseBlocks; a point
// whose status cannot be read keeps its block's previous values. Returns the ids in block order.
std::vector<cp::InternalId> syncEVSE(uint16_t* inputRegs);

} // namespace qelt::modbus
