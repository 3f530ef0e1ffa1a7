#pragma once
// Text from outside (file names above all) as a log line may carry it.

#include <string>
#include <string_view>

namespace logging {

// Control characters as \xNN (\n, \r and \t by name; a C1 control, two bytes in UTF-8, as both
// bytes) and the backslash doubled, so that the text can neither split a log line nor forge one.
std::string escaped(std::string_view text);

} // namespace logging
