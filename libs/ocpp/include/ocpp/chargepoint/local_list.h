#pragma once
// The local authorization list of OCPP 1.6 (SendLocalList / GetLocalListVersion), kept in the
// stack's SQLite database: idTag -> idTagInfo, and the list's version.
//
// A Full update replaces the list; a Differential one adds or replaces the entries that carry an
// idTagInfo and removes those that carry none, and needs a version above the installed one
// (VersionMismatch otherwise). An update that would leave more than `maxLength` entries fails
// and changes nothing. Every update is one SQLite transaction. Safe from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/optional.h"
#include "stl/error.h"

struct sqlite3;

namespace ocpp::chargepoint {

struct IdTagInfo {
    ocpp::types::ocpp16::AuthorizationStatus status = ocpp::types::ocpp16::AuthorizationStatus::Invalid;
    ocpp::types::Optional<ocpp::types::DateTime> expiryDate;
    std::string parentIdTag;
};

struct LocalListEntry {
    std::string idTag;
    ocpp::types::Optional<IdTagInfo> idTagInfo; // absent: remove (Differential)
};

class LocalList {
public:
    LocalList() = default;
    LocalList(LocalList const&) = delete;
    LocalList& operator=(LocalList const&) = delete;
    ~LocalList();

    stl::ErrorE open(std::string const& path);
    void close();

    // 0 for an empty list that was never sent.
    int32_t version();
    ocpp::types::ocpp16::UpdateStatus update(int32_t version, ocpp::types::ocpp16::UpdateType type,
                                             std::vector<LocalListEntry> const& entries, std::size_t maxLength);
    // The entry of an idTag; false when it is not on the list.
    bool find(std::string const& idTag, IdTagInfo& out);

private:
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

} // namespace ocpp::chargepoint
