// Fuzz target of the back-end event path: the events a board back-end reports for its charging point
// (vehicle, session start, charging updates with their readings, stop, faults, power allocation),
// handled by the core with the station's tariff applied to the session.
//
// Input: a tariff text (the "DefaultPrice" of the central system) up to the first line feed, then
// records of 64 bytes: the event code (modulo the number of codes) and the readings, each taken
// from the bytes as they are (so any float, NaN and the infinities included).
//
// After each input the session is stopped and the vehicle leaves, so every input starts alike.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qelt/cp/cp_event.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/qelt_database.h"
#include "support/fuzz_support.h"

using namespace qelt::cp;

namespace {

constexpr size_t kRecordSize = 64;
constexpr uint32_t kEventCodes = 22;

template <typename T>
T take(uint8_t const* record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

void send(CPEventE type, CPEventData event = CPEventData())
{
    event.type = type;
    event.id = InternalId(qelt::fuzz::kStationCp);
    GeneralCPManager::instance().handleCPEvent(event);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::bootStation();
    qelt::pricing::OcppTariffStore::instance().setCustomDisplayCostAndPrice(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    uint8_t const* end = static_cast<uint8_t const*>(std::memchr(data, '\n', size));
    size_t const tariffSize = end != nullptr ? static_cast<size_t>(end - data) : size;
    qelt::pricing::OcppTariffStore::instance().setTariffFromJson(
        0, stl::String(reinterpret_cast<char const*>(data), tariffSize));

    size_t offset = end != nullptr ? tariffSize + 1 : size;
    for (; offset + kRecordSize <= size; offset += kRecordSize) {
        uint8_t const* record = data + offset;
        CPEventData event;
        event.connector = record[1];
        event.timestamp = take<uint64_t>(record, 2);
        ChargingSessionData& session = event.session;
        session.activePower = take<float>(record, 10);
        session.energy = take<float>(record, 14);
        session.startEnergy = take<float>(record, 18);
        session.overallEnergy = take<float>(record, 22);
        for (size_t i = 0; i < 3; ++i) {
            session.voltage[i] = take<float>(record, 26 + 4 * i);
            session.current[i] = take<float>(record, 38 + 4 * i);
        }
        session.evseTemperature = take<float>(record, 50);
        event.requestedPower = take<float>(record, 54);
        event.availablePower = take<float>(record, 58);
        session.stopReason = static_cast<common::StopReasonE>(record[62] % 14);
        session.authorizedBy = static_cast<common::AuthorizedByE>(record[63] % 8);
        send(static_cast<CPEventE>(record[0] % kEventCodes), event);
    }

    send(CPEventE::ChargingStopped);
    send(CPEventE::ChargingEnded);
    send(CPEventE::VehicleDisconnected);
    static uint32_t inputs = 0;
    if (++inputs % 1000 == 0) {
        qelt::QELTDatabase::instance().clearAllChargingRecords();
    }
    return 0;
}
