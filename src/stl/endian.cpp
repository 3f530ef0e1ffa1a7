#include "stl/endian.h"

namespace stl {

// Constant-initialised, so it holds before any dynamic initialisation or main runs.
EndianE Endian::m_host = EndianE::Little;

} // namespace stl
