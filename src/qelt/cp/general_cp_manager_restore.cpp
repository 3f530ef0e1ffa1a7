// What a restart finds of the sessions the previous run did not close: history rows still
// "in_progress" and metric spools in the working directory. Rows are restored onto their charging
// points (or closed with reason reboot), spools nobody owns become their rows' metrics blobs, and
// the last-session values of every charging point follow the history.
//
// All three entry points hold the main lock for their whole run.

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/metrics/metrics_blob.h"
#include "qelt/qelt_database.h"
#include "stl/time.h"

namespace qelt {
namespace cp {

namespace {

constexpr uint64_t kLastSessionRows = 32;

// Whole seconds from fromMs to toMs [s], negative when toMs is earlier; defined for any two timestamps a
// history row may hold.
int64_t signedSeconds(int64_t fromMs, int64_t toMs)
{
    // connectedSeconds never exceeds 2^64 / 1000, which fits in int64.
    return toMs >= fromMs ? static_cast<int64_t>(connectedSeconds(fromMs, toMs))
                          : -static_cast<int64_t>(connectedSeconds(toMs, fromMs));
}

// The row id at the start of "<digits>" after the prefix, up to the first "." after it.
stl::Optional<uint64_t> spoolRecordId(std::string const& name)
{
    std::string const prefix = metrics::SessionMetricSampler::kSpoolPrefix;
    std::string const extension = metrics::SessionMetricSampler::kSpoolExtension;
    if (name.size() < prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        return stl::Optional<uint64_t>();
    }
    std::size_t const end = name.find('.', prefix.size());
    std::string const part = name.substr(prefix.size(), end - prefix.size());
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 19) {
        return stl::Optional<uint64_t>();
    }
    return static_cast<uint64_t>(std::stoull(part.substr(0, digits)));
}

bool isRegularFile(std::string const& name)
{
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

void GeneralCPManager::restoreInterruptedSessions(bool enabled, int64_t maxDowntimeSec)
{
    MainLock lock(*this);
    QELTDatabase& database = QELTDatabase::instance();
    std::vector<HistoryRecord> rows;
    stl::ErrorE const result = database.getUnfinalisedSessions(rows);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("[GeneralCPManager] Failed to query unfinalised sessions: {}", static_cast<uint32_t>(result));
        return;
    }
    if (rows.empty()) {
        LOG_INFO("[GeneralCPManager] No unfinalised charging sessions found");
        return;
    }
    int64_t const now = stl::time::getUTCTimestamp().value();

    if (!enabled) {
        for (HistoryRecord const& row : rows) {
            database.finalizeInterruptedSession(row.id, now, common::StopReasonE::Reboot);
            LOG_INFO("[GeneralCPManager] Finalized interrupted session (record {}, CP {}) with reason 'reboot' "
                     "(restoration disabled)",
                     row.id, row.evseInternalId);
        }
        return;
    }

    for (HistoryRecord const& row : rows) {
        // The row's stop time is its last update: the station was down from then, however long the
        // session had been running before.
        int64_t const lastAlive = row.stopTimestamp > row.startTimestamp ? row.stopTimestamp : row.startTimestamp;
        int64_t const downtime = signedSeconds(lastAlive, now);
        if (maxDowntimeSec > 0 && downtime > maxDowntimeSec) {
            database.finalizeInterruptedSession(row.id, now, common::StopReasonE::Reboot);
            LOG_INFO("[GeneralCPManager] Finalized interrupted session (record {}, CP {}) - downtime {}s exceeds max {}s",
                     row.id, row.evseInternalId, downtime, maxDowntimeSec);
            continue;
        }
        stl::Optional<InternalId> const id = InternalId::fromString(row.evseInternalId);
        if (!id.hasValue()) {
            database.finalizeInterruptedSession(row.id, now, common::StopReasonE::Reboot);
            LOG_WARN("[GeneralCPManager] Could not parse CP internal ID '{}' for session restoration, finalizing",
                     row.evseInternalId);
            continue;
        }
        RegisteredCP* record = _find(*id);
        if (record == nullptr) {
            database.finalizeInterruptedSession(row.id, now, common::StopReasonE::Reboot);
            LOG_WARN("[GeneralCPManager] CP {} not found for session restoration, finalizing", row.evseInternalId);
            continue;
        }

        if (record->sessionActive) {
            // A newer row of this charging point was restored just now; an older one left open would
            // never be closed by any later stop.
            database.finalizeInterruptedSession(row.id, now, common::StopReasonE::Reboot);
            LOG_INFO("[GeneralCPManager] Finalized interrupted session (record {}, CP {}) - CP resumed record {}",
                     row.id, row.evseInternalId, record->historyRecordId);
            continue;
        }

        float const sessionEnergy = row.ecoEnergy + row.normalEnergy + row.boostEnergy;
        record->sessionActive = true;
        record->historyRecordId = row.id;

        ChargingSessionData& session = record->session;
        session = ChargingSessionData();
        session.id = *id;
        session.token = row.token;
        session.rfidUid = row.rfidUid;
        session.authorizedBy = row.authorizedBy;
        session.startTime = static_cast<uint64_t>(row.startTimestamp);
        session.startEnergy = row.startEnergy;
        session.energy = row.stopEnergy;
        session.sessionEnergy = sessionEnergy;

        SessionAccountant& accountant = record->accountant;
        accountant.reset();
        accountant.active = true;
        accountant.lastEnergy = row.stopEnergy;
        accountant.totalEnergy = sessionEnergy;
        accountant.lastTime = static_cast<uint64_t>(now);
        accountant.ecoEnergy = row.ecoEnergy;
        accountant.normalEnergy = row.normalEnergy;
        accountant.boostEnergy = row.boostEnergy;
        accountant.ecoTime = static_cast<uint64_t>(row.ecoTime) * 1000;
        accountant.normalTime = static_cast<uint64_t>(row.normalTime) * 1000;
        accountant.boostTime = static_cast<uint64_t>(row.boostTime) * 1000;

        metrics::SessionMetricSampler& sampler = record->metrics;
        stl::String const spool = metrics::SessionMetricSampler::spoolPathFor(row.id);
        sampler.loadSpool(spool, static_cast<uint64_t>(row.startTimestamp));
        sampler.m_recordId = row.id;
        sampler.m_startMs = static_cast<uint64_t>(row.startTimestamp);
        sampler.m_spoolPath = spool;
        sampler.m_active = true;

        general::GeneralStatus& status = record->status;
        status.charging.set(true);
        status.authorized.set(true);
        status.authorized_by.set(row.authorizedBy);
        status.session_start.set(row.startTimestamp);
        status.session_energy.set(sessionEnergy);
        status.session_duration.set(signedSeconds(row.startTimestamp, now));
        status.charging_state.set(stl::String("not_charging"));
        record->authorizedBy = row.authorizedBy;

        LOG_INFO("[GeneralCPManager] Restored charging session on CP {} (record {}, downtime {}s, energy {:.1f} Wh)",
                 row.evseInternalId, row.id, downtime, sessionEnergy);
    }
}

void GeneralCPManager::recoverMetricsSpools()
{
    MainLock lock(*this);
    DIR* directory = ::opendir(".");
    if (directory == nullptr) {
        LOG_WARN("[GeneralCPManager] recoverMetricsSpools: cannot list working directory: {}", std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(directory);

    for (std::string const& name : names) {
        stl::Optional<uint64_t> const recordId = spoolRecordId(name);
        if (!recordId.hasValue() || !isRegularFile(name)) {
            continue;
        }
        stl::String const file(name.c_str(), name.size());
        bool owned = false;
        for (auto const& item : cps) {
            RegisteredCP const& record = item.second;
            // By row, and by file name for a live session whose row could not be written.
            if (record.sessionActive && ((record.historyRecordId == *recordId && *recordId != 0) ||
                                         std::string(record.metrics.m_spoolPath.c_str()) == name)) {
                owned = true;
                break;
            }
        }
        if (owned) {
            LOG_INFO("[GeneralCPManager] recoverMetricsSpools: spool {} belongs to a live session (record {}) "
                     "\u2014 leaving it for that session's own stop to finalize",
                     file, *recordId);
            continue;
        }
        if (*recordId != 0) {
            // A stop that stored its blob and was cut off before it removed the spool: the stored blob
            // has the session's start and names, one rebuilt from the spool would not.
            bool stored = false;
            if (QELTDatabase::instance().hasChargingMetrics(*recordId, stored) == stl::ErrorE::Ok && stored) {
                LOG_INFO("[GeneralCPManager] recoverMetricsSpools: record {} already holds its metrics \u2014 "
                         "discarding spool {}",
                         *recordId, file);
                metrics::SessionMetricSampler::removeSpoolFile(file);
                continue;
            }
        }

        metrics::SessionMetricSampler sampler;
        sampler.loadSpool(file, 0);
        if (sampler.m_samples.empty()) {
            LOG_WARN("[GeneralCPManager] recoverMetricsSpools: spool {} had no recoverable samples \u2014 discarding", file);
            metrics::SessionMetricSampler::removeSpoolFile(file);
            continue;
        }
        if (*recordId == 0) {
            // A session whose row could not be written: there is nothing to store the samples in.
            LOG_WARN("[GeneralCPManager] recoverMetricsSpools: spool {} has no history row \u2014 discarding {} sample(s)",
                     file, sampler.m_samples.size());
            metrics::SessionMetricSampler::removeSpoolFile(file);
            continue;
        }
        stl::String blob;
        stl::ErrorE result = metrics::makeBlob(sampler.m_samples, sampler.m_startMs, metrics::BlobMeta(), blob);
        if (result == stl::ErrorE::Ok) {
            result = QELTDatabase::instance().updateChargingMetrics(static_cast<int64_t>(*recordId), blob,
                                                                    stl::String(metrics::kBlobFormat),
                                                                    metrics::kBlobVersion,
                                                                    static_cast<uint32_t>(sampler.m_samples.size()));
        }
        if (result != stl::ErrorE::Ok) {
            // Kept: the samples are still only in this file; the next start tries again.
            LOG_WARN("[GeneralCPManager] recoverMetricsSpools: could not store spool {} for record {} ({}) \u2014 keeping it",
                     file, *recordId, static_cast<uint32_t>(result));
            continue;
        }
        LOG_INFO("[GeneralCPManager] Recovered {} metric sample(s) for record {} from crashed session spool {}",
                 sampler.m_samples.size(), *recordId, file);
        metrics::SessionMetricSampler::removeSpoolFile(file);
    }
}

void GeneralCPManager::refreshLastSessionsFromDb()
{
    MainLock lock(*this);
    if (cps.empty()) {
        return;
    }
    std::vector<HistoryRecord> rows;
    if (QELTDatabase::instance().getChargingHistoryPage(0, kLastSessionRows, rows) != stl::ErrorE::Ok) {
        return;
    }
    for (auto& item : cps) {
        RegisteredCP& record = item.second;
        stl::String const idText = record.id.toString();
        uint32_t const connector = record.status.connector_id.get();
        for (HistoryRecord const& row : rows) {
            bool const byId = !row.evseInternalId.empty() && row.evseInternalId == idText;
            bool const byConnector = row.connectorId != 0 && row.connectorId == connector;
            if (!byId && !byConnector) {
                continue;
            }
            general::GeneralStatus& status = record.status;
            status.last_session_start.set(row.startTimestamp);
            status.last_session_end.set(row.stopTimestamp);
            status.last_session_duration.set(row.chargingTime);
            status.last_session_energy.set(row.ecoEnergy + row.normalEnergy + row.boostEnergy);
            break;
        }
    }
}

} // namespace cp
} // namespace qelt
