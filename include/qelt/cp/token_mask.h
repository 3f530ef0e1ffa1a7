#pragma once
// Authorization tokens (card UIDs, OCPP idTags) in log lines.
//
// A token never appears in the log in full: "***" followed by at most its last quarter (never more
// than 4 characters), enough to tell two sessions apart. The empty token stays empty.
//
//     LOG_INFO("[GeneralCPManager] Authorized CP {} for {}", id.toString(), maskToken(token));

#include "stl/string.h"

namespace qelt {
namespace cp {

stl::String maskToken(stl::String const& token);

} // namespace cp
} // namespace qelt
