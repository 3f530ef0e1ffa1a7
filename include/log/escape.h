#pragma once
// Text from outside (file names above all) as a log line may carry it.

#include <string>
#include <string_view>

namespace logging {

// Control characters as \xNN (\n, \r and \t by name; a C1 control, two bytes in UTF-8, as both
// bytes), every byte that is not part of a well-formed UTF-8 sequence (overlong forms, surrogates
// and sequences cut short included) as \xNN, and the backslash doubled, so that the text can
// neither split a log line nor forge one, nor reach a terminal as a control.
std::string escaped(std::string_view text);

} // namespace logging
