#pragma once
// Secrets and identifying tokens (card UIDs, OCPP idTags, tokens) in log lines.
//
// A masked text keeps its first 2 and last 2 characters around "***", enough to tell two cards apart
// in a log without letting the log stand in for the card:
//
//     LOG_INFO("[RFIDManager] Card [{}] accepted", stl::maskSecret(uid));   // "04***C3"
//
// A text shorter than kMaskMinShownLength shows no character at all ("***"), so at least half of any
// text stays hidden. The empty text stays empty, so a missing value still reads as missing.

#include <cstddef>

#include "stl/string.h"

namespace stl {

// Shortest text of which the first and last characters are shown [characters].
inline constexpr std::size_t kMaskMinShownLength = 8;

String maskSecret(String const& secret);

} // namespace stl
