// The simulator's JSON report of every simulated charging point and its coloured console lines.

#include <algorithm>
#include <cstdio>
#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "stl/time.h"

namespace qelt {
namespace cp {
namespace simulator {

namespace {

// ANSI select-graphic-rendition sequences.
constexpr char const* kReset = "\x1b[0m";
constexpr char const* kBold = "\x1b[1m";
constexpr char const* kDim = "\x1b[2m";
constexpr char const* kGreen = "\x1b[32m";
constexpr char const* kYellow = "\x1b[33m";
constexpr char const* kBlue = "\x1b[34m";
constexpr char const* kMagenta = "\x1b[35m";
constexpr char const* kCyan = "\x1b[36m";
constexpr char const* kWhite = "\x1b[37m";
constexpr char const* kGrey = "\x1b[90m";

constexpr std::size_t kPrefixMax = 255; // [characters]

bool isDC(SimulatedCP const& cp)
{
    return cp.currentFlow == common::CurrentFlowE::DC;
}

bool onePhase(SimulatedCP const& cp)
{
    return cp.chargingMode == "1-phase";
}

std::string text(stl::String const& value)
{
    return std::string(value.c_str(), value.length());
}

nlohmann::json textList(std::vector<stl::String> const& values)
{
    nlohmann::json list = nlohmann::json::array();
    for (stl::String const& value : values) {
        list.push_back(text(value));
    }
    return list;
}

char const* chargingState(SimulatedCP const& cp)
{
    if (!cp.chargingActive) {
        return "not_charging";
    }
    return isDC(cp) ? "charging_dc" : (cp.acPhases() == 1 ? "charging_1f" : "charging_3f");
}

uint32_t minutes(uint32_t seconds)
{
    return seconds / 60;
}

uint32_t restSeconds(uint32_t seconds)
{
    return seconds % 60;
}

} // namespace

nlohmann::json SimulatorManager::cpJSON(SimulatedCP const& cp, int64_t nowMs)
{
    std::string const flow = text(common::currentFlowToString(cp.currentFlow));
    bool const dc = isDC(cp);

    nlohmann::json simulation = {
        {"vehicle_connected", cp.vehicleConnected},
        {"authorized", cp.authorized},
        {"charging_active", cp.chargingActive},
        {"target_power_w", cp.targetPowerW},
        {"errors", textList(cp.errors)},
        {"warnings", textList(cp.warnings)},
    };
    if (dc) {
        simulation["dc_target_soc"] = cp.dcTargetSoc;
    }
    simulation["auto_scenario"] = cp.autoScenario;
    simulation["scenario_phase"] = scenarioPhaseToString(cp.scenarioPhase);
    simulation["scenario_index"] = cp.scenarioIndex;

    nlohmann::json series = nlohmann::json::array();
    for (SimulatedCP::PowerPoint const& point : cp.powerSeries) {
        series.push_back({{"timestamp", point.timestampMs}, {"charging_power", point.powerW}});
    }
    nlohmann::json status = {
        {"charging_state", chargingState(cp)},
        {"connection_state", "online"},
        {"vehicle_state", cp.vehicleConnected ? "connected" : "not_connected"},
        {"authorized", cp.authorized},
        {"charging", cp.chargingActive},
        {"charging_power", static_cast<uint32_t>(cp.chargingPowerW)},
        {"charging_current", cp.current[0]},
        {"charging_voltage", cp.voltage[0]},
        {"last_session_start", cp.connectedAtMs},
        {"last_session_end", cp.vehicleConnected ? nowMs : int64_t{0}},
        {"last_session_charging_time", cp.chargingSeconds},
        {"last_session_connected_time", cp.connectedSeconds},
        {"last_session_energy", cp.sessionEnergyWh},
        {"overall_energy", cp.overallEnergyWh},
        {"warnings", textList(cp.warnings)},
        {"errors", textList(cp.errors)},
        {"charging_power_series", series},
    };
    if (dc) {
        status["last_charging_voltage"] = cp.voltage[0];
        status["last_charging_current"] = cp.current[0];
        status["battery_soc"] = cp.batterySoc;
    } else {
        status["last_charging_voltage_1f"] = cp.voltage[0];
        status["last_charging_voltage_2f"] = cp.voltage[1];
        status["last_charging_voltage_3f"] = cp.voltage[2];
        status["last_charging_current_1f"] = cp.current[0];
        status["last_charging_current_2f"] = cp.current[1];
        status["last_charging_current_3f"] = cp.current[2];
    }
    status["auth_pending"] = false;

    nlohmann::json config = {
        {"manufacturer", "qelt_tech"},
        {"model", "simulator"},
        {"current_flow", flow},
        {"name", text(cp.name)},
        {"outlet_type", text(cp.outletType)},
        {"outlet_standard", text(cp.outletStandard)},
        {"link", ""},
        {"priority", 0},
        {"enable", true},
        {"charging_mode", text(cp.chargingMode)},
        {"charging_power_limit", dc ? 50000 : 22000},
        {"price_per_kwh", cp.pricePerKwh},
        {"fee", cp.fee},
    };

    return nlohmann::json{{"internal_id", cp.id.value()}, {"name", text(cp.name)}, {"current_flow", flow},
                          {"simulation", simulation},    {"status", status},        {"config", config}};
}

nlohmann::json SimulatorManager::getAllCPsJSON()
{
    nlohmann::json report = nlohmann::json::array();
    std::vector<InternalId> ids;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        for (auto const& entry : m_cps) {
            report.push_back(cpJSON(entry.second, stl::time::getUTCTimestamp().value()));
            ids.push_back(entry.first);
        }
    }
    // The core is asked only after the simulator's lock is gone.
    GeneralCPManager& core = GeneralCPManager::instance();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        general::GeneralStatus status;
        report[i]["status"]["auth_pending"] =
            core.userGetStatus(ids[i], status) == stl::ErrorE::Ok && status.auth_pending.get();
    }
    return report;
}

// --- Console lines ------------------------------------------------------------------------------

stl::String SimulatorManager::cpTypeLabel(SimulatedCP const& cp)
{
    if (isDC(cp)) {
        return stl::String("DC   ");
    }
    return stl::String(onePhase(cp) ? "AC 1F" : "AC 3F");
}

stl::String SimulatorManager::cpPrefix(SimulatedCP const& cp)
{
    std::string const id = std::to_string(cp.id.value()).substr(0, 8);
    stl::String const label = cpTypeLabel(cp);
    char buffer[kPrefixMax + 1];
    int const written = std::snprintf(buffer, sizeof(buffer), "%s[SIM]%s %s%s%s%s %s%s%s %s(%s)%s", kGrey, kReset,
                                      isDC(cp) ? kMagenta : kCyan, kBold, label.c_str(), kReset, kWhite,
                                      cp.name.c_str(), kReset, kGrey, id.c_str(), kReset);
    if (written < 0) {
        return stl::String();
    }
    std::size_t const length = static_cast<std::size_t>(written) < kPrefixMax ? static_cast<std::size_t>(written)
                                                                             : kPrefixMax;
    return stl::String(buffer, length);
}

void SimulatorManager::log(SimulatedCP const& cp, char const* message)
{
    LOG_INFO("{} -- {}", cpPrefix(cp), message);
}

void SimulatorManager::logChargingStarted(SimulatedCP const& cp)
{
    uint32_t const duration = cp.sessionDurationS;
    // The session's target within the grant of current limiting (which holds the point's own limit).
    float powerW = static_cast<float>(cp.sessionPowerW);
    if (cp.consumer) {
        powerW = std::min(powerW, cp.consumer->getAvailablePower());
    }
    float const kw = powerW / 1000.0f;
    if (isDC(cp)) {
        LOG_INFO("{} -- {}{}CHARGING{} {}{:.1f} kW{} | {}SOC {}%{} -> {}{}%{} | {}max {:02d}:{:02d}{}", cpPrefix(cp),
                 kGreen, kBold, kReset, kGreen, kw, kReset, kBlue, cp.sessionSocStart, kReset, kBlue,
                 cp.sessionSocTarget, kReset, kDim, minutes(duration), restSeconds(duration), kReset);
    } else {
        LOG_INFO("{} -- {}{}CHARGING{} {}{:.1f} kW{} {}({}){}  | {}max {:02d}:{:02d}{}", cpPrefix(cp), kGreen, kBold,
                 kReset, kGreen, kw, kReset, kDim, cp.chargingMode, kReset, kDim, minutes(duration),
                 restSeconds(duration), kReset);
    }
}

void SimulatorManager::logChargingProgress(SimulatedCP const& cp)
{
    float const kw = cp.chargingPowerW / 1000.0f;
    float const kwh = cp.sessionEnergyWh / 1000.0f;
    uint32_t const seconds = cp.chargingSeconds;
    if (isDC(cp)) {
        float const taper = getDCTaperFactor(cp.batterySoc);
        if (taper < 0.95f) {
            LOG_INFO("{}    {}{:.1f} kW{} | {}{:.2f} kWh{} | {}{:02d}:{:02d}{} | {}SOC {:.0f}%{} {}(taper {}%){}",
                     cpPrefix(cp), kGreen, kw, kReset, kWhite, kwh, kReset, kWhite, minutes(seconds),
                     restSeconds(seconds), kReset, kBlue, cp.batterySoc, kReset, kYellow,
                     static_cast<int>(taper * 100.0f), kReset);
        } else {
            LOG_INFO("{}    {}{:.1f} kW{} | {}{:.2f} kWh{} | {}{:02d}:{:02d}{} | {}SOC {:.0f}%{}", cpPrefix(cp), kGreen,
                     kw, kReset, kWhite, kwh, kReset, kWhite, minutes(seconds), restSeconds(seconds), kReset, kBlue,
                     cp.batterySoc, kReset);
        }
    } else {
        LOG_INFO("{}    {}{:.1f} kW{} | {}{:.2f} kWh{} | {}{:02d}:{:02d}{} | {}L1: {:.0f}V {:.1f}A{}", cpPrefix(cp),
                 kGreen, kw, kReset, kWhite, kwh, kReset, kWhite, minutes(seconds), restSeconds(seconds), kReset, kDim,
                 cp.voltage[0], cp.current[0], kReset);
    }
}

void SimulatorManager::logChargingComplete(SimulatedCP const& cp)
{
    float const kwh = cp.sessionEnergyWh / 1000.0f;
    uint32_t const seconds = cp.chargingSeconds;
    if (isDC(cp)) {
        LOG_INFO("{} -- {}{}COMPLETE{} {}{:.2f} kWh{} {}in{} {}{:02d}:{:02d}{} | {}SOC {:.0f}%{}", cpPrefix(cp), kGreen,
                 kBold, kReset, kWhite, kwh, kReset, kDim, kReset, kWhite, minutes(seconds), restSeconds(seconds),
                 kReset, kBlue, cp.batterySoc, kReset);
    } else {
        LOG_INFO("{} -- {}{}COMPLETE{} {}{:.2f} kWh{} {}in{} {}{:02d}:{:02d}{}", cpPrefix(cp), kGreen, kBold, kReset,
                 kWhite, kwh, kReset, kDim, kReset, kWhite, minutes(seconds), restSeconds(seconds), kReset);
    }
}

} // namespace simulator
} // namespace cp
} // namespace qelt
