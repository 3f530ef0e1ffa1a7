#include "qelt/cp/manufacturer/morvalex/evse/evse.h"

#include <algorithm>

#include "drivers/board/rs485.h"
#include "drivers/board/rs485_manager.h"
#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "stl/thread.h"

namespace qelt {

namespace {

constexpr int kScanMaxReceives = 256;
constexpr int kScanMaxFailures = 3;
constexpr int64_t kScanMinReplyWaitMs = 10;
constexpr int64_t kScanMaxReplyWaitMs = 5000;
constexpr int64_t kScanYieldMs = 20; // [ms] the bus stays free between a scan's exchanges

EVSEInternalConfig temporaryConfig(uint32_t channelId, uint32_t evseId)
{
    EVSEInternalConfig config;
    config.evseId.set(evseId);
    config.rs485ChannelId.set(channelId);
    return config;
}

} // namespace

EVSE::EVSE() = default;

EVSE::~EVSE() = default;

EVSE::EVSE(EVSE&& other) noexcept : device(std::move(other.device)), config(other.config) {}

EVSE& EVSE::operator=(EVSE&& other) noexcept
{
    if (this != &other) {
        device.reset();
        device = std::move(other.device);
        config = other.config;
    }
    return *this;
}

void EVSE::setBus(stl::driver::board::RS485& bus)
{
    if (device) {
        return;
    }
    device = stl::UniquePtr<EVSEDevice>(new EVSEDevice(bus, stl::time::Millis(1000), config));
    bus.attachSlave(device.get());
}

void EVSE::detach()
{
    if (!device || device->bus() == nullptr) {
        return;
    }
    device->bus()->detachSlave(device.get());
    for (int i = 0; i < kDetachPolls && device->attached(); ++i) {
        stl::thread::sleepFor(kDetachPollMs);
    }
    if (device->attached()) {
        LOG_WARN("EVSE detach timed out after {}ms \xe2\x80\x94 forcing", kDetachPollMs * kDetachPolls);
    }
}

stl::ErrorE EVSE::authorize(rfid::RFIDCardData const* card)
{
    LOG_INFO("[EVSE] Manager authorizing EVSE");
    if (!device) {
        LOG_ERROR("[EVSE] Manager cannot authorize EVSE (no device)");
        return stl::ErrorE::Busy;
    }
    return device->authorize(card);
}

stl::ErrorE EVSE::authorize(stl::String const& token, hardware::evse::EVSEAuthorizedByE source)
{
    LOG_INFO("[EVSE] Manager authorizing EVSE");
    if (!device) {
        LOG_ERROR("[EVSE] Manager cannot authorize EVSE (no device)");
        return stl::ErrorE::Busy;
    }
    return device->authorize(token, source);
}

stl::ErrorE EVSE::deauthorize()
{
    return device ? device->deauthorize() : stl::ErrorE::Busy;
}

stl::ErrorE EVSE::deauthorize(rfid::RFIDCardData const* card)
{
    return device ? device->deauthorize(card) : stl::ErrorE::Busy;
}

stl::ErrorE EVSE::deauthorize(stl::String const& token)
{
    return device ? device->deauthorize(token) : stl::ErrorE::Busy;
}

stl::ErrorE EVSE::pause(stl::String const& token)
{
    return device ? device->pause(token) : stl::ErrorE::Busy;
}

stl::ErrorE EVSE::resume(stl::String const& token)
{
    return device ? device->resume(token) : stl::ErrorE::Busy;
}

bool EVSE::readyToCharge()
{
    return device ? device->readyToCharge() : false;
}

EVSEGet EVSE::evseGet()
{
    return device ? device->evseGet() : EVSEGet{};
}

EVSEInternalGet EVSE::evseInternalGet()
{
    return device ? device->evseInternalGet() : EVSEInternalGet{};
}

stl::ErrorE EVSE::evseInternalSet(EVSEInternalSet const& set)
{
    if (!device) {
        LOG_ERROR("No EVSE device set");
        return stl::ErrorE::Ok;
    }
    return device->evseInternalSet(set);
}

stl::ErrorE EVSE::scanBus(uint32_t channelId, uint32_t lowestId, uint32_t highestId, uint32_t timeoutMs,
                          std::vector<EVSEScanResult>& results)
{
    stl::driver::board::RS485* bus = stl::driver::board::RS485Manager::instance().getChannel(channelId);
    if (bus == nullptr) {
        // A request for a channel the station does not have; nothing failed.
        LOG_WARN("[EVSE] scanBus: no RS485 bus for channel {}", channelId);
        return stl::ErrorE::NotFound;
    }
    int64_t const replyWaitMs = std::clamp<int64_t>(timeoutMs, kScanMinReplyWaitMs, kScanMaxReplyWaitMs);
    std::vector<uint32_t> found;
    {
        stl::LockGuard<stl::Mutex> busLock(bus->busLock());
        EVSEDevice probe(*bus, stl::time::Millis(1000), temporaryConfig(channelId, 0));
        if (!probe.push(probe.createEvseInRangePacket(lowestId, highestId))) {
            LOG_ERROR("[EVSE] scanBus: broadcast push failed on channel {}", channelId);
            return stl::ErrorE::Ok;
        }
        int failures = 0;
        for (int i = 0; i < kScanMaxReceives && failures < kScanMaxFailures; ++i) {
            EVSEFrame frame;
            if (!probe.pull(frame, false, replyWaitMs)) {
                ++failures;
                continue;
            }
            failures = 0;
            if (!evseproto::isServiceAnswer(frame)) {
                continue;
            }
            uint32_t const id = pktU32(frame, 4);
            if (std::find(found.begin(), found.end(), id) == found.end()) {
                found.push_back(id);
                LOG_INFO("[EVSE] scanBus: found EVSE {} on channel {}", id, channelId);
            }
        }
    }
    for (uint32_t id : found) {
        EVSEDevice board(*bus, stl::time::Millis(1000), temporaryConfig(channelId, id));
        EVSEScanResult result;
        result.id = id;
        auto text = [&board, bus](hardware::evse::EVSEVStrReqE code, stl::String& out) {
            {
                stl::LockGuard<stl::Mutex> busLock(bus->busLock());
                stl::String value;
                if (board.getString(code, value) == stl::ErrorE::Ok) {
                    out = value;
                }
            }
            // Lets a bus worker that waits for the bus take its turn.
            stl::thread::sleepFor(kScanYieldMs);
        };
        text(hardware::evse::EVSEVStrReqE::VendorModel, result.model);
        text(hardware::evse::EVSEVStrReqE::FirmwareVersion, result.fwVersion);
        text(hardware::evse::EVSEVStrReqE::Phases, result.phases);
        results.push_back(result);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::resetEnergyCounter(uint32_t channelId, uint32_t evseId, uint32_t whTotal)
{
    stl::driver::board::RS485* bus = stl::driver::board::RS485Manager::instance().getChannel(channelId);
    if (bus == nullptr) {
        LOG_ERROR("[EVSE] resetEnergyCounter: no RS485 bus for channel {}", channelId);
        return stl::ErrorE::NotFound;
    }
    stl::LockGuard<stl::Mutex> busLock(bus->busLock());
    EVSEDevice board(*bus, stl::time::Millis(1000), temporaryConfig(channelId, evseId));
    if (!board.push(board.createSetWhTotalPacket(whTotal))) {
        return stl::ErrorE::BusError;
    }
    EVSEFrame answer;
    if (!board.pull(answer, true)) {
        return stl::ErrorE::Timeout;
    }
    if (!evseproto::isServiceAnswer(answer)) {
        return stl::ErrorE::BusError;
    }
    uint32_t const replyId = pktU32(answer, 4);
    uint32_t const confirmation = answer[8];
    if (replyId == evseId && confirmation == 1) {
        LOG_INFO("[EVSE] resetEnergyCounter: EVSE {} Wh-total set to {} on channel {}", evseId, whTotal, channelId);
        return stl::ErrorE::Ok;
    }
    LOG_WARN("[EVSE] resetEnergyCounter: EVSE {} rejected set-Wh (reply id {}, confirmation {})", evseId, replyId,
             confirmation);
    return stl::ErrorE::UnknownError;
}

} // namespace qelt
