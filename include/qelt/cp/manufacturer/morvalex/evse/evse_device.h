#pragma once
// One EVSE controller board on a serial bus: the frame transport (send with echo drain, receive
// with time-outs, exchange with retries), identification of the board, its configuration, the
// choice of protocol version and the status exchange with its decoding.
//
// The bus worker prepares the device, calls configureHardware() until it succeeds and then
// poll() every interval, always with the bus lock held. The operations that touch the records
// take the device lock; the link operations (push, pull, transact) take none.
//
// Owners detach the device from its bus before destroying it; the destructor does so itself when
// the owner did not.

#include <cstdint>
#include <memory>
#include <vector>

#include "qelt/cp/manufacturer/morvalex/evse/evse.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_records.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_values.h"
#include "drivers/board/rs485.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "qelt/cp/cp_event.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/rfid/rfid_card_data.h"
#include "stl/mutex.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/timer.h"
#include "stl/version.h"

namespace qelt {

// Hands one charging-point event (AC, stamped with the present UTC time) to the core.
void sendCPEventToGeneralManager(cp::InternalId id, cp::CPEventE type, cp::ChargingSessionData const& session,
                                 uint32_t number, stl::String const& faultText);
// 32 lower-case hexadecimal digits of a random 128-bit value.
stl::String generateToken();

class EVSE::EVSEDevice : public stl::driver::board::RS485SlaveBase, public CurrentConsumerBase {
public:
    // Protocol lock of the main control exchange.
    enum class ProtocolLockE : uint8_t { None = 0, V3 = 1, V4 = 2 };

    static constexpr int64_t kPullTimeoutMs = 700;      // per header and per body
    static constexpr int64_t kEchoDrainTimeoutMs = 500;
    static constexpr int64_t kPullStepMs = 10;
    static constexpr int64_t kEchoStepMs = 2;
    static constexpr int kTransactAttempts = 3;

    EVSEDevice(stl::driver::board::RS485& bus, stl::time::Millis pollInterval, EVSEInternalConfig const& config);
    ~EVSEDevice() override;
    EVSEDevice(EVSEDevice const&) = delete;
    EVSEDevice& operator=(EVSEDevice const&) = delete;

    // Bus worker slots. poll: the configuration exchange when the configuration changed, then
    // the status exchange; its result is the first failure. configureHardware: identification
    // and configuration. The preparation takes the device lock once; nothing to undo on detach.
    stl::ErrorE poll() override;
    stl::ErrorE configureHardware() override;
    stl::ErrorE configureHardwarePreStep() override;
    void deinitHardware() override {}

    // Transport.
    bool push(EVSEFrame const& frame);
    bool pull(EVSEFrame& frame, bool lastAttempt);
    // The same with its own wait for the header and for the body [ms].
    bool pull(EVSEFrame& frame, bool lastAttempt, int64_t timeoutMs);
    // Sends the request in `frame` up to three times and leaves the answer in it.
    bool transact(EVSEFrame& frame);

    // One vendor-string exchange (no retry).
    stl::ErrorE getString(hardware::evse::EVSEVStrReqE code, stl::String& text);
    // One configuration exchange.
    stl::ErrorE updateConfig();
    // One main control exchange with the decoding of the answer; the device lock is the caller's.
    stl::ErrorE updateStatus();

    // Frames.
    static uint32_t calcCRC(unsigned char const* data, std::size_t length, bool wordSwap);
    EVSEFrame createConfigurationPacket();
    EVSEFrame createVendorStringPacket(hardware::evse::EVSEVStrReqE code);
    EVSEFrame createMainControlPacket();
    EVSEFrame createSetWhTotalPacket(unsigned whTotal);
    EVSEFrame createEvseInRangePacket(unsigned lowestId, unsigned highestId);

