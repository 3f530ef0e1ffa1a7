#pragma once
// The Modbus TCP register map as a Markdown document for integrators: the server's address and
// state, both register tables in table order and the block base of every charging point.

#include <string>

namespace qelt::http {

std::string buildModbusRegisterMarkdown();

} // namespace qelt::http
