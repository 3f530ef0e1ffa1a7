#pragma once
// The registry of the station's EVSE controller boards (at most 8), all on one RS485 bus: adding,
// changing and removing boards, writing their settings back into "charging_points", and the
// authorization calls of the board family's vendor manager.
//
// Lock order: this manager's lock, then a board's device lock or the core's main lock. Nothing
// takes this lock while it holds the core's lock or a device lock.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse.h"
#include "qelt/cp/privileges.h"
#include "qelt/rfid/rfid_observer.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace stl::driver::board {
class RS485;
}

namespace qelt {

class CurrentConsumerBase;

class EVSEManager : public RFIDObserver {
public:
    static constexpr std::size_t kMaxCount = 8;

    static EVSEManager& instance();
    EVSEManager(EVSEManager const&) = delete;
    EVSEManager& operator=(EVSEManager const&) = delete;
    ~EVSEManager() override;

    std::size_t count();
    std::size_t maxCount() const { return kMaxCount; }
    CurrentConsumerBase* getConsumer(cp::InternalId id);
    CurrentConsumerBase* getConsumerByIndex(std::size_t index);
    uint32_t getSupportedPhases(cp::InternalId id);
    stl::String getEvseInfoJson(cp::InternalId id);
    bool exists(cp::InternalId id);
    // The total energy counter [Wh] the board with that bus address on that channel reported last;
    // none when no configured board has the address.
    stl::Optional<uint64_t> lastOverallEnergyWh(uint32_t channelId, uint32_t evseId);

    stl::ErrorE tryAuthorize(cp::InternalId id, stl::String const& token, hardware::evse::EVSEAuthorizedByE source);
    // An empty token stops the board unconditionally.
    stl::ErrorE deauthorize(cp::InternalId id, stl::String const& token);
    // The first board that accepts the token answers.
    stl::ErrorE deauthorize(stl::String const& token);
    stl::ErrorE pauseCharging(stl::String const& token);
    stl::ErrorE resumeCharging(stl::String const& token);

    // A board with the settings; saved unless `skipSave`.
    stl::ErrorE addEvse(EVSEInternalSet const& set, bool skipSave);
    // Applies the keys `privilege` may change (the others are passed over); a value it cannot take
    // refuses the whole change with InvalidArgument, and the board keeps its settings.
    stl::ErrorE updateEvse(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege);
    // Whether updateEvse would take the change, without applying it.
    stl::ErrorE checkUpdate(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege);
    // Refused while the board charges.
    stl::ErrorE removeEvse(cp::InternalId id);

    // The lock is held by the caller.
    stl::ErrorE _configSave();
    bool _ensureBusInitialized();
    // The "charging_points" entry of one board.
    static nlohmann::json configJson(EVSEInternalConfig const& config);
    // The entry of the board with that id; null when there is none.
    nlohmann::json entryJson(cp::InternalId id);
    // The settings after `changes`, for updateEvse; `error` names a refused key.
    static stl::ErrorE applyChanges(EVSEInternalConfig& config, nlohmann::json const& changes,
                                    cp::PrivilegesE privilege, stl::String& error);

    void handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet reader, rfid::RFIDCardData* card) override;

private:
    EVSEManager();
    EVSE* _find(cp::InternalId id);
    // Under m_lock: the board and its settings after `changes` in `config`; nullptr with `result`
    // telling why when the board is unknown or the change is refused.
    EVSE* _changedConfig(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege,
                         EVSEInternalConfig& config, stl::ErrorE& result);

    stl::Mutex m_lock{stl::String("EVSEManager")};
    std::vector<EVSE> m_evses; // in the order added
    stl::driver::board::RS485* m_bus = nullptr;
};

} // namespace qelt