    // Answer checks and readers.
    stl::ErrorE checkPacketResponseHead(EVSEFrame const& answer, uint16_t expectedId, std::size_t expectedSize,
                                        bool checkEvseId);
    stl::ErrorE processConfigurationPacketResponse(EVSEFrame const& answer);
    stl::ErrorE processVendorStringCommon(EVSEFrame const& answer);
    stl::ErrorE processVendorStringString(EVSEFrame const& answer, stl::String& text);
    stl::ErrorE processMainControlPacketResponse(EVSEFrame const& answer);

    // Board texts.
    static hardware::evse::EVSEGridTypeE stringToGridType(stl::String const& text);
    static hardware::evse::EVSECurrentMeasurementTypeE stringToCurrentMeasurementType(stl::String const& text);
    static hardware::evse::EVSEChargingModeE stringToPhase(stl::String const& text);

    // Copies of the board information, the status and the measurement.
    EVSEGet evseGet();
    // Copies of the supported modes and of the configuration.
    EVSEInternalGet evseInternalGet();
    // Replaces the configuration, sets the consumer's priority and requested power and sends the
    // configuration again at the next poll.
    stl::ErrorE evseInternalSet(EVSEInternalSet const& set);

    // ---- current control and authorization (device lock taken unless the name starts with _ or
    // says Internal) ----
    // 0 below 6 A, else the value capped by the board's and the configured maximum [A].
    uint32_t fixChargingCurrent(uint32_t currentA);
    hardware::evse::EVSEChargingModeE effectiveChargingMode();
    bool readyToCharge();
    bool readyToChargeInternal();
    stl::ErrorE authorize(stl::String const& token, hardware::evse::EVSEAuthorizedByE source);
    // The card is copied: its energy counters are the device's until the session ends.
    stl::ErrorE authorize(rfid::RFIDCardData const* card);
    stl::ErrorE deauthorize();
    stl::ErrorE deauthorize(rfid::RFIDCardData const* card);
    stl::ErrorE deauthorize(stl::String const& token);
    stl::ErrorE pause(stl::String const& token);
    stl::ErrorE resume(stl::String const& token);
    // The card that authorized the session (a copy), when there is one.
    std::shared_ptr<rfid::RFIDCardData const> authorizingCard();

    // Consecutive failed exchanges (counted up to 5).
    uint32_t failureCount();

    // The charging update of a poll; the device lock is the caller's. Fills `event` with the
    // ChargingUpdate to deliver once the lock is released.
    void updateCurrentConsumed(cp::CPEventData& event);
    // Supported charging modes as the board reported them.
    std::vector<hardware::evse::EVSEChargingModeE> supportedChargingModes();
    stl::String firmwareVersion();
    stl::String hardwareVersion();
    ProtocolLockE protocolLock();
    // Answers refused by the transport or a check (size, head, CRC) since construction.
    uint32_t rejectedFrameCount();

    static constexpr uint32_t kOfflineAfterFailures = 5;
    static constexpr uint32_t kPermanentAfterFaultPolls = 10; // a fault reported by this many polls in a row
    static constexpr int64_t kDeauthGraceMs = 300000; // offline time before a session is dropped

private:
    uint32_t evseId() const { return m_configInternal.evseId.get(); }
    cp::InternalId internalId() const { return m_configInternal.internalId.get(); }
    hardware::evse::EVSEChargingModeE _effectiveChargingMode();
    // The phases a main control request enables (1-phase or 3-phase).
    hardware::evse::EVSEChargingModeE _requestPhaseMode();
    uint32_t _fixChargingCurrent(uint32_t currentA);
    void _updateRequestedPower();
    void _autoAuthorizations();
    uint32_t _softStart(uint32_t targetA);
    void _resetSoftStart();
    // Authorization, token, card, charging started and power back to "not authorized".
    void _clearAuthorization();
    void _registerConsumer(bool wanted);
    void _chargingStarted();
    // The paired meter's reading, when the charging point has one that is online and counts no
    // pulses (a billing meter beside the board).
    bool _pairedMeterReading(stl::driver::energymeter::Measurement& out) const;
    // The energy reading of the session now [Wh]: the paired meter's when the session started on
    // it, else the board's total.
    float _sessionEnergyReading();
    // The point's lifetime reading now ("overall_energy") [Wh], 0 while its source has given none:
    // a paired billing meter's total when the point has one, its last one standing while the meter
    // is offline, else the board's total. The poll is the value's only writer.
    float _overallEnergyReading();
    // The session card's counters take the session's readings up to `readingWh`, in whole Wh.
    void _creditSessionCard(float readingWh);
    void _reportFault();
    void _sendEvent(cp::CPEventData const& event);
    cp::CPEventData _event(cp::CPEventE type) const;
    void setFirmwareVersion(stl::String const& text);
    bool legacyProtocol() const; // firmware below 5.0.0: V2 only
    stl::ErrorE readString(hardware::evse::EVSEVStrReqE code, stl::String& text);

