#pragma once
// Masked form of a secret for log lines (idTags are card identities): every character but the
// last two becomes "*"; texts of four characters or fewer are masked completely.

#include <string>

namespace ocpp::helpers {

inline std::string maskSecret(std::string const& text)
{
    std::size_t const visible = text.size() > 4 ? 2 : 0;
    return std::string(text.size() - visible, '*') + text.substr(text.size() - visible);
}

} // namespace ocpp::helpers