    stl::Mutex m_lock{stl::String("EVSEDevice")};
    EVSEInternalConfig m_configInternal;
    EVSEStatus m_status;
    EVSEInfo m_info;
    stl::Parameter<std::vector<hardware::evse::EVSEChargingModeE>> m_supportedModes;
    stl::Parameter<EVSEMeasurement> m_measurement;

    bool m_pauseReported = false;    // the vehicle's pause was recognised since it last asked to charge
    bool m_currentSufficient = true; // the target current was at least 6 A

    // Current control.
    bool m_paused = false;          // paused by request: charging disabled
    uint32_t m_softStartCurrent = 0; // sent while ramping [A]
    uint32_t m_softStartCycles = 0;  // requests with a sufficient target before the ramp starts
    bool m_softStartRunning = false;
    // The card that authorized the session; a copy, so a change of the card list cannot free it.
    std::shared_ptr<rfid::RFIDCardData> m_authCard;

    // Polling.
    uint32_t m_failureCount = 0;
    stl::timer::Countdown m_graceCountdown{stl::time::Millis(kDeauthGraceMs)};
    uint32_t m_faultPollCount = 0; // consecutive polls reporting errors, up to 11
    stl::String m_faultText;
    bool m_fault = false;
    uint32_t m_lastEventState = 0;
    std::vector<cp::ac::WarningE> m_lastWarnings;
    std::vector<cp::ac::ErrorE> m_lastErrors;
    uint32_t m_lastConnectionState = 1;
    bool m_vehicleConnected = false;
    bool m_chargingStarted = false;
    uint32_t m_overallEnergyOnStart = 0; // board total at the last charging update [Wh]
    // The session's energy readings come from the paired meter, chosen when it starts (meter online
    // with a reading) and kept to its end, so they never mix two counters; while that meter is
    // offline its last reading stands.
    bool m_sessionOnPairedMeter = false;
    float m_pairedEnergyWh = 0.0f; // the paired meter's last reading in the session [Wh]
    float m_meterTotalWh = 0.0f;   // the paired billing meter's last total, any session or none [Wh]
    float m_overallReadingWh = 0.0f; // this poll's lifetime reading [Wh]
    // The card of the running session (it stays when the card's authorization ends before the
    // session does) and the session reading its counters have taken in [Wh].
    std::shared_ptr<rfid::RFIDCardData> m_sessionCard;
    int64_t m_cardCountedWh = 0;
    stl::time::Millis m_lastEnergyUpdate;
    bool m_powerFactorsReported = false; // V2 answers carry none
    bool m_configDirty = true;       // send the configuration packet at the next poll
    stl::String m_fwVersionText{"1.0.0"};
    stl::Version m_fwVersion{1, 0, 0};
    stl::String m_hwVersionText{"1.0.0"};
    ProtocolLockE m_protocolLock = ProtocolLockE::None;
    bool m_protocolToggle = false; // V3 and V4 alternate until the board answered one of them
    hardware::evse::EVSEVStrReqE m_lastVendorStringRequest = hardware::evse::EVSEVStrReqE::FirmwareVersion;
    uint32_t m_rejectedFrames = 0;
};

} // namespace qelt
